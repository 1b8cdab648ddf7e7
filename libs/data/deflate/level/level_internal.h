// Internal records of the level-based DEFLATE library: the compressor object with its two
// strategy-area layouts, the RFC 1951 length and offset tables, the bit writer and the
// declarations shared by the strategy files (level_match.cpp, level_near_optimal.cpp) and the
// block back end (level_block.cpp). Nothing here is visible to the library's callers.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "level_deflate.h"

namespace level_lib {

constexpr uint32_t kLitLenSymbols = 288;
constexpr uint32_t kOffsetSymbols = 32;
constexpr uint32_t kPrecodeSymbols = 19;
constexpr uint32_t kEndOfBlock = 256;
constexpr uint32_t kMaxLitLenCodewordLength = 14;
constexpr uint32_t kMaxOffsetCodewordLength = 15;
constexpr uint32_t kMaxPrecodeCodewordLength = 7;

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kWindowSize = 32768;
// Relative positions are signed 16-bit; this value means "no position".
constexpr int16_t kEmptyPosition = -32768;

// Blocks hold at most this many bytes, plus the tail of their last match.
constexpr uint32_t kMaxBlockLength = 300000;
constexpr uint32_t kMaxSequences = kMaxBlockLength / 3 + 1;
// Match cache of the near-optimal parser: the block ends once this many entries are used; the
// slack holds one position's matches plus the skipped positions of a long match.
constexpr uint32_t kCacheLength = 1500000;
constexpr uint32_t kCacheSlack = 513;
constexpr uint32_t kOptimumNodes = kMaxBlockLength + kMaxMatch;

// Block-split observations and the conditions under which the split test is made.
constexpr uint32_t kObservationTypes = 10;
constexpr uint32_t kMinNewObservations = 512;
constexpr uint32_t kMinSplitDistance = 10000;

// RFC 1951, 3.2.5: extra bits of the 29 length codes (257-285) and the 30 distance codes.
constexpr std::array<uint8_t, 29> kLengthExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kOffsetExtraBits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Bases derived from the extra bits; the last length code stands alone for 258.
constexpr std::array<uint16_t, 29> make_length_bases() {
    std::array<uint16_t, 29> bases{};
    uint32_t base = 3;
    for (size_t s = 0; s < 28; ++s) {
        bases[s] = static_cast<uint16_t>(base);
        base += 1u << kLengthExtraBits[s];
    }
    bases[28] = 258;
    return bases;
}
constexpr std::array<uint16_t, 30> make_offset_bases() {
    std::array<uint16_t, 30> bases{};
    uint32_t base = 1;
    for (size_t s = 0; s < 30; ++s) {
        bases[s] = static_cast<uint16_t>(base);
        base += 1u << kOffsetExtraBits[s];
    }
    return bases;
}
constexpr std::array<uint16_t, 29> kLengthBases = make_length_bases();
constexpr std::array<uint16_t, 30> kOffsetBases = make_offset_bases();

// Length slot (0-28) of every match length 0-258 (entries below 3 are unused).
constexpr std::array<uint8_t, kMaxMatch + 1> make_length_slots() {
    std::array<uint8_t, kMaxMatch + 1> slots{};
    for (uint32_t s = 0; s < 28; ++s)
        for (uint32_t len = kLengthBases[s]; len < kLengthBases[s] + (1u << kLengthExtraBits[s]); ++len)
            slots[len] = static_cast<uint8_t>(s);
    slots[258] = 28;
    return slots;
}
constexpr std::array<uint8_t, kMaxMatch + 1> kLengthSlots = make_length_slots();

// ---- Unaligned little-endian loads and stores (through memcpy: no alignment assumptions) ----

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Length of the common prefix of a and b, known to be at least `length`, at most `max_length`.
// Compares 8 bytes at a time while 8 bytes remain below max_length, then byte by byte, so it
// never reads at or beyond b + max_length (the caller keeps that within the input).
inline uint32_t extend_match(const uint8_t* a, const uint8_t* b, uint32_t length, uint32_t max_length) {
    while (length + 8 <= max_length) {
        uint64_t diff = load_le64(a + length) ^ load_le64(b + length);
        if (diff != 0) return length + (static_cast<uint32_t>(std::countr_zero(diff)) >> 3);
        length += 8;
    }
    while (length < max_length && a[length] == b[length]) ++length;
    return length;
}

// Multiplicative hashes of the 3 or 4 bytes starting with the little-endian word w.
constexpr uint32_t kHashMultiplier = 0x1E35A7BD;
inline uint32_t hash3(uint32_t w, uint32_t bits) { return ((w & 0xFFFFFF) * kHashMultiplier) >> (32 - bits); }
inline uint32_t hash4(uint32_t w, uint32_t bits) { return (w * kHashMultiplier) >> (32 - bits); }

// Subtracts one window from every relative position, saturating at kEmptyPosition, so that
// positions leaving the window become empty. `count` is a multiple of 64.
void rebase_positions(int16_t* table, size_t count);

// Longest allowed match and nice length: both drop to the bytes remaining near the end of the
// input and never grow again.
struct MatchLimits {
    uint32_t max_length;
    uint32_t nice_length;

