// Internal to the deflate side of the zlib-interface library: the stream state, the constants of
// RFC 1951 and the functions that the stream interface, the matcher and the block emitter share.
#pragma once

#include <cstdint>

#include "zlib_stream.h"

namespace zstream {

constexpr int min_match = 3;
constexpr int max_match = 258;
constexpr unsigned min_lookahead = max_match + min_match + 1;  // 262

constexpr int length_codes = 29;
constexpr int literals = 256;
constexpr int l_codes = literals + 1 + length_codes;  // 286
constexpr int d_codes = 30;
constexpr int bl_codes = 19;
constexpr int heap_size = 2 * l_codes + 1;  // 573
constexpr int max_bits = 15;
constexpr int max_bl_bits = 7;
constexpr int end_block = 256;

constexpr int status_init = 42;
constexpr int status_busy = 113;
constexpr int status_finish = 666;

// Answers of the block functions.
enum block_state { need_more = 0, block_done = 1, finish_started = 2, finish_done = 3 };

// A tree node: frequency (later the code) and parent (later the code length).
struct tree_node {
    uint16_t fc;
    uint16_t dl;
};

struct static_tree_desc {
    const tree_node* static_tree;  // null for the bit-length tree
    const uint8_t* extra_bits;
    int extra_base;
    int elems;
    int max_length;
};

struct tree_desc {
    tree_node* dyn_tree;
    int max_code;
    const static_tree_desc* stat_desc;
};

struct deflate_stream_state {
    zlib_stream* stream;
    int32_t status;
    uint8_t* pending_buf;        // one allocation: output area, then the symbol buffers
    uint64_t pending_buf_size;   // bytes of the output area
    uint8_t* pending_out;
    uint32_t pending;
    int32_t container;           // 1 zlib, 0 raw, -1 zlib with trailer written
    uint8_t method;
    int32_t last_flush;

    uint32_t w_size, w_bits, w_mask;
    uint8_t* window;
    uint64_t window_size;        // 2 x w_size
    uint16_t* prev;              // chain links
    uint16_t* head;              // hash heads

    uint32_t ins_h;
    uint32_t hash_size, hash_bits, hash_mask, hash_shift;

    int32_t block_start;
    uint32_t match_length, prev_match;
    int32_t match_available;
    uint32_t strstart, match_start, lookahead;
    uint32_t prev_length;
    uint32_t max_chain_length;
    uint32_t max_lazy_match;
    int32_t level, strategy;
    uint32_t good_match;
    int32_t nice_match;

    tree_node dyn_ltree[heap_size];
    tree_node dyn_dtree[2 * d_codes + 1];
    tree_node bl_tree[2 * bl_codes + 1];
    tree_desc l_desc, d_desc, bl_desc;
    uint16_t bl_count[max_bits + 1];
    int32_t heap[2 * l_codes + 1];
    int32_t heap_len, heap_max;
    uint8_t depth[2 * l_codes + 1];

    uint8_t* l_buf;              // literal, or length - 3, per symbol
    uint32_t lit_bufsize;
    uint32_t last_lit;           // symbols in the current block
    uint16_t* d_buf;             // distance per symbol, 0 for a literal
    uint64_t opt_len, static_len;
    uint32_t matches;
    uint32_t insert;
    uint64_t bi_buf;
    int32_t bi_valid;
    uint64_t high_water;
};

using block_function = block_state (*)(deflate_stream_state* s, int flush, uint32_t* cost);

struct level_config {
    uint16_t good_length, max_lazy, nice_length, max_chain;
    block_function func;
};
extern const level_config deflate_level_table[10];

// zstream_match.cpp
block_state compress_greedy(deflate_stream_state* s, int flush, uint32_t* cost);
block_state compress_lazy(deflate_stream_state* s, int flush, uint32_t* cost);
void reset_match_state(deflate_stream_state* s);
void clear_hash(deflate_stream_state* s);

// zstream_emit.cpp
void init_tree_state(deflate_stream_state* s);
void flush_block(deflate_stream_state* s, const uint8_t* buf, uint64_t stored_len, int last, uint32_t* cost);
void emit_stored_block(deflate_stream_state* s, const uint8_t* buf, uint64_t stored_len, int last);
void emit_empty_static_block(deflate_stream_state* s);
void flush_bit_buffer(deflate_stream_state* s);
bool tally_symbol(deflate_stream_state* s, unsigned dist, unsigned lc);
// RFC 1951 lookups: length - 3 -> length code - 257, and distance - 1 -> distance code.
extern const uint8_t* const length_code_lookup;
extern const uint8_t* const dist_code_lookup;
inline unsigned distance_code(unsigned dist) {
    return dist < 256 ? dist_code_lookup[dist] : dist_code_lookup[256 + (dist >> 7)];
}

// zstream_deflate.cpp
void flush_pending(zlib_stream* strm);

// Records one symbol of the current block and counts its codes; true when the list is full.
inline bool tally_literal(deflate_stream_state* s, uint8_t c) {
    s->d_buf[s->last_lit] = 0;
    s->l_buf[s->last_lit++] = c;
    s->dyn_ltree[c].fc++;
    return s->last_lit == s->lit_bufsize - 1;
}
inline bool tally_match(deflate_stream_state* s, unsigned dist, unsigned len_minus_3) {
    s->d_buf[s->last_lit] = static_cast<uint16_t>(dist);
    s->l_buf[s->last_lit++] = static_cast<uint8_t>(len_minus_3);
    s->matches++;
    s->dyn_ltree[length_code_lookup[len_minus_3] + literals + 1].fc++;
    s->dyn_dtree[distance_code(dist - 1)].fc++;
    return s->last_lit == s->lit_bufsize - 1;
}

inline void put_byte(deflate_stream_state* s, uint8_t c) { s->pending_out[s->pending++] = c; }

}  // namespace zstream
