// Helpers of the optimal-parse engine's tests: compressing through the engine, inflating and
// deflating with system zlib (the oracle), test inputs, and the filtered rows of PNG files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "optimal_deflate.h"

namespace optimal_test {

using Bytes = std::vector<uint8_t>;

// Raw DEFLATE of `in` through deflate_buffer with final set; fails the test on an error status.
Bytes compress(const tavik_optimal::OptimalOptions& options, const Bytes& in);
// Inflates raw DEFLATE (or a zlib stream) with system zlib; false when zlib rejects it or data
// follows the end of the stream.
bool zlib_inflate(const Bytes& in, bool raw, Bytes& out);
// System zlib at `level`, raw DEFLATE, window 15, memLevel 9.
Bytes zlib_deflate(const Bytes& in, int level);

// Deterministic test inputs.
Bytes text_bytes(size_t n, uint32_t seed);
Bytes random_bytes(size_t n, uint32_t seed);
Bytes runs_bytes(size_t n, uint32_t seed);
// The filtered scanlines of a PNG file (its IDAT data inflated); empty when it cannot be read.
Bytes png_filtered_rows(const std::string& path);
// Filtered rows of the fixtures in tests/data/samples, concatenated.
Bytes sample_rows();

}  // namespace optimal_test
