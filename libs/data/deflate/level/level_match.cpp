// The hash-chain strategies of the level library: the hash-chain match finder with 16-bit
// relative positions, greedy parsing (levels 0-4), lazy parsing (levels 5-7) and the
// literal-only level 77. Each cuts the input into blocks and hands them to flush_level_block.
#include <algorithm>

#include "level_internal.h"

namespace level_lib {

void rebase_positions(int16_t* table, size_t count) {
    // Branch-free form, in runs of 64 (every table size is a multiple), so the compiler turns
    // it into vector code: a negative entry becomes empty, any other moves down one window.
    for (size_t run = 0; run < count; run += 64) {
        int16_t* t = table + run;
        for (size_t i = 0; i < 64; ++i) t[i] = static_cast<int16_t>((t[i] & ~(t[i] >> 15)) - 32768);
    }
}

namespace {

// The hash-chain match finder: a 3-byte table holding the latest position per hash, 4-byte
// chain heads and one link per window position to the previous position with the same 4-byte
// hash. Positions are relative to `base`; usable candidates lie within the last 32 KiB.
class ChainFinder {
public:
    ChainFinder(HashChainFinder& tables, const uint8_t* in) : t_(tables), base_(in) {
        std::fill(std::begin(t_.hash3_table), std::end(t_.hash3_table), kEmptyPosition);
        std::fill(std::begin(t_.hash4_heads), std::end(t_.hash4_heads), kEmptyPosition);
    }

    // Longest match at p better than `best`; sets *offset when it finds one.
    uint32_t longest_match(const uint8_t* p, uint32_t best, const MatchLimits& limits, uint32_t depth,
                           uint32_t* offset) {
        rebase_if_needed(p);
        if (limits.max_length < 5) return best;
        const int32_t cur = static_cast<int32_t>(p - base_);
        const int32_t cutoff = cur - static_cast<int32_t>(kWindowSize);
        int32_t cand3 = t_.hash3_table[next_hash3_];
        int32_t cand = t_.hash4_heads[next_hash4_];
        insert(cur, cand);
        hash_next(p + 1);

        const uint32_t max_length = limits.max_length;
        const uint32_t nice = limits.nice_length;
        const uint32_t p4 = load_le32(p);
        const uint8_t* best_match = nullptr;
        if (best < 4) {
            if (cand3 <= cutoff) return best;
            if (best < 3 && ((load_le32(base_ + cand3) ^ p4) & 0xFFFFFF) == 0) {
                best = 3;
                best_match = base_ + cand3;
            }
            if (cand <= cutoff) return finish(p, best, best_match, offset);
            // The first candidate of the 4-byte chain that matches 4 bytes becomes the best.
            for (;;) {
                const uint8_t* m = base_ + cand;
                bool found = load_le32(m) == p4;
                if (found) {
                    best = extend_match(m, p, 4, max_length);
                    best_match = m;
                    if (best >= nice) return finish(p, best, best_match, offset);
                }
                if (--depth == 0) return finish(p, best, best_match, offset);
                cand = t_.links[cand & (kWindowSize - 1)];
                if (cand <= cutoff) return finish(p, best, best_match, offset);
                if (found) break;
            }
        } else if (cand <= cutoff || best >= nice) {
            return best;
        }
        // Further candidates must match the 4 bytes ending at offset `best` and the first 4
        // bytes before they are extended.
        for (;;) {
            const uint8_t* m = base_ + cand;
            if (load_le32(m + best - 3) == load_le32(p + best - 3) && load_le32(m) == p4) {
                uint32_t length = extend_match(m, p, 4, max_length);
                if (length > best) {
                    best = length;
                    best_match = m;
                    if (best >= nice) break;
                }
            }
            if (--depth == 0) break;
            cand = t_.links[cand & (kWindowSize - 1)];
            if (cand <= cutoff) break;
        }
        return finish(p, best, best_match, offset);
    }

