// Length-limited Huffman code lengths for the optimal-parse engine, by the boundary
// package-merge algorithm (Katajainen, Moffat and Turpin), working in a fixed node pool.
#pragma once

#include <cstdint>

namespace tavik_optimal {

// Optimal code lengths of at most `maxbits` bits for the `n` (<= 288) symbols with a non-zero
// count; every other length is 0. One used symbol gets length 1, as do two.
void package_merge_lengths(const uint64_t* counts, int n, int maxbits, uint32_t* lengths);

}  // namespace tavik_optimal
