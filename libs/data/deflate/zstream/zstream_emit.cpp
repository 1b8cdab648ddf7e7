// Block output of the zlib-interface deflate: Huffman trees built from the block's symbol
// frequencies, the choice between stored, fixed-code and dynamic-code blocks (RFC 1951, 3.2), the
// 64-bit bit buffer, and the size-only accounting that counts a block's exact bytes instead of
// writing them.
#include <array>
#include <cstring>

#include "deflate_format.h"
#include "zstream_deflate_internal.h"

namespace zstream {
namespace {

// Block types as sent in the two-bit block header.
constexpr int stored_block = 0;
constexpr int static_trees = 1;
constexpr int dyn_trees = 2;
// Code-length symbols 16 to 18: repeat the previous length 3 to 6 times (2 extra bits), a run of 3
// to 10 zeros (3 bits), or a run of 11 to 138 zeros (7 bits).
constexpr int rep_3_6 = 16;
constexpr int repz_3_10 = 17;
constexpr int repz_11_138 = 18;

// Extra bits for length codes 257 to 285. The last code, 285, stands for length 258 alone and has
// none.
constexpr uint8_t extra_lbits[length_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t extra_dbits[d_codes] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Only code-length symbols 16, 17 and 18 carry extra bits: 2, 3 and 7.
constexpr uint8_t extra_blbits[bl_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// Order in which the code-length code lengths are sent.
constexpr const auto& bl_order = deflate_format::code_length_order;
static_assert(bl_order.size() == bl_codes);

// Reverses the low len bits of code, because Huffman codes are sent most-significant bit first
// into an LSB-first bit stream. Example: code 0b110 with len 3 comes out as 0b011.
constexpr unsigned bi_reverse(unsigned code, int len) {
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

// The fixed codes, the length/distance code lookups and the base values, all from RFC 1951.
struct constant_tables {
    // There are 288 fixed literal/length codes. The two beyond l_codes only complete the fixed
    // code and are never sent.
    tree_node static_ltree[l_codes + 2]{};
    tree_node static_dtree[d_codes]{};
    // Distances below 256 index the first half directly. Larger ones index 256 + (distance >> 7),
    // reaching 511 for 32767.
    uint8_t dist_code[512]{};
    uint8_t length_code[256]{};
    int base_length[length_codes]{};
    int base_dist[d_codes]{};
};

constexpr constant_tables make_tables() {
    constant_tables t{};
    int length = 0;
    // Codes 0 to 27 cover lengths 3 to 258. Their ranges (8 x 1, 4 x 2, 4 x 4, 4 x 8, 4 x 16, 4 x
    // 32 entries) fill all 256 entries.
    for (int code = 0; code < length_codes - 1; code++) {
        t.base_length[code] = length;
        for (int n = 0; n < (1 << extra_lbits[code]); n++) t.length_code[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 has its own code (285); it overwrites the last entry of code 284's range.
    t.length_code[length - 1] = static_cast<uint8_t>(length_codes - 1);
    t.base_length[length_codes - 1] = max_match - min_match;
    int dist = 0;
    // Codes 0 to 15 take distances 0 to 255 exactly. Entries 256 and 257 stay 0; distances below
    // 256 never use them.
    for (int code = 0; code < 16; code++) {
        t.base_dist[code] = dist;
        for (int n = 0; n < (1 << extra_dbits[code]); n++) t.dist_code[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;  // from now on, all distances are divided by 128
    // Codes 16 to 29 take 2^(extra - 7) entries each. That is 254 entries in all, filling indices
    // 258 to 511.
    for (int code = 16; code < d_codes; code++) {
        t.base_dist[code] = dist << 7;
        for (int n = 0; n < (1 << (extra_dbits[code] - 7)); n++) t.dist_code[256 + dist++] = static_cast<uint8_t>(code);
    }
    // Fixed lengths: symbols 0 to 143 get 8 bits, 144 to 255 get 9, 256 to 279 get 7, and 280 to
    // 287 get 8.
    uint16_t bl_count[max_bits + 1]{};
    for (int n = 0; n < l_codes + 2; n++) {
        int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        t.static_ltree[n].dl = static_cast<uint16_t>(len);
        bl_count[len]++;
    }
    // Canonical codes: the first code of each length follows the codes of all shorter lengths,
    // doubled.
    unsigned next_code[max_bits + 1]{};
    unsigned code = 0;
    for (int bits = 1; bits <= max_bits; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    for (int n = 0; n < l_codes + 2; n++) {
        int len = t.static_ltree[n].dl;
        t.static_ltree[n].fc = static_cast<uint16_t>(bi_reverse(next_code[len]++, len));
    }
    // Fixed distance codes are the 5-bit value of the code itself.
    for (int n = 0; n < d_codes; n++) {
        t.static_dtree[n].dl = 5;
        t.static_dtree[n].fc = static_cast<uint16_t>(bi_reverse(static_cast<unsigned>(n), 5));
    }
    return t;
}
constexpr constant_tables tables = make_tables();

// Length symbols start at 257, so their extra bits are found at symbol - 257. The bit-length tree
// has no fixed code, and its lengths are capped at 7.
constexpr static_tree_desc static_l_desc = {tables.static_ltree, extra_lbits, literals + 1, l_codes, max_bits};
constexpr static_tree_desc static_d_desc = {tables.static_dtree, extra_dbits, 0, d_codes, max_bits};
constexpr static_tree_desc static_bl_desc = {nullptr, extra_blbits, 0, bl_codes, max_bl_bits};

inline unsigned d_code(unsigned dist) { return distance_code(dist); }

// ---- Bit buffer ----

inline void put_u64(deflate_stream_state* s, uint64_t v) {
    // Stores 64 bits little-endian after the pending bytes; the pending area must have 8 bytes of
    // room.
    uint8_t* p = s->pending_out + s->pending;
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
    s->pending += 8;
}

// Appends value above the bits held. value must have no bits set above length. When 64 or more
// bits are held, 64 go out and the top of value that did not fit stays. Example: with 60 bits held
// and length 7, 64 bits are written and value >> 4 leaves 3 bits held.
inline void send_bits(deflate_stream_state* s, unsigned value, int length) {
    uint64_t v = value;
    s->bi_buf |= v << s->bi_valid;
    s->bi_valid += length;
    if (s->bi_valid >= 64) {
        put_u64(s, s->bi_buf);
        s->bi_valid -= 64;
        s->bi_buf = s->bi_valid ? v >> (length - s->bi_valid) : 0;
    }
}

inline void send_code(deflate_stream_state* s, int c, const tree_node* tree) {
    send_bits(s, tree[c].fc, tree[c].dl);
}

// Writes the held bits out, the last byte padded with zeros, and empties the buffer.
void bi_windup(deflate_stream_state* s) {
    // Can step bi_valid below zero on the last byte; the reset below repairs it.
    while (s->bi_valid > 0) {
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
        s->bi_buf >>= 8;
        s->bi_valid -= 8;
    }
    s->bi_buf = 0;
    s->bi_valid = 0;
}

void init_block(deflate_stream_state* s) {
    for (int n = 0; n < l_codes; n++) s->dyn_ltree[n].fc = 0;
    for (int n = 0; n < d_codes; n++) s->dyn_dtree[n].fc = 0;
    for (int n = 0; n < bl_codes; n++) s->bl_tree[n].fc = 0;
    // Every block ends with end_block, so its count starts at 1.
    s->dyn_ltree[end_block].fc = 1;
    s->opt_len = s->static_len = 0;
    s->last_lit = s->matches = 0;
}

// ---- Huffman trees ----

inline bool smaller(const tree_node* tree, int n, int m, const uint8_t* depth) {
    // Equal frequencies are broken by subtree depth, shallower first, which keeps codes shorter.
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

// A 1-based min-heap whose children of k are 2k and 2k + 1. The element at k sinks until neither
// child is smaller.
void sift_heap_down(deflate_stream_state* s, const tree_node* tree, int k) {
    int v = s->heap[k];
    int j = k << 1;
    while (j <= s->heap_len) {
        if (j < s->heap_len && smaller(tree, s->heap[j + 1], s->heap[j], s->depth)) j++;
        if (smaller(tree, v, s->heap[j], s->depth)) break;
        s->heap[k] = s->heap[j];
        k = j;
        j <<= 1;
    }
    s->heap[k] = v;
}

// Code lengths from the finished tree, limited to the tree's maximum; adds the block's cost with
// these codes (and with the fixed codes) to opt_len and static_len.
void gen_bitlen(deflate_stream_state* s, tree_desc* desc) {
    // build_huffman_tree stores nodes from heap_max upward from the root downward, and dl holds
    // each node's parent. So each parent's length is set before its children read it.
    tree_node* tree = desc->dyn_tree;
    int max_code = desc->max_code;
    const tree_node* stree = desc->stat_desc->static_tree;
    const uint8_t* extra = desc->stat_desc->extra_bits;
    int base = desc->stat_desc->extra_base;
    int max_length = desc->stat_desc->max_length;
    int overflow = 0;
    for (int bits = 0; bits <= max_bits; bits++) s->bl_count[bits] = 0;
    tree[s->heap[s->heap_max]].dl = 0;  // root
    int h;
    for (h = s->heap_max + 1; h < heap_size; h++) {
        int n = s->heap[h];
        int bits = tree[tree[n].dl].dl + 1;
        if (bits > max_length) bits = max_length, overflow++;
        tree[n].dl = static_cast<uint16_t>(bits);
        // Internal nodes, numbered above max_code, get lengths but are neither counted nor costed.
        if (n > max_code) continue;  // not a leaf
        s->bl_count[bits]++;
        int xbits = n >= base ? extra[n - base] : 0;
        uint64_t f = tree[n].fc;
        s->opt_len += f * static_cast<uint64_t>(bits + xbits);
        if (stree) s->static_len += f * static_cast<uint64_t>(stree[n].dl + xbits);
    }
    // While lengths overflow, each pass moves one shorter leaf down a level, freeing room for two
    // codes there, and takes one code off max_length. The overflow count falls by two per pass.
    if (overflow == 0) return;
    do {
        int bits = max_length - 1;
        while (s->bl_count[bits] == 0) bits--;
        s->bl_count[bits]--;
        s->bl_count[bits + 1] += 2;
        s->bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);
    // Hand the lengths out again, longest first, to the leaves in heap order (least frequent first).
    for (int bits = max_length; bits != 0; bits--) {
        int n = s->bl_count[bits];
        while (n != 0) {
            int m = s->heap[--h];
            if (m > max_code) continue;
            if (tree[m].dl != static_cast<unsigned>(bits)) {
                // Keeps opt_len equal to the cost with the adjusted lengths.
                s->opt_len += (static_cast<uint64_t>(bits) - tree[m].dl) * tree[m].fc;
                tree[m].dl = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

// Codes of one length are handed out in symbol order, reversed for sending. Unused symbols, with
// length 0, get none.
void gen_codes(tree_node* tree, int max_code, const uint16_t* bl_count) {
    unsigned next_code[max_bits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= max_bits; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    for (int n = 0; n <= max_code; n++) {
        int len = tree[n].dl;
        if (len == 0) continue;
        tree[n].fc = static_cast<uint16_t>(bi_reverse(next_code[len]++, len));
    }
}

// Used symbols go into the heap, and the two least frequent are merged until one root remains.
// Internal nodes are numbered from elems upward. Children record their parent in dl for
// gen_bitlen.
void build_huffman_tree(deflate_stream_state* s, tree_desc* desc) {
    tree_node* tree = desc->dyn_tree;
    const tree_node* stree = desc->stat_desc->static_tree;
    int elems = desc->stat_desc->elems;
    int max_code = -1;
    s->heap_len = 0;
    s->heap_max = heap_size;
    for (int n = 0; n < elems; n++) {
        if (tree[n].fc != 0) {
            s->heap[++s->heap_len] = max_code = n;
            s->depth[n] = 0;
        } else {
            tree[n].dl = 0;
        }
    }
    // Every tree gets at least two codes: elements 0 and then 1, where not already used.
    for (int candidate = 0; s->heap_len < 2; candidate++) {
        if (tree[candidate].fc != 0) continue;
        int node = candidate;
        s->heap[++s->heap_len] = node;
        if (node > max_code) max_code = node;
        tree[node].fc = 1;
        s->depth[node] = 0;
        s->opt_len--;
        if (stree) s->static_len -= stree[node].dl;
    }
    desc->max_code = max_code;
    for (int n = s->heap_len / 2; n >= 1; n--) sift_heap_down(s, tree, n);
    int node = elems;
    do {
        int n = s->heap[1];
        s->heap[1] = s->heap[s->heap_len--];
        sift_heap_down(s, tree, 1);
        int m = s->heap[1];
        s->heap[--s->heap_max] = n;
        s->heap[--s->heap_max] = m;
        tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
        s->depth[node] = static_cast<uint8_t>((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
        tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);
        s->heap[1] = node++;
        sift_heap_down(s, tree, 1);
    } while (s->heap_len >= 2);
    // The root goes last, at the lowest index of the stored part.
    s->heap[--s->heap_max] = s->heap[1];
    gen_bitlen(s, desc);
    gen_codes(tree, max_code, s->bl_count);
}

// Cuts the code lengths into runs (RFC 1951, 3.2.7) and counts the symbols in the bit-length tree.
void count_tree_runs(deflate_stream_state* s, tree_node* tree, int max_code) {
    // A run of zeros may reach 138 and needs 3 to be coded. A repeat of the previous nonzero
    // length needs 3 and allows 6. A fresh nonzero length allows 7, one sent plainly and six
    // repeated. Example: lengths 5,5,5,5,5 after a different length count one 5 and one symbol 16.
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    // No length equals 0xFFFF, so the last run always ends at max_code.
    tree[max_code + 1].dl = 0xFFFF;  // sentinel that ends every run
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            s->bl_tree[curlen].fc = static_cast<uint16_t>(s->bl_tree[curlen].fc + count);
        } else if (curlen != 0) {
            if (curlen != prevlen) s->bl_tree[curlen].fc++;
            s->bl_tree[rep_3_6].fc++;
        } else if (count <= 10) {
            s->bl_tree[repz_3_10].fc++;
        } else {
            s->bl_tree[repz_11_138].fc++;
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) max_count = 138, min_count = 3;
        else if (curlen == nextlen) max_count = 6, min_count = 3;
        else max_count = 7, min_count = 4;
    }
}

// Sends the runs that count_tree_runs counted, with the bit-length code.
void send_code_length_tree(deflate_stream_state* s, const tree_node* tree, int max_code) {
    // Reads the sentinel that count_tree_runs wrote after max_code, so it must run after that,
    // with the same run rules.
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            do send_code(s, curlen, s->bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send_code(s, curlen, s->bl_tree);
                // The explicit length counts as the run's first item. In the five-fives example,
                // symbol 16 then repeats 4, sent as 1.
                count--;
            }
            send_code(s, rep_3_6, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            send_code(s, repz_3_10, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 3), 3);
        } else {
            send_code(s, repz_11_138, s->bl_tree);
            send_bits(s, static_cast<unsigned>(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) max_count = 138, min_count = 3;
        else if (curlen == nextlen) max_count = 6, min_count = 3;
        else max_count = 7, min_count = 4;
    }
}

// Builds the bit-length tree and returns the index in bl_order of the last code length to send.
int build_bl_tree(deflate_stream_state* s) {
    count_tree_runs(s, s->dyn_ltree, s->l_desc.max_code);
    count_tree_runs(s, s->dyn_dtree, s->d_desc.max_code);
    build_huffman_tree(s, &s->bl_desc);
    int max_blindex;
    // Trailing unused code-length codes in send order are dropped, but at least four are always
    // sent.
    for (max_blindex = bl_codes - 1; max_blindex >= 3; max_blindex--)
        if (s->bl_tree[bl_order[max_blindex]].dl != 0) break;
    // Adds 3 bits per code-length length sent and the 5 + 5 + 4 bits of HLIT, HDIST and HCLEN.
    s->opt_len += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
    return max_blindex;
}

// Distance 0 marks a literal. Otherwise l_buf holds length - 3 and d_buf the distance. Example:
// length 10 and distance 100 send symbol 264, then distance code 13 with 5 extra bits of value 3.
void emit_block_symbols(deflate_stream_state* s, const tree_node* ltree, const tree_node* dtree) {
    for (uint32_t i = 0; i < s->last_lit; i++) {
        unsigned dist = s->d_buf[i];
        unsigned lc = s->l_buf[i];
        if (dist == 0) {
            send_code(s, static_cast<int>(lc), ltree);
            continue;
        }
        unsigned code = tables.length_code[lc];
        send_code(s, static_cast<int>(code + literals + 1), ltree);
        int extra = extra_lbits[code];
        if (extra) send_bits(s, lc - static_cast<unsigned>(tables.base_length[code]), extra);
        dist--;
        code = d_code(dist);
        send_code(s, static_cast<int>(code), dtree);
        extra = extra_dbits[code];
        if (extra) send_bits(s, dist - static_cast<unsigned>(tables.base_dist[code]), extra);
    }
    send_code(s, end_block, ltree);
}

// The block's size in bits with the fixed codes, from its frequencies (used where no trees are
// built, at level 0).
uint64_t fixed_code_bits(const deflate_stream_state* s) {
    // Includes end_block, which init_block counted, but not the 3 header bits; flush_block adds
    // those.
    uint64_t bits = 0;
    for (int n = 0; n < l_codes; n++) {
        int xbits = n > literals ? extra_lbits[n - literals - 1] : 0;
        bits += static_cast<uint64_t>(s->dyn_ltree[n].fc) * (tables.static_ltree[n].dl + xbits);
    }
    for (int n = 0; n < d_codes; n++)
        bits += static_cast<uint64_t>(s->dyn_dtree[n].fc) * (tables.static_dtree[n].dl + extra_dbits[n]);
    return bits;
}

}  // namespace

const uint8_t* const length_code_lookup = tables.length_code;
const uint8_t* const dist_code_lookup = tables.dist_code;

void init_tree_state(deflate_stream_state* s) {
    s->l_desc = {s->dyn_ltree, 0, &static_l_desc};
    s->d_desc = {s->dyn_dtree, 0, &static_d_desc};
    s->bl_desc = {s->bl_tree, 0, &static_bl_desc};
    s->bi_buf = 0;
    s->bi_valid = 0;
    init_block(s);
}

bool tally_symbol(deflate_stream_state* s, unsigned dist, unsigned lc) {
    return dist == 0 ? tally_literal(s, static_cast<uint8_t>(lc)) : tally_match(s, dist, lc);
}

// Leaves 0 to 7 bits in the buffer.
void flush_bit_buffer(deflate_stream_state* s) {
    while (s->bi_valid >= 16) {
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
        put_byte(s, static_cast<uint8_t>(s->bi_buf >> 8));
        s->bi_buf >>= 16;
        s->bi_valid -= 16;
    }
    if (s->bi_valid >= 8) {
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
        s->bi_buf >>= 8;
        s->bi_valid -= 8;
    }
}

// LEN and NLEN hold the low 16 bits of stored_len and its complement. A null buf with length 0
// writes the empty byte-aligned marker block.
void emit_stored_block(deflate_stream_state* s, const uint8_t* buf, uint64_t stored_len, int last) {
    send_bits(s, static_cast<unsigned>((stored_block << 1) + last), 3);
    bi_windup(s);
    put_byte(s, static_cast<uint8_t>(stored_len));
    put_byte(s, static_cast<uint8_t>(stored_len >> 8));
    put_byte(s, static_cast<uint8_t>(~stored_len));
    put_byte(s, static_cast<uint8_t>(~stored_len >> 8));
    if (stored_len) std::memcpy(s->pending_out + s->pending, buf, stored_len);
    s->pending += static_cast<uint32_t>(stored_len);
}

// An empty fixed-code block, not marked last: a 3-bit header and the 7-bit end code.
void emit_empty_static_block(deflate_stream_state* s) {
    send_bits(s, static_trees << 1, 3);
    send_code(s, end_block, tables.static_ltree);
    flush_bit_buffer(s);
}

// At levels above 0 the trees are built, and both costs, with the 3 header bits, are rounded up to
// bytes, keeping the smaller. Level 0 builds no trees: stored wins whenever buf is given, and
// otherwise the fixed codes are used.
void flush_block(deflate_stream_state* s, const uint8_t* buf, uint64_t stored_len, int last, uint32_t* cost) {
    uint64_t opt_lenb, static_lenb;
    int max_blindex = 0;
    if (s->level > 0) {
        build_huffman_tree(s, &s->l_desc);
        build_huffman_tree(s, &s->d_desc);
        max_blindex = build_bl_tree(s);
        opt_lenb = (s->opt_len + 3 + 7) >> 3;
        static_lenb = (s->static_len + 3 + 7) >> 3;
        if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
    } else {
        opt_lenb = static_lenb = stored_len + 5;
        // No trees at level 0: a block that cannot be stored goes out with the fixed codes, and
        // its size comes from its frequencies so that sizing equals writing.
        if (buf == nullptr) s->static_len = fixed_code_bits(s);
    }

    int type;
    // Stored is chosen when its 4 length bytes plus the data are no larger, and only if the raw
    // bytes are supplied. Example: 100 bytes against 110 coded gives 104 <= 110, so the block is
    // stored.
    if (stored_len + 4 <= opt_lenb && buf != nullptr) type = stored_block;
    else if (static_lenb == opt_lenb) type = static_trees;
    else type = dyn_trees;

    if (cost == nullptr) {
        if (type == stored_block) {
            emit_stored_block(s, buf, stored_len, last);
        } else if (type == static_trees) {
            send_bits(s, static_cast<unsigned>((static_trees << 1) + last), 3);
            emit_block_symbols(s, tables.static_ltree, tables.static_dtree);
        } else {
            send_bits(s, static_cast<unsigned>((dyn_trees << 1) + last), 3);
            // HLIT, HDIST and HCLEN are sent as counts minus 257, 1 and 4.
            int lcodes = s->l_desc.max_code + 1, dcodes = s->d_desc.max_code + 1, blcodes = max_blindex + 1;
            send_bits(s, static_cast<unsigned>(lcodes - 257), 5);
            send_bits(s, static_cast<unsigned>(dcodes - 1), 5);
            send_bits(s, static_cast<unsigned>(blcodes - 4), 4);
            for (int rank = 0; rank < blcodes; rank++) send_bits(s, s->bl_tree[bl_order[rank]].dl, 3);
            send_code_length_tree(s, s->dyn_ltree, lcodes - 1);
            send_code_length_tree(s, s->dyn_dtree, dcodes - 1);
            emit_block_symbols(s, s->dyn_ltree, s->dyn_dtree);
        }
        init_block(s);
        // The last block is padded to a whole byte.
        if (last) bi_windup(s);
        return;
    }

    // Sizing: count the bytes the block would produce; only 0 to 7 bits stay in the bit count.
    uint64_t bytes = 0;
    if (type == stored_block) {
        // A stored block aligns to a byte after its header. Example: 5 held bits plus 3 header
        // bits round to 1 byte, then 4 length bytes and the data.
        bytes = (static_cast<uint64_t>(s->bi_valid) + 3 + 7) / 8 + 4 + stored_len;
        s->bi_valid = 0;
    } else {
        // Whole bytes are counted and the leftover 0 to 7 bits are carried in bi_valid, as writing
        // would leave them. Example: 2 held bits + 3 + 1000 makes 1005 bits, which is 125 bytes
        // with 5 bits carried.
        uint64_t bits = static_cast<uint64_t>(s->bi_valid) + 3 + (type == static_trees ? s->static_len : s->opt_len);
        bytes = bits / 8;
        s->bi_valid = static_cast<int32_t>(bits % 8);
    }
    s->bi_buf = 0;
    init_block(s);
    // The last block's partial byte is counted as a padded byte.
    if (last && s->bi_valid > 0) {
        bytes++;
        s->bi_valid = 0;
    }
    *cost += static_cast<uint32_t>(bytes);
}

}  // namespace zstream
