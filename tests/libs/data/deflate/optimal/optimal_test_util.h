// Helpers of the optimal-parse engine's tests: compressing through the engine, deflating with
// system zlib (the yardstick), test inputs, and the filtered rows of the sample PNG files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "optimal_deflate.h"

namespace optimal_test {

using Bytes = std::vector<uint8_t>;

// Raw DEFLATE of `in` through deflate_buffer with final set; fails the test on an error status.
Bytes compress(const tavik_optimal::OptimalOptions& options, const Bytes& in);
// System zlib at `level`, raw DEFLATE, window 15, memLevel 9.
Bytes zlib_deflate(const Bytes& in, int level);

// Deterministic test inputs.
Bytes text_bytes(size_t n, uint32_t seed);
Bytes random_bytes(size_t n, uint32_t seed);
Bytes runs_bytes(size_t n, uint32_t seed);
// Filtered rows of the fixtures in tests/data/samples, concatenated.
Bytes sample_rows();

}  // namespace optimal_test
