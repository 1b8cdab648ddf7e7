// The failing allocator of this folder's tests (see failing_allocator.h): replacements for the
// global operator new and delete, and the wrapped C allocation functions.
#include "failing_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" {
// The __real_ names are bound by the linker's wrap option to the C library's own functions; the
// __wrap_ versions below forward to them whenever no failure is planned.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** pointer, size_t alignment, size_t size);
}

namespace {

// Shared fault plan: armed is true only inside an Armed scope, counted numbers the allocations
// seen while armed, planned is the index that fails (-1 for none), and failed records that it did.
// They are atomics because allocations may come from several threads at once.
std::atomic<bool> armed{false};
std::atomic<int64_t> counted{0};
std::atomic<int64_t> planned{-1};
std::atomic<bool> failed{false};

// fetch_add returns the previous count, so the first armed allocation is number 0; with planned at
// 2, the third allocation fails and no other does. While disarmed nothing is counted, so
// allocations outside the armed stretch never shift the numbering between runs.
bool this_one_fails() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    const int64_t n = counted.fetch_add(1);
    if (n != planned.load(std::memory_order_relaxed)) return false;
    failed = true;
    return true;
}

// A zero-size request becomes one byte, so a successful operator new still returns a distinct
// non-null pointer.
void* allocate(size_t size) {
    if (this_one_fails()) return nullptr;
    return __real_malloc(size ? size : 1);
}

// posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller ones are
// raised to it. Its nonzero return (failure) becomes a null pointer here.
void* allocate_aligned(size_t size, std::align_val_t alignment) {
    if (this_one_fails()) return nullptr;
    void* p = nullptr;
    size_t a = static_cast<size_t>(alignment);
    if (a < sizeof(void*)) a = sizeof(void*);
    return __real_posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}

}  // namespace

extern "C" {
// A planned failure looks like the C library's own: a null pointer with errno set to ENOMEM.
// Unlike allocate, the size is passed through unchanged, zero included.
void* __wrap_malloc(size_t size) {
    if (this_one_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    if (this_one_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
    if (this_one_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(pointer, size);
}
void* __wrap_aligned_alloc(size_t alignment, size_t size) {
    if (this_one_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_aligned_alloc(alignment, size);
}
// posix_memalign reports through its return value rather than errno, and on a planned failure
// *pointer is left untouched.
int __wrap_posix_memalign(void** pointer, size_t alignment, size_t size) {
    if (this_one_fails()) return ENOMEM;
    return __real_posix_memalign(pointer, alignment, size);
}
}

// The throwing forms turn a null pointer into std::bad_alloc; the nothrow forms below hand the
// null pointer straight back.
void* operator new(size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(size_t size, std::align_val_t alignment) {
    void* p = allocate_aligned(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size, std::align_val_t alignment) {
    void* p = allocate_aligned(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
// Every delete form uses std::free, to match allocate and allocate_aligned, which take their
// memory from __real_malloc and __real_posix_memalign.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace alloc_faults {

// The count restarts at 0 and failed is cleared before arming, so each armed stretch numbers its
// allocations from the same origin and index i means the same allocation in every run.
Armed::Armed() {
    counted = 0;
    failed = false;
    armed = true;
}
Armed::~Armed() { armed = false; }

namespace {

struct Run {
    Outcome outcome;
    bool escaped = false;
    std::string exception;
};

// Any exception is recorded as an escape rather than propagated. Clearing armed in the handlers
// keeps the copy of the exception text from being counted or failed.
Run run_once(const std::function<Outcome()>& op) {
    Run run;
    try {
        run.outcome = op();
    } catch (const std::exception& e) {
        armed = false;
        run.escaped = true;
        run.exception = e.what();
    } catch (...) {
        armed = false;
        run.escaped = true;
        run.exception = "(not a std::exception)";
    }
    return run;
}

}  // namespace

// With planned at -1 the reference run fails nothing, so its output is the one every later run is
// judged against.
int64_t fail_each_allocation(const std::string& what, const std::function<Outcome()>& op,
                             const std::function<bool(const std::string&)>& equivalent) {
    planned = -1;
    const Run reference = run_once(op);
    EXPECT_FALSE(reference.escaped) << what << ": " << reference.exception;
    EXPECT_TRUE(reference.outcome.ok) << what << " fails without any allocation failing: " << reference.outcome.error;
    // This run is made only to read counted afterwards: Armed reset it, so total is the number of
    // allocations in one armed stretch. Comparing its output with the reference checks that the
    // operation is deterministic; otherwise the per-allocation comparisons would prove nothing.
    const Run counting = run_once(op);
    const int64_t total = counted.load();
    EXPECT_TRUE(counting.outcome.ok && counting.outcome.output == reference.outcome.output)
        << what << " gives another result the second time";

    int faults = 0;
    // Each index from 0 to total - 1 fails in a run of its own. For example, total 3 gives three
    // runs, failing allocation 0, then 1, then 2. The loop stops after 5 faults to keep the log
    // readable. A run that never reaches its planned index simply has to match the reference.
    for (int64_t i = 0; i < total && faults < 5; ++i) {
        planned = i;
        const Run run = run_once(op);
        planned = -1;
        const std::string where = what + ", allocation " + std::to_string(i) + " of " + std::to_string(total) + " failing";
        if (run.escaped) {
            ADD_FAILURE() << where << ": an exception escaped: " << run.exception;
            ++faults;
        } else if (run.outcome.ok) {
            // A success with other output passes only when an equivalent predicate is given and
            // accepts it.
            if (run.outcome.output != reference.outcome.output && !(equivalent && equivalent(run.outcome.output))) {
                ADD_FAILURE() << where << ": reported success with another result";
                ++faults;
            }
        } else if (!run.outcome.expected_error) {
            ADD_FAILURE() << where << ": unexpected failure report: " << run.outcome.error;
            ++faults;
        }
    }
    return total;
}

}  // namespace alloc_faults
