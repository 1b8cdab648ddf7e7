// libFuzzer harness: the optimal-parse engine on small inputs (optionally repeated into a
// match-rich one) at levels 2-9 and a few iteration counts and options, appended after a partial
// byte left by an earlier piece; the output must inflate with system zlib to the input.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "optimal_deflate.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint32_t level = 2 + data[0] % 8;
    int iterations = 1 + (data[0] >> 3) % 6;
    int tuning = data[1] & 1;
    uint8_t skip_seed = (data[1] >> 1) & 1;
    size_t repeats = (data[1] >> 2) & 15;
    bool two_pieces = data[2] & 1;
    std::vector<uint8_t> in = fuzz_support::repeated_with_drift(data + 3, size - 3, repeats * 4);
    if (in.size() > 200000) in.resize(200000);

    tavik_optimal::OptimalOptions options;
    tavik_optimal::options_from_level(&options, level, 1, tuning, iterations, skip_seed);
    uint8_t bp = 0;
    uint8_t* out = nullptr;
    size_t outsize = 0;
    size_t cut = two_pieces ? in.size() / 3 : 0;
    int rc = tavik_optimal::kOptimalOk;
    if (two_pieces) rc = tavik_optimal::deflate_buffer(&options, 0, in.data(), cut, &bp, &out, &outsize);
    if (rc == tavik_optimal::kOptimalOk)
        rc = tavik_optimal::deflate_buffer(&options, 1, in.data() + cut, in.size() - cut, &bp, &out, &outsize);
    check(rc == tavik_optimal::kOptimalOk, "engine failed");

    fuzz_support::check_round_trip(out, outsize, -15, in);
    free(out);
    return 0;
}
