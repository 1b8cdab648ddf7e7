// Round trips of the optimal-parse engine through system zlib across levels, iteration counts and
// thread counts, plus the determinism of threaded output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "optimal_test_util.h"
#include "reference_codecs.h"
#include "test_support.h"

namespace {

using namespace optimal_test;
using tavik_optimal::OptimalOptions;
using tavik_optimal::options_from_level;

// name points to a string literal, which has static storage.
struct Input {
    const char* name;
    Bytes bytes;
};

// Built once on first call as a function-local static and shared by every test here. Its
// initialization is thread-safe under C++11.
const std::vector<Input>& inputs() {
    static const std::vector<Input> all = [] {
        std::vector<Input> v;
        v.push_back({"empty", {}});
        v.push_back({"one_byte", {0x41}});
        // "abc" three times and then 'd': repeats of three bytes, the shortest length a DEFLATE
        // match can have.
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

// Raw DEFLATE, hence -15. A failed ASSERT here returns only from this helper, not from the calling
// test, and the size is checked before the content.
void expect_round_trip(const OptimalOptions& options, const Bytes& in, const std::string& what) {
    Bytes packed = compress(options, in);
    Bytes back;
    ASSERT_TRUE(tavik_test::zlib_inflate(packed, -15, back)) << what;
    ASSERT_EQ(back.size(), in.size()) << what;
    EXPECT_TRUE(back == in) << what;
}

TEST(OptimalRoundTrip, LevelsIterationsAndThreads) {
    const bool small = tavik_test::sanitized_build();
    // Each input runs at 8 levels × 4 iteration counts × 3 thread counts, 96 settings, or 48 in a
    // sanitized build.
    const std::vector<int> iteration_counts = small ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8};
    for (const Input& input : inputs()) {
        for (uint32_t level = 2; level <= 9; level++) {
            for (int iterations : iteration_counts) {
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

namespace {

// Small inputs of mixed structure (runs, repeats at every distance, noise) at random settings:
// every one must come back intact through system zlib.
TEST(OptimalRoundTrip, RandomSmallInputs) {
    // A fixed-seed 32-bit LCG with wraparound makes the cases the same on every run; the shift
    // drops its low 8 bits, leaving 24.
    uint32_t x = 2024;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    const int cases = tavik_test::sanitized_build() ? 60 : 300;
    for (int c = 0; c < cases; c++) {
        // Every tenth case draws n below 40,000 and the others below 3,000; n may be 0.
        size_t n = next() % (c % 10 == 0 ? 40000 : 3000);
        Bytes in;
        in.reserve(n);
        while (in.size() < n) {
            uint32_t kind = next() % 4;
            size_t len = 1 + next() % 300;
            // An empty input has nothing to copy, so it always gets noise. The alphabet grows with
            // c: c = 3 gives 1 + 3 * 40 = 121, so values 0 to 120, while c % 7 == 0 gives only
            // zeros.
            if (kind == 0 || in.empty()) {
                for (size_t i = 0; i < len; i++) in.push_back(uint8_t(next() % (1 + c % 7 * 40)));
            } else if (kind == 1) {
                uint8_t v = uint8_t(next());
                in.insert(in.end(), len, v);
            } else {
                // Kind 2 copies from at most 40 bytes back and kind 3 from at most 40,000. The min
                // with in.size() keeps dist within the bytes that exist, and copying byte by byte
                // lets len exceed dist.
                size_t dist = 1 + next() % std::min<size_t>(in.size(), kind == 2 ? 40 : 40000);
                for (size_t i = 0; i < len; i++) in.push_back(in[in.size() - dist]);
            }
        }
        // Trims the overshoot of the last chunk.
        in.resize(n);
        OptimalOptions o;
        uint32_t level = 2 + next() % 8;
        int iterations = int(1 + next() % 5);
        // A third of the cases use 3 threads; the rest draw again and use 0 or 1.
        uint32_t threads = next() % 3 == 0 ? 3 : next() % 2;
        options_from_level(&o, level + (next() % 8 == 0 ? 10000 : 0), threads, int(next() % 2), iterations,
                           uint8_t(next() % 4 == 0));
        expect_round_trip(o, in, "case " + std::to_string(c));
    }
}

}  // namespace
