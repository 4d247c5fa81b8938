// The module's exported functions, its module-level state and its library
// entry routine.
#include "registry/registry.h"

#include <new>

#if QEB_CHECKED
#include "checked/checked.h"
#endif

namespace {

using qeb::CQEB;
using qeb::UnknownRef;
namespace platform = qeb::platform;

// The module's own reference to the one registry. Its destructor runs when
// the module is unloaded (after the entry routine has seen the detach) and,
// if Finalize never came, empties the slot and then releases the registry,
// as Finalize does: an object that the registry's destruction releases and
// that calls GetQEB then finds no registry, instead of being handed the one
// being destroyed. It does not delete the lock.
class RegistrySlot : public UnknownRef<IQEB> {
public:
    ~RegistrySlot()
    {
        Reset();
#if QEB_CHECKED
        qeb::checked::ReportHeldAtUnload();
#endif
    }
};
RegistrySlot g_spRegistry;

// Entered only by GetQEB. It exists exactly while g_spRegistry is filled.
platform::Lock g_moduleLock;

} // namespace

extern "C" {

QEB_API HRESULT QEB_CALL Initialize(void)
{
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
    if (g_spRegistry) {
#if QEB_CHECKED
        qeb::checked::ReportHeldAtFinalize(g_spRegistry.Get());
#endif
        // The slot is empty before the Release, which may destroy the
        // registry and release its objects; any GetQEB they make sees no
        // registry.
        g_spRegistry.Reset();
        platform::DeleteLock(g_moduleLock);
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
    return g_spRegistry->QueryInterface(IID_IQEB, reinterpret_cast<void **>(ppRegistry));
}

} // extern "C"

#if defined(_WIN32)
// The entry routine does nothing, and thread notifications stay on. It has C
// linkage, so that the runtime's DLL entry point (_DllMainCRTStartup) calls
// it: at attach after the module-level objects are built, at detach before
// the runtime runs the module's exit list, which destroys g_spRegistry.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
