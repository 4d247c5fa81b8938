// SPDX-License-Identifier: MIT
// Replaced global allocation functions: they count live allocations and can
// be told to fail the n-th one, the way SQLite and libvirt test running out
// of memory.
#include "allocation_control.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Counts heap use and makes chosen allocations fail, by sending the global operator new and delete
// through Allocate and Free. An allocation first runs the calling thread's hook, then takes a step
// of any armed countdown, and then reaches malloc. The counters and the countdown are atomics
// shared by all threads, while the hook belongs to one thread. On Windows, RouteModuleAllocations
// patches a loaded module's import slots so that its malloc and free take the same path.
std::atomic<long> g_live{0};
std::atomic<long> g_total{0};
std::atomic<long> g_countdown{0};
std::atomic<bool> g_failed{false};
std::atomic<long> g_liveBytes{0};

#if defined(__GLIBC__)
// A chunk in use takes its usable size and one size word in front of it.
constexpr bool kFootprintKnown = true;
long Footprint(void *p) { return static_cast<long>(malloc_usable_size(p) + sizeof(size_t)); }
#else
// With no usable size to ask for, Footprint adds 0 and this flag makes LiveBytes answer -1 instead
// of a misleading 0.
constexpr bool kFootprintKnown = false;
long Footprint(void *) { return 0; }
#endif

// The calling thread's hook for its next allocation, if any.
thread_local std::function<void()> *t_nextAllocationHook = nullptr;

// Null when the armed failure is due.
void *Allocate(std::size_t size)
{
    if (std::function<void()> *hook = t_nextAllocationHook) {
        t_nextAllocationHook = nullptr; // once, and not for the hook's own allocations
        (*hook)();
        // Goes through Free, which balances the counted allocation OnNextAllocation made for this
        // object.
        delete hook;
    }
    long remaining = g_countdown.load();
    while (remaining > 0) {
        // A failed exchange reloads remaining, so two threads never take the same step. Armed with
        // 3, the calls move 3 to 2, 2 to 1, then 1 to 0; the last one fails, and 0 leaves the
        // countdown disarmed.
        if (g_countdown.compare_exchange_weak(remaining, remaining - 1)) {
            if (remaining == 1) {
                g_failed = true;
                return nullptr;
            }
            break;
        }
    }
    // malloc(0) may return null, which operator new would report as out of memory.
    void *p = std::malloc(size ? size : 1);
    if (p) {
        ++g_live;
        ++g_total;
        g_liveBytes += Footprint(p);
    }
    return p;
}

void Free(void *p) noexcept
{
    if (p) {
        --g_live;
        // Must come before free, since the size can be read only while the block is still
        // allocated.
        g_liveBytes -= Footprint(p);
        std::free(p);
    }
}

} // namespace

namespace qebtest {

long LiveAllocations() { return g_live.load(); }
long TotalAllocations() { return g_total.load(); }
long LiveBytes() { return kFootprintKnown ? g_liveBytes.load() : -1; }
void FailAllocation(long n)
{
    // Cleared before arming; the other way round could erase a failure another thread has just
    // consumed.
    g_failed = false;
    g_countdown = n;
}
bool AllocationFailed() { return g_failed.load(); }

void OnNextAllocation(std::function<void()> hook)
{
    std::function<void()> *old = t_nextAllocationHook;
    t_nextAllocationHook = nullptr;
    delete old;
    // The slot is still null while new runs, so the hook is not set off by its own storage.
    if (hook)
        t_nextAllocationHook = new std::function<void()>(std::move(hook));
}

AllocationFailureHeldBack::AllocationFailureHeldBack() : m_remaining(g_countdown.exchange(0)) {}
// Puts back the count taken at construction, overwriting any countdown armed in between.
AllocationFailureHeldBack::~AllocationFailureHeldBack() { g_countdown = m_remaining; }

#if defined(_WIN32)

namespace {

void *__cdecl ModuleMalloc(size_t size) { return Allocate(size); }
void __cdecl ModuleFree(void *p) { Free(p); }

// The C runtime the module imports its heap functions from.
bool IsRuntimeDll(const char *name)
{
    return _stricmp(name, "msvcrt.dll") == 0 || _stricmp(name, "ucrtbase.dll") == 0 ||
           _strnicmp(name, "api-ms-win-crt-heap-", 20) == 0;
}

} // namespace

// Walks the module's import directory and rewrites the address slots of
// malloc and free.
bool RouteModuleAllocations(void *module)
{
    auto *base = static_cast<unsigned char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress)
        return false;
    bool routedMalloc = false, routedFree = false;
    for (auto *dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); dll->Name;
         ++dll) {
        if (!IsRuntimeDll(reinterpret_cast<const char *>(base + dll->Name)))
            continue;
        // Two parallel arrays: the loader has overwritten the slots with addresses, so the names
        // are read from the other one.
        auto *name = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + dll->OriginalFirstThunk);
        auto *slot = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal))
                continue;
            const char *function =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + name->u1.AddressOfData)->Name;
            ULONG_PTR replacement = 0;
            if (std::strcmp(function, "malloc") == 0) {
                replacement = reinterpret_cast<ULONG_PTR>(&ModuleMalloc);
                routedMalloc = true;
            } else if (std::strcmp(function, "free") == 0) {
                replacement = reinterpret_cast<ULONG_PTR>(&ModuleFree);
                routedFree = true;
            } else {
                continue;
            }
            DWORD protection;
            // The slots may be read-only after loading; the old protection is restored after the
            // write.
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection))
                return false;
            slot->u1.Function = replacement;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
        }
    }
    return routedMalloc && routedFree;
}

#endif

} // namespace qebtest

void *operator new(std::size_t size)
{
    if (void *p = Allocate(size))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void operator delete(void *p) noexcept { Free(p); }
void operator delete[](void *p) noexcept { Free(p); }
// The size is not needed, as Free asks the allocator.
void operator delete(void *p, std::size_t) noexcept { Free(p); }
void operator delete[](void *p, std::size_t) noexcept { Free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Free(p); }
