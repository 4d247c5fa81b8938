// SPDX-License-Identifier: MIT
// Control over the global allocation functions of a test program, which
// replaces them (allocation_control.cpp). On Linux the module uses the
// program's operator new, so this also reaches allocations made inside the
// module; on Windows the module carries its own C++ runtime, and
// RouteModuleAllocations brings its allocations here.
#ifndef QEB_TESTS_ALLOCATION_CONTROL_H
#define QEB_TESTS_ALLOCATION_CONTROL_H

#include <cstddef>
#include <functional>

namespace qebtest {

// Allocations made and not yet freed, by any code in the process that uses
// operator new.
long LiveAllocations();

// Allocations made since the program started.
long TotalAllocations();

// Bytes that the allocator holds for the live allocations, its own
// per-allocation bookkeeping included; -1 where the allocator does not say.
long LiveBytes();

// Makes the n-th allocation from now fail (1 = the next one); 0 disarms.
// A failed ordinary operator new throws std::bad_alloc, a failed nothrow one
// returns null, as the real ones do.
void FailAllocation(long n);

// True if an armed failure was consumed.
bool AllocationFailed();

// Arms FailAllocation(n) for its lifetime and disarms it at the end.
class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(long n) { FailAllocation(n); }
    ~ScopedAllocationFailure() { FailAllocation(0); }
    ScopedAllocationFailure(const ScopedAllocationFailure &) = delete;
    ScopedAllocationFailure &operator=(const ScopedAllocationFailure &) = delete;
};

// Runs hook inside the calling thread's next allocation, once (other
// threads' allocations do not run it); null disarms. For tests that make a
// call wait at a known point inside the module: its allocation.
void OnNextAllocation(std::function<void()> hook);

// Holds an armed failure back for its lifetime: allocations made meanwhile
// (a test's own bookkeeping) neither fail nor count towards it.
class AllocationFailureHeldBack {
public:
    AllocationFailureHeldBack();
    ~AllocationFailureHeldBack();
    AllocationFailureHeldBack(const AllocationFailureHeldBack &) = delete;
    AllocationFailureHeldBack &operator=(const AllocationFailureHeldBack &) = delete;

private:
    long m_remaining;
};

// Whether the functions above reach the allocations made inside the
// loaded module: not where the module carries a C++ runtime of its own,
// linked in statically, whose operator new no program can replace and
// nothing here routes (a musl build with zig, whose libc++ goes into every
// library it links; tests/CMakeLists.txt defines
// QEB_TEST_MODULE_OWN_ALLOCATOR there). The tests that make the module's
// allocations fail are skipped there, with this reason.
#if defined(QEB_TEST_MODULE_OWN_ALLOCATOR)
constexpr bool kModuleAllocationsReachable = false;
#else
constexpr bool kModuleAllocationsReachable = true;
#endif
constexpr const char *kModuleAllocationsUnreachable =
    "the module links a C++ runtime of its own (zig's static libc++), whose operator new this program "
    "cannot replace: the module's allocations cannot be counted or made to fail";

#if defined(_WIN32)
// Points the loaded module's imports of the C runtime's malloc and free,
// which its own operator new and delete call, at this program's counting
// allocator, so that the functions above reach the module's allocations as
// they do on Linux. True if both imports were found and redirected. The
// redirection ends when the module is unloaded.
bool RouteModuleAllocations(void *module);
#endif

} // namespace qebtest

#endif // QEB_TESTS_ALLOCATION_CONTROL_H
