// An allocator that fails on request, for the allocation-failure tests of this folder. The test
// binary replaces the global operator new and delete and is linked with malloc, calloc,
// realloc, aligned_alloc and posix_memalign wrapped (ld --wrap), so that every allocation of
// tavik's own code, libraries included, passes through here; the C and C++ runtimes' own calls
// to malloc inside their shared libraries do not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace alloc_faults {

// Marks the stretch of an operation under test in which allocations (on every thread) are
// counted from 0 and the planned one fails: put it around the library call alone, so that the
// test's own bookkeeping is never failed.
class Armed {
public:
    Armed();
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

// What one run of an operation under test came to.
struct Outcome {
    bool ok = false;              // the operation reported success
    std::string output;           // its result, compared with the run without failures
    bool expected_error = false;  // on failure: it was reported the way the API promises (e.g. 83)
    std::string error;            // what was reported, for messages
};

// Runs `op` once without failures (so that one-time set-up is done and the reference output
// known), once more to count the allocations of its armed stretch, then once for every one of
// them with that allocation failing. Each run must either succeed with the reference output or
// report the failure the way its API promises; an exception that escapes counts as a fault.
// Returns the number of allocations of one run. `what` names the operation in messages.
// `equivalent`, when given, accepts a success with another output (a search that lost one of
// its trials may find another result that is just as right).
int64_t fail_each_allocation(const std::string& what, const std::function<Outcome()>& op,
                             const std::function<bool(const std::string&)>& equivalent = nullptr);

}  // namespace alloc_faults
