// SPDX-License-Identifier: MIT
// The module's exported functions, its module-level state and its library
// entry routine.
#include "checked/hooks.h"
#include "platform/fork.h"
#include "platform/race_annotations.h"
#include "platform/static_lock.h"
#include "registry/registry.h"

#include <new>


namespace {

using qeb::CQEB;
namespace platform = qeb::platform;

// Entered by GetQEB around its QueryInterface, and by Finalize once before
// it lets go of the registry. Made at load and deleted at unload, so no
// call finds it missing. Defined before g_spRegistry: destroyed after it,
// it still serves a GetQEB from an object that the slot's destructor
// releases.
class ModuleLock {
public:
    ModuleLock() noexcept { platform::CreateLock(m_lock); }
    ~ModuleLock() { platform::DeleteLock(m_lock); }
    ModuleLock(const ModuleLock &) = delete;
    ModuleLock &operator=(const ModuleLock &) = delete;

    platform::Lock &Get() noexcept { return m_lock; }

private:
    platform::Lock m_lock;
};
ModuleLock g_moduleLock;

// The module's own reference to the one registry. GetQEB reads it without
// a lock while Initialize or Finalize changes it, hence atomic. Its
// destructor runs at unload and, if Finalize never came, does what
// Finalize does.
class RegistrySlot {
public:
    constexpr RegistrySlot() noexcept = default;
    RegistrySlot(const RegistrySlot &) = delete;
    RegistrySlot &operator=(const RegistrySlot &) = delete;
    ~RegistrySlot();

    // Take-over: the slot owns the reference the registry was born with.
    void Attach(IQEB *registry) noexcept
    {
        platform::HappensBefore(this); // the registry built before it is published
        platform::AtomicStorePointer(m_p, registry);
    }
    // The slot reads empty, and its reference is the caller's.
    IQEB *Detach() noexcept { return platform::AtomicExchangePointer(m_p, static_cast<IQEB *>(nullptr)); }
    IQEB *Get() const noexcept { return platform::AtomicReadPointer(m_p); }

private:
    IQEB *volatile m_p = nullptr;
};
RegistrySlot g_spRegistry;

// Serialises Initialize, Finalize and the clean-up at unload; GetQEB does
// not take it. Never held while the registry or its objects run: an object
// that Finalize releases may wait for its own thread calling Initialize.
QEB_CONSTANT_INIT platform::StaticLock g_lifecycleLock;

#if defined(_WIN32)
// Set at process end (ExitProcess): every other thread is stopped where it
// was and will not leave a lock it holds.
bool g_processEnding = false;
#endif

// Empties the slot and hands over the module's reference (null if it was
// empty). The caller releases it outside the lifecycle lock: that Release
// may run objects that call Initialize or GetQEB.
IQEB *TakeRegistry(bool finalizing)
{
    platform::LockGuard serialised(g_lifecycleLock);
    IQEB *registry = g_spRegistry.Detach();
    if (!registry)
        return nullptr;
    // A GetQEB that read the slot inside the module lock has added its
    // reference once this passage is through; any later one reads it empty.
    // The holder only runs QueryInterface, so the wait is short.
#if defined(_WIN32)
    if (!g_processEnding)
#endif
    {
        platform::LockGuard passage(g_moduleLock.Get());
    }
    qeb::checked::NoteFinalized(finalizing);
    return registry;
}

// Around a fork no thread is inside Initialize, Finalize or the module
// lock, so the child finds the slot whole. The child's only thread leaves
// both locks and makes the module lock anew: under the portable lock it
// has a kernel id of its own and could not leave the mutex it entered.
void BeforeFork()
{
    g_lifecycleLock.Enter();
    platform::EnterLock(g_moduleLock.Get());
    qeb::checked::BeforeFork();
}

void AfterForkInParent()
{
    qeb::checked::AfterForkInParent();
    platform::LeaveLock(g_moduleLock.Get());
    g_lifecycleLock.Leave();
}

void AfterForkInChild()
{
    platform::NoteFork();
    platform::LeaveLock(g_moduleLock.Get());
    platform::DeleteLock(g_moduleLock.Get());
    platform::CreateLock(g_moduleLock.Get());
    qeb::checked::AfterForkInChild();
    g_lifecycleLock.Leave();
}

RegistrySlot::~RegistrySlot()
{
#if defined(_WIN32)
    // A thread stopped inside Initialize or Finalize may hold the lifecycle
    // lock for ever: then nothing is done. No other thread runs, so the
    // lock is free or that thread's.
    if (g_processEnding) {
        if (!g_lifecycleLock.TryEnter())
            return;
        g_lifecycleLock.Leave(); // entered again below
    }
#endif
    // An object that this Release lets go of may start a new registry.
    while (IQEB *registry = TakeRegistry(false))
        registry->Release();
    qeb::checked::ReportHeldAtUnload();
}

} // namespace

extern "C" {

QEB_API HRESULT QEB_CALL Initialize(void)
{
    // Before the first registry: a fork from now on finds the module whole.
    if (!platform::OnFork(BeforeFork, AfterForkInParent, AfterForkInChild))
        return E_OUTOFMEMORY;
    platform::AccessedAtomically(&g_spRegistry, sizeof g_spRegistry);
    platform::LockGuard serialised(g_lifecycleLock);
    if (g_spRegistry.Get())
        return S_FALSE;
    CQEB *registry = nullptr;
    try {
        registry = new (std::nothrow) CQEB;
    } catch (...) {
        // The table ran out of memory; the partly built registry is freed.
        registry = nullptr;
    }
    if (!registry)
        return E_OUTOFMEMORY;
    g_spRegistry.Attach(registry); // the reference it was born with
    return S_OK;
}

QEB_API HRESULT QEB_CALL Finalize(void)
{
    IQEB *registry = TakeRegistry(true);
    if (registry) {
        // Only the call that emptied the slot reports, before it lets go.
        qeb::checked::ReportHeldAtFinalize(registry);
        registry->Release();
    }
    return S_OK;
}

QEB_API HRESULT QEB_CALL GetQEB(IQEB **ppRegistry)
{
    if (!ppRegistry)
        return E_POINTER;
    if (!g_spRegistry.Get())
        return E_FAIL;
    IQEB *registry = nullptr;
    HRESULT hr = E_FAIL; // emptied meanwhile
    {
        platform::LockGuard guard(g_moduleLock.Get());
        // Read again: a Finalize that emptied the slot before this point
        // may have passed the lock already.
        registry = g_spRegistry.Get();
        if (registry) {
            platform::HappensAfter(&g_spRegistry);
            hr = registry->QueryInterface(IID_IQEB, reinterpret_cast<void **>(ppRegistry));
        }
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