    explicit MatchLimits(uint32_t nice) : max_length(kMaxMatch), nice_length(std::min(nice, kMaxMatch)) {}
    void clamp_to(uint64_t remaining) {
        if (remaining < max_length) {
            max_length = static_cast<uint32_t>(remaining);
            nice_length = std::min(nice_length, max_length);
        }
    }
};

// ---- Records of the compressor ----

struct Codes {
    uint32_t litlen_codewords[kLitLenSymbols];
    uint32_t offset_codewords[kOffsetSymbols];
    uint8_t litlen_lengths[kLitLenSymbols];
    uint8_t offset_lengths[kOffsetSymbols];
};

struct SplitStats {
    uint32_t new_observations[kObservationTypes];
    uint32_t observations[kObservationTypes];
    uint32_t new_count;
    uint32_t total_count;
};

struct PrecodeData {
    uint32_t frequencies[kPrecodeSymbols];
    uint8_t lengths[kPrecodeSymbols];
    uint32_t codewords[kPrecodeSymbols];
    uint32_t items[kLitLenSymbols + kOffsetSymbols];  // symbol | extra-bit value << 5
    uint32_t litlen_codes_sent;
    uint32_t offset_codes_sent;
    uint32_t precode_lengths_sent;
    uint32_t item_count;
};

// One literal run followed by one match; a match length of 0 marks the block's last sequence.
struct Sequence {
    uint32_t run_and_length;  // literal run in the low 23 bits, match length in the high 9
    uint16_t offset;
    uint8_t offset_slot;
    uint8_t length_slot;
};
constexpr uint32_t kRunBits = 23;
constexpr uint32_t kRunMask = (1u << kRunBits) - 1;

struct HashChainFinder {
    int16_t hash3_table[1 << 15];
    int16_t hash4_heads[1 << 16];
    int16_t links[kWindowSize];
};
constexpr uint32_t kHashChain3Bits = 15;
constexpr uint32_t kHashChain4Bits = 16;

// Layout of the strategy area for greedy, lazy and literal-only.
struct HashChainArea {
    HashChainFinder finder;
    Sequence sequences[kMaxSequences];
};

struct BinaryTreeFinder {
    int16_t hash3_buckets[1 << 16][2];  // newest first
    int16_t hash4_roots[1 << 16];
    int16_t children[kWindowSize][2];  // lesser, greater
};
constexpr uint32_t kTreeHashBits = 16;

// Match cache entry: a match (length, offset) or, after a position's matches, its header
// (number of matches, literal byte).
struct CacheEntry {
    uint16_t length;
    uint16_t offset;
};

// Cost to the end of the block and the chosen item: offset << 9 | length for a match,
// literal << 9 | 1 for a literal.
struct OptimumNode {
    uint32_t cost;
    uint32_t item;
};

// Costs in eighths of a bit.
struct CostModel {
    uint32_t literal[256];
    uint32_t length[kMaxMatch + 1];
    uint32_t offset_slot[30];
};

// Layout of the strategy area for the near-optimal levels.
struct NearOptimalArea {
    BinaryTreeFinder finder;
    CacheEntry cache[kCacheLength + kCacheSlack];
    OptimumNode nodes[kOptimumNodes];
    CostModel costs;
};

using LevelStrategy = uint64_t (*)(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                                   uint64_t out_capacity);

// The compressor: parameters, per-block codes and statistics; the strategy area follows the
// record in the same allocation (see strategy_area_offset).
struct LevelCompressor {
    LevelStrategy strategy;
    uint32_t litlen_frequencies[kLitLenSymbols];
    uint32_t offset_frequencies[kOffsetSymbols];
    Codes dynamic_codes;
    Codes static_codes;
    SplitStats split;
    uint8_t offset_slots[kWindowSize + 1];
    uint32_t nice_length;
    uint32_t search_depth;
    int32_t level;
    PrecodeData precode;
    uint32_t passes;
};

constexpr size_t kStrategyAreaOffset = (sizeof(LevelCompressor) + 15) & ~size_t{15};

inline HashChainArea& hash_chain_area(LevelCompressor* c) {
    return *reinterpret_cast<HashChainArea*>(reinterpret_cast<uint8_t*>(c) + kStrategyAreaOffset);
}
inline NearOptimalArea& near_optimal_area(LevelCompressor* c) {
    return *reinterpret_cast<NearOptimalArea*>(reinterpret_cast<uint8_t*>(c) + kStrategyAreaOffset);
}

// ---- Bit writer (RFC 1951 bit order: least significant bit first) ----
//
// The last 8 bytes of the output are slack for the 8-byte stores; reaching the end mark means
// overflow, after which stores land in the slack and are discarded.
struct BitWriter {
    uint64_t bits;
    uint32_t count;  // 0 to 7 between flushes
    uint8_t* start;
    uint8_t* position;
    uint8_t* end_mark;
};

inline void start_bit_writer(BitWriter& w, uint8_t* out, uint64_t capacity) {
    w.bits = 0;
    w.count = 0;
    w.start = out;
    w.position = out;
    w.end_mark = out + capacity - 8;
}
// Adds n bits above the held ones; at most 56 new bits between flushes.
inline void add_bits(BitWriter& w, uint32_t value, uint32_t n) {
    w.bits |= static_cast<uint64_t>(value) << w.count;
    w.count += n;
}
inline void flush_bits(BitWriter& w) {
    store_le64(w.position, w.bits);
    uint32_t bytes = w.count >> 3;
    size_t room = static_cast<size_t>(w.end_mark - w.position);
    w.position += bytes < room ? bytes : room;
    w.bits >>= bytes * 8;  // bytes <= 7 as count <= 63
    w.count &= 7;
}
// The byte count of the finished stream, or 0 when it overflowed.
uint64_t finish_bit_writer(BitWriter& w);

// ---- Block back end (level_block.cpp) ----

inline uint32_t observation_type_of_literal(uint8_t c) { return ((c >> 5) & 6) | (c & 1); }
inline uint32_t observation_type_of_match(uint32_t length) { return length < 9 ? 8 : 9; }
inline void observe(SplitStats& s, uint32_t type) {
    ++s.new_observations[type];
    ++s.new_count;
}
void reset_split_stats(SplitStats& s);
bool block_split_check(SplitStats& s, uint32_t block_length);

// The split test every strategy makes after a step (position = bytes of input consumed).
inline bool should_split_block(SplitStats& s, uint64_t block_length, uint64_t remaining) {
    return s.new_count >= kMinNewObservations && block_length >= kMinSplitDistance && remaining >= kMinSplitDistance &&
           block_split_check(s, static_cast<uint32_t>(block_length));
}

uint32_t sort_symbols_by_count(uint32_t n, const uint32_t* frequencies, uint8_t* lengths, uint32_t* entries);
void level_heap_sift_down(uint32_t* entries, uint32_t heap_length, uint32_t index);
void build_level_huffman_code(uint32_t n, uint32_t max_length, const uint32_t* frequencies, uint8_t* lengths,
                              uint32_t* codewords);

void write_block_header_bits(BitWriter& w, bool final, uint32_t type);
void write_level_stored_block(BitWriter& w, const uint8_t* data, uint32_t length, bool final);
// Writes one block of `length` bytes at `data` as the cheapest of stored, fixed and dynamic.
// Symbols come from the sequence list, or with `item_list` from the optimum nodes.
void flush_level_block(LevelCompressor* c, BitWriter& w, const uint8_t* data, uint32_t length, bool final,
                       bool item_list);

// ---- Strategies (level_match.cpp, level_near_optimal.cpp) ----

uint64_t level_compress_greedy(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                               uint64_t out_capacity);
uint64_t level_compress_lazy(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                             uint64_t out_capacity);
uint64_t level_compress_literals_only(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                                      uint64_t out_capacity);
uint64_t level_compress_near_optimal(LevelCompressor* c, const uint8_t* in, uint64_t in_length, uint8_t* out,
                                     uint64_t out_capacity);

}  // namespace level_lib
