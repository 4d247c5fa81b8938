// Control over the global allocation functions of a test program, which
// replaces them (allocation_control.cpp). The module uses the program's
// allocator, so this also reaches allocations made inside the module.
#ifndef QEB_TESTS_ALLOCATION_CONTROL_H
#define QEB_TESTS_ALLOCATION_CONTROL_H

#include <cstddef>

namespace qebtest {

// Allocations made and not yet freed, by any code in the process that uses
// operator new.
long LiveAllocations();

// Allocations made since the program started.
long TotalAllocations();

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

} // namespace qebtest

#endif // QEB_TESTS_ALLOCATION_CONTROL_H
