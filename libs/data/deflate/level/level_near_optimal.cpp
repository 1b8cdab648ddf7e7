// The near-optimal strategy of the level library (levels 8-13, 80, 88, 89): a binary-tree match
// finder records every useful match of a block into a cache, then one or more minimum-cost
// parses over the cache choose literals and matches under a cost model in eighths of a bit,
// refined from the Huffman code lengths of the previous parse.
#include "level_internal.h"

namespace level_lib {
namespace {

constexpr uint32_t kUnreachableCost = 0x80000000u;

// Binary-tree match finder: 3-byte buckets of the two newest positions, and per 4-byte hash a
// binary search tree of earlier positions ordered by the bytes that follow them. Positions are
// relative to `base`, which moves by one window at each slide point.
class TreeFinder {
public:
    TreeFinder(BinaryTreeFinder& tables, const uint8_t* in, const uint8_t* end) : t_(tables), base_(in) {
        for (auto& bucket : t_.hash3_buckets) bucket[0] = bucket[1] = kEmptyPosition;
        std::fill(std::begin(t_.hash4_roots), std::end(t_.hash4_roots), kEmptyPosition);
        slide_point_ = in + std::min<uint64_t>(static_cast<uint64_t>(end - in), kWindowSize);
        end_ = end;
    }

    // Enters p into the finder; when `record`, appends the matches found at p (lengths strictly
    // increasing, a 3-byte match first) at `out` and returns the longest, else returns 0.
    // The caller guarantees at least 5 bytes from p and max_length <= end - p.
    template <bool kRecord>
    uint32_t search(const uint8_t* p, uint32_t max_length, uint32_t nice, uint32_t depth, CacheEntry*& out) {
        if (p == slide_point_) slide(p);
        const int32_t cur = static_cast<int32_t>(p - base_);
        const int32_t cutoff = cur - static_cast<int32_t>(kWindowSize);
        const uint32_t h3 = next_hash3_;
        const uint32_t h4 = next_hash4_;
        const uint32_t next_word = load_le32(p + 1);
        next_hash3_ = hash3(next_word, kTreeHashBits);
        next_hash4_ = hash4(next_word, kTreeHashBits);

        int16_t* bucket = t_.hash3_buckets[h3];
        const int32_t newest = bucket[0];
        const int32_t older = bucket[1];
        bucket[1] = static_cast<int16_t>(newest);
        bucket[0] = static_cast<int16_t>(cur);
        uint32_t best = 0;
        if constexpr (kRecord) {
            const uint32_t p3 = load_le32(p) & 0xFFFFFF;
            for (int32_t cand : {newest, older}) {
                if (cand > cutoff && (load_le32(base_ + cand) & 0xFFFFFF) == p3) {
                    *out++ = CacheEntry{3, static_cast<uint16_t>(cur - cand)};
                    best = 3;
                    break;
                }
            }
        }
        uint32_t record_above = 3;

        int32_t cand = t_.hash4_roots[h4];
        t_.hash4_roots[h4] = static_cast<int16_t>(cur);
        int16_t* pending_lesser = &t_.children[cur & (kWindowSize - 1)][0];
        int16_t* pending_greater = &t_.children[cur & (kWindowSize - 1)][1];
        uint32_t lesser_length = 0;
        uint32_t greater_length = 0;
        for (;;) {
            if (cand <= cutoff || depth-- == 0) {
                *pending_lesser = kEmptyPosition;
                *pending_greater = kEmptyPosition;
                return best;
            }
            const uint8_t* m = base_ + cand;
            int16_t* links = t_.children[cand & (kWindowSize - 1)];
            uint32_t length = std::min(lesser_length, greater_length);
            if (m[length] == p[length]) {
                length = extend_match(m, p, length + 1, max_length);
                if (kRecord && length > record_above) {
                    record_above = length;
                    best = length;
                    *out++ = CacheEntry{static_cast<uint16_t>(length), static_cast<uint16_t>(cur - cand)};
                }
                if (length >= nice) {
                    *pending_lesser = links[0];
                    *pending_greater = links[1];
                    return best;
                }
            }
            if (m[length] < p[length]) {
                *pending_lesser = static_cast<int16_t>(cand);
                pending_lesser = &links[1];
                lesser_length = length;
                cand = links[1];
            } else {
                *pending_greater = static_cast<int16_t>(cand);
                pending_greater = &links[0];
                greater_length = length;
                cand = links[0];
            }
        }
    }

private:
    void slide(const uint8_t* p) {
        rebase_positions(&t_.hash3_buckets[0][0], std::size(t_.hash3_buckets) * 2);
        rebase_positions(t_.hash4_roots, std::size(t_.hash4_roots));
        rebase_positions(&t_.children[0][0], std::size(t_.children) * 2);
        base_ = p;
        slide_point_ = p + std::min<uint64_t>(static_cast<uint64_t>(end_ - p), kWindowSize);
    }

