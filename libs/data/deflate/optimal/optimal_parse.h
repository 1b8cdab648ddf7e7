// Cost model and iterated optimal parse of the optimal-parse engine: symbol costs from counts,
// a cost pass (shortest path over a block's byte positions fed by the tree matcher or a replay of
// its match lists) and the iteration that re-derives costs from each pass's parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "optimal_lz77.h"

namespace tavik_optimal {

// Counts and bit costs of both alphabets.
struct CostStats {
    uint64_t ll_counts[288];
    uint64_t d_counts[32];
    float ll_costs[288];
    float d_costs[32];
};

void costs_from_counts(const uint64_t* counts, size_t n, float* costs);
// Counts of store entries [start, end) (symbol 256 once) and their costs.
void store_statistics(const LzStore& store, size_t start, size_t end, CostStats* stats);
// destination costs = (1 - w) x destination + w x source; counts untouched.
void blend_costs(const CostStats* source, CostStats* destination, float w);
// Replaces some counts by others, driven by two multiply-with-carry generators
// (state[0] = w, state[1] = z).
void perturb_counts(uint32_t state[2], uint64_t* counts, int n);

// Cost passes over input[start, end). `stats` null = the fixed code's costs. `path` holds
// end - start + 1 entries. Block position: bit 1 = a later block of the same segment follows
// (leave a matcher snapshot), bit 0 = an earlier one precedes (restore it).
void cost_pass(const uint8_t* input, size_t start, size_t end, const CostStats* stats, uint32_t* path, bool record,
               MatchCache* cache, int block_position);
void cost_pass_cached(const uint8_t* input, size_t start, size_t end, const CostStats* stats, uint32_t* path,
                      MatchCache* cache);
// A cost pass (cache mode 0 none, 1 record, 2 replay) and the trace of its path into `out`.
void parse_pass(const uint8_t* input, size_t start, size_t end, uint32_t* path, const CostStats* stats, LzStore* out,
                int cache_mode, MatchCache* cache, int block_position);

void parse_with_fixed_costs(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end,
                            LzStore* out, int block_position);
// Fills `out` with the cheapest parse of input[start, end) found in at most `iterations` cost
// passes. Returns the number of passes run: the multi-pass loop ends early once a run of passes
// without a strictly lower estimate reaches the no-gain limit.
int iterate_optimal_parse(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end,
                          LzStore* out, uint8_t first_block, const CostStats* seed, int block_position);

// Clears this thread's carried statistics and matcher snapshot, so that a call's output never
// depends on what the thread compressed before.
void reset_thread_parse_state();

}  // namespace tavik_optimal
