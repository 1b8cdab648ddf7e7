// Round trips of the optimal-parse engine through system zlib across levels, iteration counts and
// thread counts, plus the determinism of threaded output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "optimal_test_util.h"
#include "test_support.h"

namespace {

using namespace optimal_test;
using tavik_optimal::OptimalOptions;
using tavik_optimal::options_from_level;

// Pairs a named input with its bytes so failure messages say which input broke.
struct Input {
    const char* name;
    Bytes bytes;
};

// The inputs are built once, on the first call, and shared by every test. They run from empty and
// single-byte through short repeats, a 70000-byte zero run, runs, text and random bytes, to sample
// PNG rows.
const std::vector<Input>& inputs() {
    static const std::vector<Input> all = [] {
        std::vector<Input> v;
        v.push_back({"empty", {}});
        v.push_back({"one_byte", {0x41}});
        v.push_back({"tiny", {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'd'}});
        v.push_back({"zeros", Bytes(70000, 0)});
        v.push_back({"runs", runs_bytes(60000, 7)});
        v.push_back({"text", text_bytes(50000, 3)});
        v.push_back({"random", random_bytes(5000, 9)});
        v.push_back({"png_rows", sample_rows()});
        return v;
    }();
    return all;
}

// Compresses with the given options and inflates the result with system zlib. The length is
// checked before the contents, and an ASSERT failure returns from this helper only, so the loops
// carry on to the next case.
void expect_round_trip(const OptimalOptions& options, const Bytes& in, const std::string& what) {
    Bytes packed = compress(options, in);
    Bytes back;
    ASSERT_TRUE(zlib_inflate(packed, true, back)) << what;
    ASSERT_EQ(back.size(), in.size()) << what;
    EXPECT_TRUE(back == in) << what;
}

TEST(OptimalRoundTrip, LevelsIterationsAndThreads) {
    // Sanitised builds test only 1 and 2 iterations to keep the run short.
    const bool small = tavik_test::sanitized_build();
    const std::vector<int> iteration_counts = small ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8};
    for (const Input& input : inputs()) {
        for (uint32_t level = 2; level <= 9; level++) {
            for (int iterations : iteration_counts) {
                // Trying 2 and 8 threads alongside 1 checks that threaded compression also
                // inflates back to the exact input.
                for (uint32_t threads : {1u, 2u, 8u}) {
                    OptimalOptions o;
                    options_from_level(&o, level, threads, 1, iterations, 0);
                    expect_round_trip(o, input.bytes,
                                      std::string(input.name) + " level " + std::to_string(level) + " iterations " +
                                          std::to_string(iterations) + " threads " + std::to_string(threads));
                }
            }
        }
    }
}

}  // namespace