    BinaryTreeFinder& t_;
    const uint8_t* base_;
    const uint8_t* slide_point_;
    const uint8_t* end_;
    // The first position goes into bucket 0 of both tables.
    uint32_t next_hash3_ = 0;
    uint32_t next_hash4_ = 0;
};

uint32_t default_length_cost(uint32_t length) { return 60 + 8 * kLengthExtraBits[kLengthSlots[length]]; }
uint32_t default_offset_cost(uint32_t slot) { return 39 + 8 * kOffsetExtraBits[slot]; }
constexpr uint32_t kDefaultLiteralCost = 66;

void set_default_costs(CostModel& costs) {
    for (uint32_t& cost : costs.literal) cost = kDefaultLiteralCost;
    for (uint32_t len = kMinMatch; len <= kMaxMatch; ++len) costs.length[len] = default_length_cost(len);
    for (uint32_t s = 0; s < 30; ++s) costs.offset_slot[s] = default_offset_cost(s);
}

// Moves a cost halfway back towards its default.
inline void decay(uint32_t& cost, uint32_t fallback) {
    int32_t current = static_cast<int32_t>(cost);
    cost = static_cast<uint32_t>(current + ((static_cast<int32_t>(fallback) - current) >> 1));
}

void decay_costs(CostModel& costs) {
    for (uint32_t& cost : costs.literal) decay(cost, kDefaultLiteralCost);
    for (uint32_t len = kMinMatch; len <= kMaxMatch; ++len) decay(costs.length[len], default_length_cost(len));
    for (uint32_t s = 0; s < 30; ++s) decay(costs.offset_slot[s], default_offset_cost(s));
}

// Costs from the code lengths of the parse just made; a symbol without a codeword is priced
// as if it had a long one.
void set_costs_from_codes(LevelCompressor* c, CostModel& costs) {
    Codes& codes = c->dynamic_codes;
    build_level_huffman_code(kLitLenSymbols, kMaxLitLenCodewordLength, c->litlen_frequencies, codes.litlen_lengths,
                             codes.litlen_codewords);
    build_level_huffman_code(kOffsetSymbols, kMaxOffsetCodewordLength, c->offset_frequencies, codes.offset_lengths,
                             codes.offset_codewords);
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t len = codes.litlen_lengths[b];
        costs.literal[b] = 8 * (len != 0 ? len : 13);
    }
    for (uint32_t length = kMinMatch; length <= kMaxMatch; ++length) {
        uint32_t slot = kLengthSlots[length];
        uint32_t len = codes.litlen_lengths[257 + slot];
        costs.length[length] = 8 * (kLengthExtraBits[slot] + (len != 0 ? len : 13));
    }
    for (uint32_t s = 0; s < 30; ++s) {
        uint32_t len = codes.offset_lengths[s];
        costs.offset_slot[s] = 8 * (kOffsetExtraBits[s] + (len != 0 ? len : 10));
    }
}

// One minimum-cost parse of the block, from its end back to its start, reading the cache
// backwards; then the frequencies of the chosen items.
void parse_block(LevelCompressor* c, NearOptimalArea& area, uint32_t n, const CacheEntry* cache_end) {
    OptimumNode* nodes = area.nodes;
    const CostModel& costs = area.costs;
    nodes[n].cost = 0;
    const CacheEntry* entry = cache_end;
    for (uint32_t i = n; i-- > 0;) {
        --entry;
        const uint32_t match_count = entry->length;
        const uint32_t literal = entry->offset;
        uint32_t best_cost = costs.literal[literal] + nodes[i + 1].cost;
        uint32_t best_item = (literal << 9) | 1;
        const CacheEntry* match = entry - match_count;
        entry = match;
        uint32_t length = kMinMatch;
        for (uint32_t k = 0; k < match_count; ++k, ++match) {
            const uint32_t offset = match->offset;
            const uint32_t offset_cost = costs.offset_slot[c->offset_slots[offset]];
            for (; length <= match->length; ++length) {
                uint32_t cost = offset_cost + costs.length[length] + nodes[i + length].cost;
                if (cost < best_cost) {
                    best_cost = cost;
                    best_item = (offset << 9) | length;
                }
            }
        }
        nodes[i].cost = best_cost;
        nodes[i].item = best_item;
    }

    std::memset(c->litlen_frequencies, 0, sizeof(c->litlen_frequencies));
    std::memset(c->offset_frequencies, 0, sizeof(c->offset_frequencies));
    for (uint32_t i = 0; i < n;) {
        const uint32_t item = nodes[i].item;
        const uint32_t length = item & 0x1FF;
        if (length == 1) {
            ++c->litlen_frequencies[item >> 9];
        } else {
            ++c->litlen_frequencies[257 + kLengthSlots[length]];
            ++c->offset_frequencies[c->offset_slots[item >> 9]];
        }
        i += length;
    }
}

void optimise_block(LevelCompressor* c, NearOptimalArea& area, uint32_t n, const CacheEntry* cache_end) {
    // No match may reach past the block's end more cheaply than literals.
    const uint32_t last = std::min(n + kMaxMatch - 1, kOptimumNodes - 1);
    for (uint32_t i = n; i <= last; ++i) area.nodes[i].cost = kUnreachableCost;
    for (uint32_t pass = 1;; ++pass) {
        parse_block(c, area, n, cache_end);
        if (pass >= c->passes) break;
        set_costs_from_codes(c, area.costs);
    }
}

}  // namespace

