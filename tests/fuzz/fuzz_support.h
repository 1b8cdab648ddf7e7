// Helpers shared by the libFuzzer harnesses of this folder.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference_codecs.h"

namespace fuzz_support {

// Reports a broken expectation and ends the run, so that libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        abort();
    }
}

// The output of a compressor must be one complete stream that inflates back to `expected`.
inline void check_round_trip(const uint8_t* in, size_t size, int window_bits, const std::vector<uint8_t>& expected) {
    tavik_test::ZlibInflateRun back = tavik_test::zlib_inflate_run(in, size, window_bits, expected.size());
    check(back.code == Z_STREAM_END, "zlib could not inflate the output");
    check(back.used == size, "bytes after the end of the stream");
    check(back.out == expected, "round trip differs");
}

// The bytes followed by `copies` copies of themselves, one byte of each copy changed, so that a
// compressor meets long matches that are not exact.
inline std::vector<uint8_t> repeated_with_drift(const uint8_t* data, size_t size, size_t copies) {
    std::vector<uint8_t> out(data, data + size);
    for (size_t r = 1; size && r <= copies; r++) {
        out.insert(out.end(), data, data + size);
        out[out.size() - 1 - r % size] ^= static_cast<uint8_t>(r);
    }
    return out;
}

}  // namespace fuzz_support