    // Enters the n positions from p into the tables without searching, unless the end of the
    // input is within reach of them (no later search happens there).
    void skip(const uint8_t* p, uint32_t n, const uint8_t* end) {
        if (static_cast<uint64_t>(n) + 5 > static_cast<uint64_t>(end - p)) return;
        for (; n > 0; --n, ++p) {
            rebase_if_needed(p);
            const int32_t cur = static_cast<int32_t>(p - base_);
            insert(cur, t_.hash4_heads[next_hash4_]);
            hash_next(p + 1);
        }
    }

private:
    void rebase_if_needed(const uint8_t* p) {
        if (p - base_ < static_cast<ptrdiff_t>(kWindowSize)) return;
        rebase_positions(t_.hash3_table, std::size(t_.hash3_table));
        rebase_positions(t_.hash4_heads, std::size(t_.hash4_heads));
        rebase_positions(t_.links, std::size(t_.links));
        base_ += kWindowSize;
    }
    void insert(int32_t cur, int32_t old_head) {
        t_.hash3_table[next_hash3_] = static_cast<int16_t>(cur);
        t_.hash4_heads[next_hash4_] = static_cast<int16_t>(cur);
        t_.links[cur & (kWindowSize - 1)] = static_cast<int16_t>(old_head);
    }
    void hash_next(const uint8_t* p) {
        uint32_t w = load_le32(p);
        next_hash3_ = hash3(w, kHashChain3Bits);
        next_hash4_ = hash4(w, kHashChain4Bits);
    }
    static uint32_t finish(const uint8_t* p, uint32_t best, const uint8_t* best_match, uint32_t* offset) {
        if (best_match != nullptr) *offset = static_cast<uint32_t>(p - best_match);
        return best;
    }

    HashChainFinder& t_;
    const uint8_t* base_;
    // The first position goes into bucket 0 of both tables.
    uint32_t next_hash3_ = 0;
    uint32_t next_hash4_ = 0;
};

// Literal runs and matches of the current block, with their symbol frequencies and the
// block-split observations.
class BlockRecorder {
public:
    explicit BlockRecorder(LevelCompressor* c) : c_(c), sequences_(hash_chain_area(c).sequences) {}

    void start_block() {
        reset_split_stats(c_->split);
        std::memset(c_->litlen_frequencies, 0, sizeof(c_->litlen_frequencies));
        std::memset(c_->offset_frequencies, 0, sizeof(c_->offset_frequencies));
        next_ = sequences_;
        run_ = 0;
    }
    void literal(uint8_t byte) {
        ++run_;
        ++c_->litlen_frequencies[byte];
    }
    void match(uint32_t length, uint32_t offset) {
        uint32_t length_slot = kLengthSlots[length];
        uint32_t offset_slot = c_->offset_slots[offset];
        next_->run_and_length = run_ | (length << kRunBits);
        next_->offset = static_cast<uint16_t>(offset);
        next_->offset_slot = static_cast<uint8_t>(offset_slot);
        next_->length_slot = static_cast<uint8_t>(length_slot);
        ++next_;
        run_ = 0;
        ++c_->litlen_frequencies[257 + length_slot];
        ++c_->offset_frequencies[offset_slot];
    }
    void observe_literal(uint8_t byte) { observe(c_->split, observation_type_of_literal(byte)); }
    void observe_match(uint32_t length) { observe(c_->split, observation_type_of_match(length)); }
    // The block's last sequence carries the final literal run and no match.
    void end_block() {
        next_->run_and_length = run_;
        next_->offset = 0;
        next_->offset_slot = 0;
        next_->length_slot = 0;
    }

private:
    LevelCompressor* c_;
    Sequence* sequences_;
    Sequence* next_ = nullptr;
    uint32_t run_ = 0;
};

// Runs `step` (which consumes input from p and returns the new position) until the block limit
// or the split test ends each block, then writes the block.
template <typename Step>
uint64_t compress_blocks(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out, uint64_t out_capacity,
                         BlockRecorder& recorder, Step step) {
    BitWriter w;
    start_bit_writer(w, out, out_capacity);
    const uint8_t* p = in;
    const uint8_t* const end = in + in_length;
    while (p < end) {
        const uint8_t* const block_start = p;
        const uint8_t* const limit = p + std::min<uint64_t>(static_cast<uint64_t>(end - p), kMaxBlockLength);
        recorder.start_block();
        do {
            p = step(p, end);
        } while (p < limit &&
                 !should_split_block(c->split, static_cast<uint64_t>(p - block_start), static_cast<uint64_t>(end - p)));
        recorder.end_block();
        flush_level_block(c, w, block_start, static_cast<uint32_t>(p - block_start), p == end, false);
    }
    return finish_bit_writer(w);
}

// What greedy and lazy parsing share: the finder, the block recorder and the search limits.
struct ChainParse {
    ChainFinder finder;
    BlockRecorder recorder;
    MatchLimits limits;
    const uint32_t depth;

