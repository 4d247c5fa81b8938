// SPDX-License-Identifier: MIT
// The module's exported functions, its module-level state and its library
// entry routine.
#include "checked/hooks.h"
#include "platform/fork.h"
#include "platform/race_annotations.h"
#include "platform/static_lock.h"
#include "registry/registry.h"

#include <new>
#include <stdint.h>


namespace {

using qeb::CQEB;
namespace platform = qeb::platform;

// The module's own reference to the one registry. GetQEB reads it on any
// thread while Initialize or Finalize changes it on another, so it is read,
// filled and emptied atomically. Its destructor runs when the module is
// unloaded (after the entry routine has seen the detach) and, if Finalize
// never came, does what Finalize does: an object that the registry's
// destruction releases and that calls GetQEB then finds no registry,
// instead of being handed the one being destroyed.
class RegistrySlot {
public:
    constexpr RegistrySlot() noexcept = default;
    RegistrySlot(const RegistrySlot &) = delete;
    RegistrySlot &operator=(const RegistrySlot &) = delete;
    ~RegistrySlot();

    // Take-over: the slot owns the reference the registry was born with.
    void Attach(IQEB *registry) noexcept
    {
        platform::HappensBefore(this); // what GetQEB reads after the slot
        platform::AtomicStorePointer(m_p, registry);
    }
    // Take-back: the slot reads empty, and its reference is the caller's.
    IQEB *Detach() noexcept { return platform::AtomicExchangePointer(m_p, static_cast<IQEB *>(nullptr)); }
    IQEB *Get() const noexcept { return platform::AtomicReadPointer(m_p); }
    explicit operator bool() const noexcept { return Get() != nullptr; }

private:
    IQEB *volatile m_p = nullptr;
};
RegistrySlot g_spRegistry;

// Entered only by GetQEB (and around a fork). It exists while g_spRegistry
// is filled: created right before the slot is filled, deleted after it is
// emptied, once no GetQEB can be inside it or on its way in.
platform::Lock g_moduleLock;

// The GetQEB calls that have found the slot filled and may enter the
// module lock, counted so that Finalize deletes that lock and releases the
// module's reference only once none is under way. A call announces itself
// (g_announced) and then reads the slot again: one that finds it empty
// turns back (g_turnedBack) without touching the lock; one that goes on is
// counted again inside the lock, just before it leaves (g_passed, written
// only by the lock's holder: a plain store, not another locked
// instruction). Once Finalize has emptied the slot no new call announces
// itself, so the wait ends when the calls already under way are done, and
// each only takes the lock and adds a reference: no user code runs.
volatile platform::Count g_announced = 0;
volatile platform::Count g_turnedBack = 0;
volatile platform::Count g_passed = 0;

// The slot and the counts above are read and written atomically, without a
// lock, which is no race (for helgrind and DRD, which do not know the
// atomic builtins). The order they give is seen through the module lock,
// which Finalize enters before it deletes it, and the lock that Initialize
// creates before it fills the slot is seen whole by a GetQEB that reads it.
void IgnoreAtomicVariables()
{
    platform::AccessedAtomically(&g_spRegistry, sizeof g_spRegistry);
    platform::AccessedAtomically(&g_announced, sizeof g_announced);
    platform::AccessedAtomically(&g_turnedBack, sizeof g_turnedBack);
    platform::AccessedAtomically(&g_passed, sizeof g_passed);
}

// Serialises the changes of the slot: Initialize, Finalize and the clean-up
// at unload; GetQEB does not take it. It exists for the module's whole
// life. It is held only while the slot changes, never while the registry
// or its objects run: an object released by Finalize may wait for a thread
// of its own that calls Initialize or Finalize meanwhile.
QEB_CONSTANT_INIT platform::StaticLock g_lifecycleLock;

#if defined(_WIN32)
// Set by the entry routine when the process ends (ExitProcess, which exit
// calls): the system has then stopped every other thread where it was.
bool g_processEnding = false;
#endif

// Waits, with the slot empty, until no GetQEB call is inside the module
// lock or on its way in, and the last one has left it.
void WaitForCallers()
{
    for (;;) {
        // The counts only grow (and wrap). The calls done are read first:
        // each was announced before, so it is among the announcements read
        // after, and when both are equal, every call announced by then was
        // done. (Read the other way round, calls that announced themselves
        // and turned back between the two reads could make up for one still
        // on its way into the lock.) A call announced later finds the slot
        // empty and turns back.
        const uint32_t done = static_cast<uint32_t>(platform::AtomicRead(g_passed)) +
                              static_cast<uint32_t>(platform::AtomicRead(g_turnedBack));
        const uint32_t announced = static_cast<uint32_t>(platform::AtomicRead(g_announced));
        if (announced == done)
            break;
#if defined(_WIN32)
        // A call that the ending process stopped will never go on.
        if (g_processEnding)
            return;
#endif
        platform::YieldThread();
    }
    // The last call counted itself inside the lock: once this thread has
    // been in the lock, that call has left it.
    platform::EnterLock(g_moduleLock);
    platform::LeaveLock(g_moduleLock);
}

// Empties the slot, waits for the GetQEB calls under way and deletes the
// module lock, under the lifecycle lock, and hands over the module's
// reference to the registry, or null if the slot was empty. The caller
// releases it after leaving the lifecycle lock: that Release may destroy
// the registry and release its objects; one that calls GetQEB then sees no
// registry, and one that calls Initialize starts a new registry with a
// module lock of its own.
IQEB *TakeRegistry(bool finalizing)
{
    platform::LockGuard serialised(g_lifecycleLock);
    IQEB *registry = g_spRegistry.Detach();
    if (registry) {
        WaitForCallers();
        platform::DeleteLock(g_moduleLock);
        qeb::checked::NoteFinalized(finalizing);
    }
    return registry;
}

// Around a fork: no thread is inside Initialize, Finalize or the module
// lock while the process is copied, so the child finds the slot and the
// module lock whole, and no lock of the module held by a thread the child
// does not have. In the child, the only thread is the forking one, which
// holds both: it lets them go, and makes the module lock anew (under the
// portable lock, the child's thread has a kernel id of its own and cannot
// leave the recursive mutex it entered before the fork). The GetQEB calls
// that other threads had under way are not in the child.
void BeforeFork()
{
    g_lifecycleLock.Enter();
    if (g_spRegistry)
        platform::EnterLock(g_moduleLock);
    qeb::checked::BeforeFork();
}

void AfterForkInParent()
{
    qeb::checked::AfterForkInParent();
    if (g_spRegistry)
        platform::LeaveLock(g_moduleLock);
    g_lifecycleLock.Leave();
}

void AfterForkInChild()
{
    platform::NoteFork();
    g_announced = 0;
    g_turnedBack = 0;
    g_passed = 0;
    if (g_spRegistry) {
        platform::LeaveLock(g_moduleLock);
        platform::DeleteLock(g_moduleLock);
        platform::CreateLock(g_moduleLock);
    }
    qeb::checked::AfterForkInChild();
    g_lifecycleLock.Leave();
}

RegistrySlot::~RegistrySlot()
{
#if defined(_WIN32)
    // A thread that the ending process stopped inside Initialize or Finalize
    // may hold the lifecycle lock for ever, and left the slot half way
    // through its change: then nothing is done, rather than waiting for
    // ever. No other thread runs, so the lock is free or that thread's.
    if (g_processEnding) {
        if (!g_lifecycleLock.TryEnter())
            return;
        g_lifecycleLock.Leave(); // entered again below
    }
#endif
    // An object that this Release lets go of may start a new registry
    // (Initialize): that one goes the same way, the slot emptied first.
    while (IQEB *registry = TakeRegistry(false)) {
        static_cast<CQEB *>(registry)->Close();
        registry->Release();
    }
    qeb::checked::ReportHeldAtUnload();
}

} // namespace

