// Block writing of the optimal-parse engine: RFC 1951 symbol tables, canonical codes, the two
// count smoothers, the code-length tree encoder with its switch search, block size estimates and
// write_block, which writes a store as one fixed or dynamic block into a bit buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "optimal_lz77.h"

namespace tavik_optimal {

constexpr int kNumLitLen = 288;
constexpr int kNumDist = 32;

// RFC 1951, 3.2.5: length symbols, extra bits and extra values for lengths 0-258 (0-2 unused).
struct LengthTables {
    std::array<uint16_t, 259> code{};
    std::array<uint8_t, 259> extra_bits{};
    std::array<uint16_t, 259> extra_value{};
};
const LengthTables& length_tables();
inline int length_code(unsigned len) { return length_tables().code[len]; }
inline int length_extra_bits(unsigned len) { return length_tables().extra_bits[len]; }
inline int length_extra_value(unsigned len) { return length_tables().extra_value[len]; }

inline int floor_log2(uint32_t v) { return 31 - __builtin_clz(v); }
inline int distance_code(unsigned d) {
    if (d <= 4) return int(d) - 1;
    int l = floor_log2(d - 1);
    return 2 * l + int(((d - 1) >> (l - 1)) & 1);
}
inline int distance_extra_bits(unsigned d) { return d <= 4 ? 0 : floor_log2(d - 1) - 1; }
inline int distance_extra_value(unsigned d) {
    if (d <= 4) return 0;
    int l = floor_log2(d - 1);
    return int((d - 1 - (1u << l)) & ((1u << (l - 1)) - 1));
}
// Extra bits of length symbol 257-285 and distance code 0-29.
inline int length_symbol_extra_bits(int sym) {
    return (sym >= 265 && sym <= 284) ? (sym - 261) / 4 : 0;
}
inline int distance_code_extra_bits(int code) { return code >= 4 ? code / 2 - 1 : 0; }

// A growing output buffer from the C allocator with a bit position: `*bp` bits of the last
// byte are used (0 = the next bit starts a new byte). Bits go least significant first.
struct BitSink {
    uint8_t* bp;
    uint8_t** out;
    size_t* outsize;
    uint64_t bit_position() const { return uint64_t(*outsize) * 8 + *bp - (*bp != 0) * 8; }
};
// Grows the buffer so that `bits` more bits plus 8 bytes of slack fit, zero beyond the current
// end. Returns false when the allocation fails (the buffer is then unchanged).
bool reserve_bits(BitSink& sink, uint64_t bits);
// ORs `nbits` (<= 25) bits of `value` in at bit position `pos` (space reserved beforehand).
void or_bits(uint8_t* out, uint64_t pos, uint32_t value, int nbits);
// Sets *outsize and *bp from the bit position after a write.
void set_bit_position(BitSink& sink, uint64_t pos);

void assign_canonical_codes(const uint32_t* lengths, size_t n, unsigned maxbits, uint32_t* codes);
void smooth_counts_stride(int n, uint64_t* counts);
void smooth_counts_for_rle(int n, uint64_t* counts);
uint64_t symbol_bits_from_counts(const uint64_t* ll_counts, const uint64_t* d_counts, const uint32_t* ll_lengths,
                                 const uint32_t* d_lengths);
uint64_t dynamic_code_lengths(uint32_t* ll_lengths, uint32_t* d_lengths, const uint64_t* ll_counts,
                              const uint64_t* d_counts);
void ensure_two_distance_codes(uint32_t* d_lengths);

// Code-length tree switches: bit 0 allows code 16, bit 1 code 17, bit 2 code 18, bit 3 writes a
// repeat of exactly 8 as 4 + 4, bit 4 a repeat of exactly 7 as 4 + 3. Returns the header size in
// bits (HLIT through the run-length coded lengths) and writes it when `sink` is given.
uint64_t write_code_length_tree(const uint32_t* ll_lengths, const uint32_t* d_lengths, int switches,
                                BitSink* sink);
// Smallest header size over the combinations of `mode` (0, 1 or 2) and the winning combination.
// Applies ensure_two_distance_codes to d_lengths first.
uint64_t best_tree_encoding(const uint32_t* ll_lengths, uint32_t* d_lengths, int mode, int* combination);

// Bits of store entries [start, end) written as a block of `type` 1 (fixed) or 2 (dynamic).
double estimate_block_bits(const LzStore& store, size_t start, size_t end, int type, uint8_t tree_search_mode);

// What write_block decides before it writes: the code lengths, the tree switches, the store to
// write (the given one, or a copy whose short matches became literals) and the size predictions.
// It depends only on the store and the input, so worker threads can make it ahead of the writer.
struct BlockPlan {
    struct Lengths {
        uint32_t ll[kNumLitLen];
        uint32_t d[kNumDist];
    };
    int type = 1;
    Lengths lengths;
    int switches = 7;
    bool use_expanded = false;
    LzStore expanded;
    uint64_t prediction = 0;   // bits after the length-variant search (or the only prediction)
    uint64_t reserve_for = 0;  // bits predicted before the length-variant search
    uint64_t exact = 0;        // bits the block will take
};
void plan_block(int type, const LzStore& store, size_t bytelen, uint8_t tree_search_mode, const uint8_t* input,
                size_t start, uint32_t literal_rounds, uint8_t length_variants, BlockPlan* plan);
// Writes a planned block; `store` is the one the plan was made from. Returns false when the output
// could not grow.
bool emit_block(const BlockPlan& plan, const LzStore& store, bool final, size_t bytelen, BitSink& sink,
                uint32_t literal_rounds);

// Writes `store` (plain form) as one block of `type` 1 or 2 covering `bytelen` input bytes that
// begin at input[start]: plan_block then emit_block. Dynamic blocks may first turn short matches
// into literals (`literal_rounds`) and compare several length sets (`length_variants`). Returns
// false when the output could not grow.
bool write_block(int type, bool final, const LzStore& store, size_t bytelen, BitSink& sink,
                 uint8_t tree_search_mode, const uint8_t* input, size_t start, uint32_t literal_rounds,
                 uint8_t length_variants);

}  // namespace tavik_optimal
