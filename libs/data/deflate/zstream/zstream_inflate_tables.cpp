// Decoding tables for inflate: a root table indexed by the next `root` bits of input (least
// significant bit first, as RFC 1951 packs Huffman codes) whose entries either decode a symbol or
// link to a sub-table for the codes that are longer than the root.
#include <array>

#include "zstream_inflate_internal.h"

namespace zstream {
namespace {

// RFC 1951, 3.2.5: length codes 257..285 and distance codes 0..29, derived from their extra bits.
struct base_tables {
    uint16_t length_base[29];
    uint8_t length_extra[29];
    uint16_t distance_base[30];
    uint8_t distance_extra[30];
};

constexpr base_tables make_base_tables() {
    base_tables t{};
    uint32_t base = 3;
    for (int i = 0; i < 28; i++) {
        t.length_extra[i] = static_cast<uint8_t>(i < 8 ? 0 : (i - 4) / 4);
        t.length_base[i] = static_cast<uint16_t>(base);
        base += 1u << t.length_extra[i];
    }
    t.length_extra[28] = 0;  // code 285 is 258 itself, not the next step of the series
    t.length_base[28] = 258;
    base = 1;
    for (int i = 0; i < 30; i++) {
        t.distance_extra[i] = static_cast<uint8_t>(i < 4 ? 0 : i / 2 - 1);
        t.distance_base[i] = static_cast<uint16_t>(base);
        base += 1u << t.distance_extra[i];
    }
    return t;
}
constexpr base_tables bases = make_base_tables();

code_entry symbol_entry(table_kind kind, unsigned symbol, unsigned bits) {
    code_entry e{op_invalid, static_cast<uint8_t>(bits), 0};
    switch (kind) {
    case table_kind::codes: e = {op_literal, e.bits, static_cast<uint16_t>(symbol)}; break;
    case table_kind::lens:
        if (symbol < 256) {
            e = {op_literal, e.bits, static_cast<uint16_t>(symbol)};
        } else if (symbol == 256) {
            e = {op_end_of_block, e.bits, 0};
        } else if (symbol < 286) {
            e = {static_cast<uint8_t>(op_base + bases.length_extra[symbol - 257]), e.bits,
                 bases.length_base[symbol - 257]};
        }
        break;
    case table_kind::dists:
        if (symbol < 30)
            e = {static_cast<uint8_t>(op_base + bases.distance_extra[symbol]), e.bits, bases.distance_base[symbol]};
        break;
    }
    return e;
}

unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned r = 0;
    for (unsigned i = 0; i < length; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

}  // namespace

int build_inflate_table(table_kind kind, const uint16_t* lengths, unsigned count, code_entry** next,
                        unsigned* index_bits, uint16_t* work) {
    unsigned cnt[16] = {};
    for (unsigned s = 0; s < count; s++) cnt[lengths[s]]++;
    unsigned max = 15;
    while (max >= 1 && cnt[max] == 0) max--;
    code_entry* table = *next;
    if (max == 0) {
        // No codes at all (e.g. a block with literals only has no distance codes): any code read
        // through this table is invalid.
        table[0] = {op_invalid, 1, 0};
        table[1] = {op_invalid, 1, 0};
        *next += 2;
        *index_bits = 1;
        return 0;
    }
    unsigned min = 1;
    while (min < max && cnt[min] == 0) min++;
    unsigned root = *index_bits;
    if (root > max) root = max;
    if (root < min) root = min;

    int left = 1;
    for (unsigned len = 1; len <= 15; len++) {
        left <<= 1;
        left -= static_cast<int>(cnt[len]);
        if (left < 0) return -1;  // over-subscribed
    }
    // Incomplete: allowed only for a single 1-bit literal/length or distance code.
    if (left > 0 && (kind == table_kind::codes || max != 1)) return -1;

    // Symbols sorted by code length, then by value: canonical order (RFC 1951, 3.2.2).
    const unsigned codes = count - cnt[0];
    unsigned offs[16];
    offs[1] = 0;
    for (unsigned len = 1; len < 15; len++) offs[len + 1] = offs[len] + cnt[len];
    for (unsigned s = 0; s < count; s++)
        if (lengths[s] != 0) work[offs[lengths[s]]++] = static_cast<uint16_t>(s);

    const unsigned limit = kind == table_kind::lens    ? table_space_lens
                           : kind == table_kind::dists ? table_space_dists
                                                       : (1u << 7);
    unsigned used = 1u << root;
    if (used > limit) return 1;
    for (unsigned i = 0; i < used; i++) table[i] = {op_invalid, static_cast<uint8_t>(root), 0};

    unsigned remaining[16];
    for (unsigned len = 0; len < 16; len++) remaining[len] = cnt[len];
    unsigned code = 0, len = min;
    unsigned root_mask = (1u << root) - 1;
    unsigned current_prefix = ~0u;
    code_entry* sub = nullptr;
    unsigned sub_bits = 0;
    for (unsigned i = 0; i < codes; i++) {
        unsigned sym = work[i];
        unsigned l = lengths[sym];
        if (l != len) {  // next length: the canonical code shifts left
            code <<= (l - len);
            len = l;
        }
        unsigned rev = reverse_bits(code, len);
        code++;
        remaining[len]--;
        if (len <= root) {
            code_entry e = symbol_entry(kind, sym, len);
            for (unsigned k = rev; k <= root_mask; k += 1u << len) table[k] = e;
            continue;
        }
        unsigned prefix = rev & root_mask;
        if (prefix != current_prefix) {
            // A new sub-table: just big enough for the codes that share this root prefix.
            unsigned curr = len - root;
            int room = 1 << curr;
            while (curr + root < max) {
                room -= static_cast<int>(remaining[curr + root] + (curr + root == len ? 1 : 0));
                if (room <= 0) break;
                curr++;
                room <<= 1;
            }
            if (used + (1u << curr) > limit) return 1;
            sub = table + used;
            sub_bits = curr;
            for (unsigned k = 0; k < (1u << curr); k++) sub[k] = {op_invalid, static_cast<uint8_t>(curr), 0};
            table[prefix] = {static_cast<uint8_t>(curr), static_cast<uint8_t>(root), static_cast<uint16_t>(used)};
            used += 1u << curr;
            current_prefix = prefix;
        }
        code_entry e = symbol_entry(kind, sym, len - root);
        for (unsigned k = rev >> root; k < (1u << sub_bits); k += 1u << (len - root)) sub[k] = e;
    }
    *next += used;
    *index_bits = root;
    return 0;
}

namespace {

struct fixed_tables {
    code_entry lens[512];
    code_entry dists[32];
    fixed_tables() {
        uint16_t lengths[288];
        uint16_t work[288];
        for (unsigned s = 0; s < 288; s++) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        code_entry* next = lens;
        unsigned bits = 9;
        build_inflate_table(table_kind::lens, lengths, 288, &next, &bits, work);
        for (unsigned s = 0; s < 32; s++) lengths[s] = 5;
        next = dists;
        bits = 5;
        build_inflate_table(table_kind::dists, lengths, 32, &next, &bits, work);
    }
};

const fixed_tables& fixed() {
    static const fixed_tables tables;  // built once, thread-safe, constant afterwards
    return tables;
}

}  // namespace

const code_entry* fixed_length_table() { return fixed().lens; }
const code_entry* fixed_distance_table() { return fixed().dists; }

}  // namespace zstream