extern "C" {

QEB_API HRESULT QEB_CALL Initialize(void)
{
    // Before the first registry: a fork from now on finds the module whole.
    if (!platform::OnFork(BeforeFork, AfterForkInParent, AfterForkInChild))
        return E_OUTOFMEMORY;
    IgnoreAtomicVariables();
    platform::LockGuard serialised(g_lifecycleLock);
    if (g_spRegistry)
        return S_FALSE;
    CQEB *registry = nullptr;
    try {
        registry = new (std::nothrow) CQEB;
    } catch (...) {
        // Building the registry's table ran out of memory; the partly built
        // registry has deleted its lock and its storage is freed.
        registry = nullptr;
    }
    if (!registry)
        return E_OUTOFMEMORY;
    // The lock first: a GetQEB on another thread that finds the slot filled
    // enters it at once.
    platform::CreateLock(g_moduleLock);
    g_spRegistry.Attach(registry); // the reference it was born with
    return S_OK;
}

QEB_API HRESULT QEB_CALL Finalize(void)
{
    IQEB *registry = TakeRegistry(true);
    if (registry) {
        // "closed" to the advised sinks, outside every lock of the module.
        static_cast<CQEB *>(registry)->Close();
        // Only the call that took the registry out of the slot reports, on
        // the reference it took over, before it lets go of it.
        qeb::checked::ReportHeldAtFinalize(registry);
        registry->Release();
    }
    return S_OK;
}

QEB_API HRESULT QEB_CALL GetQEB(IQEB **ppRegistry)
{
    if (!ppRegistry)
        return E_POINTER;
    // No registry means no lock either: answer without touching it.
    if (!g_spRegistry)
        return E_FAIL;
    // Announced, and the slot read again: a Finalize that empties the slot
    // after this point waits for this call before it deletes the lock and
    // releases the registry; one that emptied it before leaves it empty.
    platform::AtomicIncrement(g_announced);
    if (!g_spRegistry) {
        platform::AtomicIncrement(g_turnedBack);
        return E_FAIL;
    }
    platform::HappensAfter(&g_spRegistry); // the module lock made before the slot was filled
    IQEB *registry = nullptr;
    HRESULT hr = E_FAIL; // emptied meanwhile
    {
        platform::LockGuard guard(g_moduleLock);
        registry = g_spRegistry.Get();
        if (registry)
            hr = registry->QueryInterface(IID_IQEB, reinterpret_cast<void **>(ppRegistry));
        platform::AtomicStore(g_passed, platform::AtomicRead(g_passed) + 1);
    }
    // After the lock: the checked build asks the loader which file called.
    // On success the caller's new reference keeps the registry alive.
    qeb::checked::NoteGetQEB(registry, hr, QEB_RETURN_ADDRESS());
    return hr;
}

} // extern "C"

#if defined(_WIN32)
// The entry routine only notes a detach at the end of the process (reserved
// is then not null), and thread notifications stay on. It has C linkage, so
// that the runtime's DLL entry point (DllMainCRTStartup) calls it: at attach
// after the module-level objects are built, at detach before the runtime
// runs the module's exit list, which destroys g_spRegistry.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved)
        g_processEnding = true;
    return TRUE;
}
#endif
