// Internal to the inflate side: the decoding-table entry and the table builder shared by
// zstream_inflate.cpp and zstream_inflate_tables.cpp.
#pragma once

#include <cstdint>

namespace zstream {

// One decoding-table entry. op: 0 literal (val = byte); 16 + n a length or distance base (val) with
// n extra bits; 1..15 a link to a sub-table of op index bits at offset val; 32 end of block;
// 64 invalid code. bits = code bits consumed by this entry.
struct code_entry {
    uint8_t op;
    uint8_t bits;
    uint16_t val;
};

constexpr uint8_t op_literal = 0;
constexpr uint8_t op_base = 16;
constexpr uint8_t op_end_of_block = 32;
constexpr uint8_t op_invalid = 64;

enum class table_kind { codes, lens, dists };

// Largest table spaces: 286 literal/length codes with 9 root bits, 30 distance codes with 6.
constexpr unsigned table_space_lens = 852;
constexpr unsigned table_space_dists = 592;
constexpr unsigned table_space = table_space_lens + table_space_dists;

// Builds the decoding table for `count` code lengths at `lengths` into *next (advancing it), with
// *index_bits root bits (adjusted to the code's shortest/longest length). Returns 0 on success,
// -1 for an over-subscribed or (except a single 1-bit code) incomplete set, 1 when the table
// would not fit the space the kind allows.
int build_inflate_table(table_kind kind, const uint16_t* lengths, unsigned count, code_entry** next,
                        unsigned* index_bits, uint16_t* work);

// The fixed-code tables of RFC 1951, 3.2.6 (9 and 5 root bits).
const code_entry* fixed_length_table();
const code_entry* fixed_distance_table();

}  // namespace zstream