uint64_t level_compress_near_optimal(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                                     uint64_t out_capacity) {
    NearOptimalArea& area = near_optimal_area(c);
    const uint8_t* const end = in + in_length;
    TreeFinder finder(area.finder, in, end);
    BitWriter w;
    start_bit_writer(w, out, out_capacity);
    MatchLimits limits(c->nice_length);
    const uint32_t depth = c->search_depth;
    const CacheEntry* const cache_limit = area.cache + kCacheLength;
    set_default_costs(area.costs);

    const uint8_t* p = in;
    bool first_block = true;
    while (p < end) {
        const uint8_t* const block_start = p;
        const uint8_t* const limit = p + std::min<uint64_t>(static_cast<uint64_t>(end - p), kMaxBlockLength);
        reset_split_stats(c->split);
        if (!first_block) decay_costs(area.costs);
        CacheEntry* cache = area.cache;
        const uint8_t* next_observation = p;
        do {
            limits.clamp_to(static_cast<uint64_t>(end - p));
            CacheEntry* const matches = cache;
            uint32_t best = 0;
            if (limits.max_length >= 5)
                best = finder.search<true>(p, limits.max_length, limits.nice_length, depth, cache);
            if (p >= next_observation) {
                if (best >= 4) {
                    observe(c->split, observation_type_of_match(best));
                    next_observation = p + best;
                } else {
                    observe(c->split, observation_type_of_literal(*p));
                    next_observation = p + 1;
                }
            }
            *cache = CacheEntry{static_cast<uint16_t>(cache - matches), *p};
            ++cache;
            ++p;
            // A long match: its other positions enter the tree but record nothing.
            if (best >= kMinMatch && best >= limits.nice_length) {
                for (uint32_t k = best - 1; k > 0; --k) {
                    limits.clamp_to(static_cast<uint64_t>(end - p));
                    if (limits.max_length >= 5)
                        finder.search<false>(p, limits.max_length, limits.nice_length, depth, cache);
                    *cache++ = CacheEntry{0, *p};
                    ++p;
                }
            }
        } while (p < limit && cache < cache_limit &&
                 !should_split_block(c->split, static_cast<uint64_t>(p - block_start), static_cast<uint64_t>(end - p)));
        const uint32_t n = static_cast<uint32_t>(p - block_start);
        optimise_block(c, area, n, cache);
        flush_level_block(c, w, block_start, n, p == end, true);
        first_block = false;
    }
    return finish_bit_writer(w);
}

}  // namespace level_lib
