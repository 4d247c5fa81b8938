// SPDX-License-Identifier: MIT
// The module's exported functions, its module-level state and its library
// entry routine.
#include "base/checked_hooks.h"
#include "platform/static_lock.h"
#include "registry/registry.h"

#include <new>

namespace {

using qeb::CQEB;
using qeb::UnknownRef;
namespace platform = qeb::platform;

// The module's own reference to the one registry. Its destructor runs when
// the module is unloaded (after the entry routine has seen the detach) and,
// if Finalize never came, does what Finalize does: an object that the
// registry's destruction releases and that calls GetQEB then finds no
// registry, instead of being handed the one being destroyed.
class RegistrySlot : public UnknownRef<IQEB> {
public:
    ~RegistrySlot();
};
RegistrySlot g_spRegistry;

// Entered only by GetQEB. It exists exactly while g_spRegistry is filled:
// created right after the slot is filled, deleted right after it is emptied.
platform::Lock g_moduleLock;

// Serialises the changes of the slot: Initialize, Finalize and the clean-up
// at unload; GetQEB does not take it. It exists for the module's whole
// life. It is held only while the slot changes, never while the registry
// or its objects run: an object released by Finalize may wait for a thread
// of its own that calls Initialize or Finalize meanwhile.
QEB_CONSTANT_INIT platform::StaticLock g_lifecycleLock;

// Empties the slot and deletes the module lock, under the lifecycle lock,
// and hands over the module's reference to the registry, or null if the
// slot was empty. The caller releases it after leaving the lifecycle lock:
// that Release may destroy the registry and release its objects; one that
// calls GetQEB then sees no registry, and one that calls Initialize starts
// a new registry with a module lock of its own.
IQEB *TakeRegistry(bool finalizing)
{
    platform::StaticLockGuard serialised(g_lifecycleLock);
    IQEB *registry = g_spRegistry.Detach();
    if (registry) {
        platform::DeleteLock(g_moduleLock);
        qeb::checked::NoteFinalized(finalizing);
    }
    return registry;
}

#if defined(_WIN32)
// Set by the entry routine when the process ends (ExitProcess, which exit
// calls): the system has then stopped every other thread where it was.
bool g_processEnding = false;
#endif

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
    while (IQEB *registry = TakeRegistry(false))
        registry->Release();
    qeb::checked::ReportHeldAtUnload();
}

} // namespace

extern "C" {

QEB_API HRESULT QEB_CALL Initialize(void)
{
    platform::StaticLockGuard serialised(g_lifecycleLock);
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
    g_spRegistry.Attach(registry); // the reference it was born with
    platform::CreateLock(g_moduleLock);
    return S_OK;
}

QEB_API HRESULT QEB_CALL Finalize(void)
{
    IQEB *registry = TakeRegistry(true);
    if (registry) {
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
    platform::LockGuard guard(g_moduleLock);
    // Read again under the lock, so that a Finalize that emptied the slot
    // meanwhile (a host's misuse) gives E_FAIL, not a call through null.
    IQEB *registry = g_spRegistry.Get();
    if (!registry)
        return E_FAIL;
    const HRESULT result = registry->QueryInterface(IID_IQEB, reinterpret_cast<void **>(ppRegistry));
    qeb::checked::NoteGetQEB(registry, result, QEB_RETURN_ADDRESS());
    return result;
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
