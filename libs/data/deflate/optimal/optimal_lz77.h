// Symbol stores and match finders of the optimal-parse engine: LzStore (a block's parse as
// literal/length and distance arrays, plain or packed), the quick lazy parser that gives the block
// splitter its first parse, the binary-tree match finder that feeds the cost passes with every
// useful match of a position, its per-thread snapshot, and the match cache replayed by later passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "optimal_deflate.h"

namespace tavik_optimal {

// Always-on invariant check: a failure is a bug in the engine, never a property of the input, so
// it ends the process with the message in every build type.
[[noreturn]] void invariant_failed(const char* text, const char* file, int line);
#define TAVIK_OPTIMAL_CHECK(cond, text) \
    ((cond) ? (void)0 : ::tavik_optimal::invariant_failed(text, __FILE__, __LINE__))

constexpr int kMaxMatch = 258;
constexpr int kMinMatch = 3;
constexpr uint32_t kWindowSize = 32768;
constexpr uint32_t kWindowMask = kWindowSize - 1;
constexpr uint32_t kMaxDistance = 32767;

// A block's parse. Plain form: litlens holds the literal byte (dist 0) or the match length 3-258,
// dists the distance 1-32767. Packed form (statistics only): litlens holds a literal byte, or a
// length symbol 257-285 plus ((length - base) << 9) with base 0, 100 or 200 for symbols 257-279,
// 280-283 and 284-285; dists holds the distance code + 1, 0 for a literal.
struct LzStore {
    std::vector<uint16_t> litlens;
    std::vector<uint16_t> dists;
    uint8_t packed = 0;
    size_t size() const { return litlens.size(); }
};

void init_lz_store(LzStore* store);
void free_lz_store(LzStore* store);
void copy_lz_store(const LzStore* source, LzStore* destination);
void packed_store_append(uint16_t value, uint8_t dist, LzStore* store);
void plain_store_append(uint16_t litlen, uint16_t dist, LzStore* store);

// Packed literal/length value of a match of `length` (3-258).
uint16_t packed_match_value(unsigned length);
// Input bytes covered by store entry i (1 for a literal).
size_t store_entry_length(const LzStore& store, size_t i);

// Clears 288 + 32 counts, counts symbol 256 once and the store entries [start, end).
void store_histogram(const LzStore& store, size_t start, size_t end, uint64_t* ll_counts, uint64_t* d_counts);
// Adds (sign +1) or removes (sign -1) the counts of entries [start, end) without touching symbol 256.
void add_store_counts(const LzStore& store, size_t start, size_t end, uint64_t* ll_counts, uint64_t* d_counts,
                      int sign);

// Checks that a match copies what the input holds and stays inside the data.
void check_match_against_input(const uint8_t* data, size_t datasize, size_t pos, unsigned dist, unsigned length);

// Appends a fast lazy parse of input[start, end) in packed form to `out` (the caller marks it
// packed). Reads up to 32,767 bytes before `start` and never at or beyond `end`.
void quick_lazy_parse(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end, LzStore* out);

// A binary-tree match finder over a 32 KB window: one search tree per hash bucket. Nodes are
// position-counter values; node x keeps its (left, right) links in slot
// (x - counter + slot) mod 32768 of `links`.
struct TreeMatcher {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;
    uint32_t counter = 0;
    uint32_t slot = 0;
    std::unique_ptr<uint32_t[]> tables;  // 32768 heads, then 32768 (left, right) pairs
    uint32_t* heads() { return tables.get(); }
    uint32_t* links() { return tables.get() + kWindowSize; }
};
using TreeMatcherSnapshot = TreeMatcher;

constexpr size_t kTreeMatcherWords = kWindowSize * 3;

void init_tree_matcher(TreeMatcher* m);
void free_tree_matcher(TreeMatcher* m);
// (length, distance) pairs for every length longer than the previous one, 3 up to
// min(258, bytes left); inserts the position and advances by one. Returns the u16 count written;
// with fewer than 3 bytes left returns 0 and neither inserts nor advances.
unsigned tree_matcher_find_all(TreeMatcher* m, uint16_t* out);
// The same search inside a run of one byte value (the previous position's first match was at
// distance 1 and longer than 3): the bucket's first node is then the previous position.
unsigned tree_matcher_find_in_run(TreeMatcher* m, uint16_t* out);
// The same search when the previous position had a 258-byte match at `distance` that continues
// by one byte; needs at least 258 bytes left. That node is reported as (258, distance) unread.
unsigned tree_matcher_find_at_distance(TreeMatcher* m, uint16_t* out, unsigned distance);
void tree_matcher_skip(TreeMatcher* m, unsigned n);
// Advances n positions inside a run of one byte value, relinking in constant time per position.
void tree_matcher_skip_run(TreeMatcher* m, unsigned n);
// Copies the matcher's tables and position into `out` (whoever restores it sets `end`).
void tree_matcher_snapshot(const TreeMatcher* m, TreeMatcherSnapshot* out);

// Match lists of a block's first pass, replayed by later passes: per searched position the number
// of u16 that follow, then (length, distance) pairs.
struct MatchCache {
    std::vector<uint16_t> items;
    size_t index = 0;
};

// Bits (or with mode 3 the bytes of a level-4 compression) of input[start, end); offered for
// callers that want a quick size estimate of a range.
double estimate_range_cost(const uint8_t* input, size_t start, size_t end, int mode);

}  // namespace tavik_optimal
