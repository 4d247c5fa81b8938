// Replaced global allocation functions: they count live allocations and can
// be told to fail the n-th one, the way SQLite and libvirt test running out
// of memory.
#include "allocation_control.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_live{0};
std::atomic<long> g_total{0};
std::atomic<long> g_countdown{0};
std::atomic<bool> g_failed{false};

// Null when the armed failure is due.
void *Allocate(std::size_t size)
{
    long remaining = g_countdown.load();
    while (remaining > 0) {
        if (g_countdown.compare_exchange_weak(remaining, remaining - 1)) {
            if (remaining == 1) {
                g_failed = true;
                return nullptr;
            }
            break;
        }
    }
    void *p = std::malloc(size ? size : 1);
    if (p) {
        ++g_live;
        ++g_total;
    }
    return p;
}

void Free(void *p) noexcept
{
    if (p) {
        --g_live;
        std::free(p);
    }
}

} // namespace

namespace qebtest {

long LiveAllocations() { return g_live.load(); }
long TotalAllocations() { return g_total.load(); }
void FailAllocation(long n)
{
    g_failed = false;
    g_countdown = n;
}
bool AllocationFailed() { return g_failed.load(); }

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
void operator delete(void *p, std::size_t) noexcept { Free(p); }
void operator delete[](void *p, std::size_t) noexcept { Free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Free(p); }
