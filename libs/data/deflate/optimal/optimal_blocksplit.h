// Block splitting of the optimal-parse engine: a quick parse (or a previous pass's parse) of a
// range is cut where two dynamic blocks are estimated to cost less than one, repeatedly on the
// largest unfinished range; every resulting block gets seed statistics for its optimal parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "optimal_lz77.h"
#include "optimal_parse.h"

namespace tavik_optimal {

// Store range [lstart, lend) whose split is being searched.
struct SplitRange {
    const LzStore* store;
    size_t lstart;
    size_t lend;
};

// Appends the byte positions where input[start, end) should be cut to `points` and one seed
// record per resulting block to `stats`. Mode bit 1 set: split `given` (a plain store of the
// range, consumed); clear: split a quick lazy parse of the range. With `threads` above 1 the
// search for cuts runs on that many threads; the result is the same.
void find_block_splits(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end,
                       std::vector<uint64_t>* points, std::vector<CostStats>* stats, unsigned mode, LzStore* given,
                       unsigned threads = 1);

// Store position in [first, last) to cut the range at, or `first` when no cut is worth making.
size_t best_split_point(const SplitRange& range, size_t first, size_t last, const OptimalOptions* options);

// Estimated bits of the range as two dynamic blocks cut at `position` (one block when `position`
// is the range end). `totals` and `half` hold 288 + 32 counts of the range and of
// [lstart, middle).
double split_candidate_cost(size_t position, const SplitRange& range, int tree_mode, const uint64_t* totals,
                            const uint64_t* half, size_t middle);

}  // namespace tavik_optimal