    ChainParse(LevelCompressor* c, const uint8_t* in)
        : finder(hash_chain_area(c).finder, in), recorder(c), limits(c->nice_length), depth(c->search_depth) {}
};

}  // namespace

uint64_t level_compress_greedy(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                               uint64_t out_capacity) {
    ChainParse chain(c, in);
    return compress_blocks(c, in, in_length, out, out_capacity, chain.recorder,
                           [&chain](const uint8_t* p, const uint8_t* end) {
                               chain.limits.clamp_to(static_cast<uint64_t>(end - p));
                               uint32_t offset = 0;
                               uint32_t length = chain.finder.longest_match(p, 2, chain.limits, chain.depth, &offset);
                               if (length >= kMinMatch) {
                                   chain.recorder.match(length, offset);
                                   chain.recorder.observe_match(length);
                                   chain.finder.skip(p + 1, length - 1, end);
                                   return p + length;
                               }
                               chain.recorder.literal(*p);
                               chain.recorder.observe_literal(*p);
                               return p + 1;
                           });
}

uint64_t level_compress_lazy(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                             uint64_t out_capacity) {
    ChainParse chain(c, in);
    return compress_blocks(
        c, in, in_length, out, out_capacity, chain.recorder, [&chain](const uint8_t* p, const uint8_t* end) {
            chain.limits.clamp_to(static_cast<uint64_t>(end - p));
            uint32_t offset = 0;
            uint32_t length = chain.finder.longest_match(p, 2, chain.limits, chain.depth, &offset);
            ++p;
            if (length < kMinMatch) {
                chain.recorder.literal(p[-1]);
                chain.recorder.observe_literal(p[-1]);
                return p;
            }
            // p is one past the start of the current match.
            for (;;) {
                chain.recorder.observe_match(length);
                if (length >= chain.limits.nice_length) {
                    chain.recorder.match(length, offset);
                    chain.finder.skip(p, length - 1, end);
                    return p + length - 1;
                }
                chain.limits.clamp_to(static_cast<uint64_t>(end - p));
                uint32_t next_offset = offset;
                uint32_t next_length =
                    chain.finder.longest_match(p, length, chain.limits, chain.depth >> 1, &next_offset);
                ++p;
                if (next_length <= length) {
                    chain.recorder.match(length, offset);
                    chain.finder.skip(p, length - 2, end);
                    return p + length - 2;
                }
                // A longer match one byte on: the byte before it becomes a literal.
                chain.recorder.literal(p[-2]);
                length = next_length;
                offset = next_offset;
            }
        });
}

uint64_t level_compress_literals_only(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                                      uint64_t out_capacity) {
    BlockRecorder recorder(c);
    return compress_blocks(c, in, in_length, out, out_capacity, recorder, [&](const uint8_t* p, const uint8_t*) {
        recorder.literal(*p);
        recorder.observe_literal(*p);
        return p + 1;
    });
}

}  // namespace level_lib
