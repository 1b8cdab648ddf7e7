// Block writing of the optimal-parse engine: canonical Huffman codes (RFC 1951, 3.2.2), the count
// smoothers that make code lengths cheaper to transmit, the run-length coded code-length tree
// (RFC 1951, 3.2.7) with its switch search, block size estimates and write_block.
#include "optimal_blocks.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "deflate_format.h"
#include "optimal_packagemerge.h"

namespace tavik_optimal {

// Writes DEFLATE blocks from an LZ store of literal and length/distance items. plan_block turns
// symbol counts into Huffman code lengths (smoothed counts fed to package-merge), may swap short
// matches for literals and retry shorter length limits, picks the cheapest switch combination for
// the code-length tree, and records predicted and exact sizes. emit_block then grows the output,
// writes the 3-bit header, the tree and every item by OR-ing bits into zeroed bytes. write_block
// calls the two in that order. or_bits copies 32-bit words with memcpy, so the bit order is only
// right on a little-endian host.
static_assert(std::endian::native == std::endian::little, "bit output assumes a little-endian host");

namespace {

// Builds per-length tables of symbol, extra-bit count and extra value for lengths 3-258. Example:
// slot 8 has base 11 and 1 extra bit, so lengths 11 and 12 map to symbol 265 with extra values 0
// and 1.
constexpr LengthTables make_length_tables() {
    // RFC 1951, 3.2.5: base lengths and extra bits of length symbols 257-285.
    constexpr uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    LengthTables t{};
    for (int s = 0; s < 29; s++) {
        // Slot 27 would reach 258 with its 5 extra bits, so it stops at 257 and leaves 258 to slot
        // 28.
        int last = s == 28 ? 258 : (s == 27 ? 257 : base[s] + (1 << extra[s]) - 1);
        for (int len = base[s]; len <= last; len++) {
            t.code[len] = uint16_t(257 + s);
            t.extra_bits[len] = extra[s];
            t.extra_value[len] = uint16_t(len - base[s]);
        }
    }
    // Length 258 has its own symbol 285 without extra bits; 257 is the top of symbol 284.
    t.code[258] = 285;
    t.extra_bits[258] = 0;
    t.extra_value[258] = 0;
    return t;
}
constexpr LengthTables kLengthTables = make_length_tables();

// DEFLATE packs Huffman codes most significant bit first into an LSB-first stream, so a reversed
// code can be OR-ed in as one value. Example: code 110 of length 3 becomes 011.
uint32_t reverse_bits(uint32_t code, unsigned len) {
    uint32_t r = 0;
    for (unsigned i = 0; i < len; i++) r |= ((code >> i) & 1) << (len - 1 - i);
    return r;
}

// Marks counts that belong to runs worth keeping for RLE: 5+ equal zeros or 7+ equal counts.
void mark_runs(int n, const uint64_t* counts, uint8_t* marks) {
    std::fill(marks, marks + n, uint8_t(0));
    int i = 0;
    while (i < n) {
        int j = i;
        while (j < n && counts[j] == counts[i]) j++;
        // Example: five zero counts in a row are marked, while six equal nonzero counts are not.
        int run = j - i;
        if ((counts[i] == 0 && run >= 5) || run >= 7) std::fill(marks + i, marks + j, uint8_t(1));
        i = j;
    }
}

// Trims trailing zero counts; returns 0 when every count is zero.
int used_length(int n, const uint64_t* counts) {
    while (n > 0 && counts[n - 1] == 0) n--;
    return n;
}

// Sets k counts to the rounded average of their sum s; a nonzero sum never rounds down to 0, so a
// used symbol keeps a codeword. Example: s = 10, k = 4 gives (10 + 2) / 4 = 3.
void set_stride(uint64_t* counts, int first, int k, int64_t s) {
    int64_t v = (s + k / 2) / k;
    if (v == 0 && s != 0) v = 1;
    for (int j = first; j < first + k; j++) counts[j] = uint64_t(v);
}

// The fixed code lengths of RFC 1951, 3.2.6; every distance code gets 5 bits.
void fixed_lengths(uint32_t* ll, uint32_t* d) {
    for (int i = 0; i < 144; i++) ll[i] = 8;
    for (int i = 144; i < 256; i++) ll[i] = 9;
    for (int i = 256; i < 280; i++) ll[i] = 7;
    for (int i = 280; i < 288; i++) ll[i] = 8;
    for (int i = 0; i < kNumDist; i++) d[i] = 5;
}

// Combination 9 of the narrow search also writes a repeat of exactly 7 as 4 + 3.
int switches_of(int combination, int mode) { return (mode == 1 && combination == 9) ? 25 : combination; }

}  // namespace

// Returns the table built at compile time.
const LengthTables& length_tables() { return kLengthTables; }

// ---- Bit output -------------------------------------------------------------------------------

bool reserve_bits(BitSink& sink, uint64_t bits) {
    // Grows *sink.out to cover the requested bits beyond the current bit position, plus 9 spare
    // bytes so or_bits can always load and store a whole 32-bit word. On failure realloc leaves
    // the old buffer, which the sink still holds.
    uint64_t end = sink.bit_position() + bits;
    size_t need = size_t(end >> 3) + 9;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(*sink.out, need));
    if (!grown) return false;
    *sink.out = grown;
    // or_bits only ORs, so every byte past the written size must start out zero.
    std::memset(grown + *sink.outsize, 0, need - *sink.outsize);
    return true;
}

// Requires the target bits to be zero and value to fit in nbits. value << (pos & 7) must stay
// within 32 bits, which caps nbits at 25 since the shift is at most 7.
void or_bits(uint8_t* out, uint64_t pos, uint32_t value, int nbits) {
    if (nbits == 0) return;
    uint32_t word;
    std::memcpy(&word, out + (pos >> 3), 4);
    word |= value << (pos & 7);
    std::memcpy(out + (pos >> 3), &word, 4);
}

// outsize counts a partly filled last byte; bp is the bit offset inside it. Example: pos 19 gives
// outsize 3 and bp 3; pos 16 gives outsize 2 and bp 0.
void set_bit_position(BitSink& sink, uint64_t pos) {
    *sink.outsize = size_t((pos + 7) >> 3);
    *sink.bp = uint8_t(pos & 7);
}

// ---- Codes and smoothing ----------------------------------------------------------------------

void assign_canonical_codes(const uint32_t* lengths, size_t n, unsigned maxbits, uint32_t* codes) {
    // count is indexed by length and next[b] holds the first code of length b; next has 17 slots
    // because the loop writes next[maxbits + 1].
    uint32_t count[16] = {};
    uint32_t next[17] = {};
    TAVIK_OPTIMAL_CHECK(maxbits <= 15, "maxbits <= 15");
    for (size_t i = 0; i < n; i++) {
        TAVIK_OPTIMAL_CHECK(lengths[i] <= maxbits, "lengths[i] <= maxbits");
        count[lengths[i]]++;
    }
    // Unused symbols (length 0) must not take code space.
    count[0] = 0;
    // Example: lengths {2, 1, 3, 3} give count1 = 1, count2 = 1, count3 = 2, so next[2] = 2 and
    // next[3] = 6; the codes are 10, 0, 110 and 111.
    for (unsigned b = 1; b <= maxbits; b++) next[b + 1] = (next[b] + count[b]) * 2;
    for (size_t i = 0; i < n; i++) codes[i] = lengths[i] ? next[lengths[i]]++ : 0;
}

// Flattens stretches of counts that stay within 4 of a reference level, so their code lengths come
// out equal and form runs for the code-length tree. Marked runs stay as they are. Example: 10, 11,
// 12, 10, 30 has the first four within 4 of their mean 10.75 (rounded to 10), so the 30 ends the
// stretch and the counts become 11, 11, 11, 11, 30.
void smooth_counts_for_rle(int n, uint64_t* counts) {
    n = used_length(n, counts);
    if (n == 0) return;
    uint8_t marks[kNumLitLen];
    mark_runs(n, counts, marks);
    auto c = [&](int i) { return int64_t(counts[i]); };
    int k = 0;
    int64_t s = 0, limit = c(0);
    for (int i = 0; i <= n; i++) {
        // i == n closes the last stretch; a marked count or a jump of 4 or more ends the current
        // one.
        if (i == n || marks[i] || std::llabs(c(i) - limit) >= 4) {
            if (k >= 4) set_stride(counts, i - k, k, s);
            k = 0;
            s = 0;
            // A new reference level is the rounded average of the next four counts, or the count
            // itself near the end.
            if (i < n - 3) {
                limit = (c(i) + c(i + 1) + c(i + 2) + c(i + 3) + 2) / 4;
            } else {
                limit = i < n ? c(i) : 0;
            }
            if (i < n) {
                k = 1;
                s = c(i);
            }
        } else {
            k++;
            s += c(i);
        }
    }
}

// Like smooth_counts_for_rle, but in fixed point (counts times 256) with a tolerance of 1239/256
// of a count. A stretch also ends just after a marked count. From the fourth member on, the
// reference follows the stretch's running average, plus 120 when exactly four are in. Counts past
// n read as 0.
void smooth_counts_stride(int n, uint64_t* counts) {
    n = used_length(n, counts);
    if (n == 0) return;
    uint8_t marks[kNumLitLen];
    mark_runs(n, counts, marks);
    auto c = [&](int i) { return i < n ? int64_t(counts[i]) : 0; };
    // Start level of a new stretch: 256 times the mean of the next three counts plus 420, or 256
    // times the single count near the end.
    auto start_limit = [&](int i) { return i < n - 2 ? 256 * (c(i) + c(i + 1) + c(i + 2)) / 3 + 420 : 256 * c(i); };
    int k = 0;
    int64_t s = 0;
    int64_t limit = 256 * (c(0) + c(1) + c(2)) / 3 + 420;
    for (int i = 0; i <= n; i++) {
        bool ends = i == n || marks[i] || (i > 0 && marks[i - 1]) || std::llabs(256 * c(i) - limit) > 1239;
        if (ends) {
            if (k >= 4) set_stride(counts, i - k, k, s);
            if (i < n) {
                k = 1;
                s = c(i);
                limit = start_limit(i);
            }
        } else {
            k++;
            s += c(i);
            if (k > 3) {
                limit = (256 * s + k / 2) / k;
                if (k == 4) limit += 120;
            }
        }
    }
}

// Data bits only: codeword length plus extra bits per symbol. Literals and the end symbol (0-256)
// carry no extra bits, hence i > 256; only 286 length/literal and 30 distance symbols count.
uint64_t symbol_bits_from_counts(const uint64_t* ll_counts, const uint64_t* d_counts, const uint32_t* ll_lengths,
                                 const uint32_t* d_lengths) {
    uint64_t bits = 0;
    for (int i = 0; i < 286; i++) bits += ll_counts[i] * (ll_lengths[i] + (i > 256 ? length_symbol_extra_bits(i) : 0));
    for (int i = 0; i < 30; i++) bits += d_counts[i] * (d_lengths[i] + distance_code_extra_bits(i));
    return bits;
}

// Smoothing runs on copies and only shapes the lengths; the returned size uses the real counts, so
// it is the exact data size (no header or tree) under those lengths.
uint64_t dynamic_code_lengths(uint32_t* ll_lengths, uint32_t* d_lengths, const uint64_t* ll_counts,
                              const uint64_t* d_counts) {
    uint64_t ll[kNumLitLen], d[kNumDist];
    std::copy(ll_counts, ll_counts + kNumLitLen, ll);
    std::copy(d_counts, d_counts + kNumDist, d);
    smooth_counts_stride(kNumDist, d);
    smooth_counts_stride(kNumLitLen, ll);
    package_merge_lengths(ll, kNumLitLen, 15, ll_lengths);
    package_merge_lengths(d, kNumDist, 15, d_lengths);
    return symbol_bits_from_counts(ll_counts, d_counts, ll_lengths, d_lengths);
}

// Makes at least two distance codes have a length: codes 0 and 1 when none is used, otherwise
// whichever of 0 and 1 is free when only one is. It writes into d_lengths, so callers of
// best_tree_encoding see the change.
void ensure_two_distance_codes(uint32_t* d_lengths) {
    int used = 0, which = 0;
    for (int i = 0; i < 30; i++) {
        if (d_lengths[i]) {
            used++;
            which = i;
        }
    }
    if (used == 0) {
        d_lengths[0] = d_lengths[1] = 1;
    } else if (used == 1) {
        d_lengths[which == 0 ? 1 : 0] = 1;
    }
}

// ---- Code-length tree -------------------------------------------------------------------------

uint64_t write_code_length_tree(const uint32_t* ll_lengths, const uint32_t* d_lengths, int switches,
                                BitSink* sink) {
    // Bit 1 allows symbol 16 (repeat previous 3-6 times), 2 allows 17 (3-10 zeros), 4 allows 18
    // (11-138 zeros). Bit 8 writes a repeat of exactly 8 as 4 + 4, and bit 16 writes a repeat of
    // exactly 7 as 4 + 3.
    const bool use16 = switches & 1, use17 = switches & 2, use18 = switches & 4;
    const bool split8 = switches & 8, split7 = switches & 16;

    // HLIT counts length/literal codes past 257 after trimming trailing zeros; at most 29, which
    // gives 286 codes.
    int hlit = 29;
    while (hlit > 0 && ll_lengths[257 + hlit - 1] == 0) hlit--;
    // hdist is the last used distance index and HDIST is that count minus one; at least one
    // distance length is always written.
    int hdist = 29;
    while (hdist > 0 && d_lengths[hdist] == 0) hdist--;
    uint32_t seq[316];
    int total = 0;
    // Both length lists go into one sequence, since RFC 1951 lets repeat runs cross from the
    // literal lengths into the distance lengths.
    for (int i = 0; i < 257 + hlit; i++) seq[total++] = ll_lengths[i];
    for (int i = 0; i <= hdist; i++) seq[total++] = d_lengths[i];

    // Symbols with their extra values, in output order.
    uint8_t syms[316];
    uint8_t extras[316];
    int nsym = 0;
    auto emit = [&](int sym, int extra) {
        syms[nsym] = uint8_t(sym);
        extras[nsym] = uint8_t(extra);
        nsym++;
    };
    for (int i = 0; i < total;) {
        uint32_t v = seq[i];
        int run = 1;
        // Runs are measured only when some repeat symbol could apply to this value; otherwise each
        // length is sent alone.
        if (use16 || (v == 0 && (use17 || use18))) {
            while (i + run < total && seq[i + run] == v) run++;
        }
        int left = run;
        // Zero runs use 18 first for 11-138, then 17 for 3-10; the remainder of 1-2 zeros falls
        // through to plain symbols. Example: 12 zeros become one 18 with extra value 1.
        if (v == 0 && left >= 3) {
            if (use18) {
                while (left >= 11) {
                    int c = std::min(left, 138);
                    emit(18, c - 11);
                    left -= c;
                }
            }
            if (use17) {
                while (left >= 3) {
                    int c = std::min(left, 10);
                    emit(17, c - 3);
                    left -= c;
                }
            }
        }
        // The value is sent once, then 16s repeat it. Example: nine 5s with split8 become 5,
        // 16(+1), 16(+1); without it, 5, 16(+3), 5, 5.
        if (use16 && left >= 4) {
            emit(int(v), 0);
            left--;
            while (left >= 3) {
                if (left == 8 && split8) {
                    emit(16, 1);
                    emit(16, 1);
                    left = 0;
                } else if (left == 7 && split7) {
                    emit(16, 1);
                    emit(16, 0);
                    left = 0;
                } else {
                    int c = std::min(left, 6);
                    emit(16, c - 3);
                    left -= c;
                }
            }
        }
        for (; left > 0; left--) emit(int(v), 0);
        i += run;
    }

    uint64_t counts[19] = {};
    for (int i = 0; i < nsym; i++) counts[syms[i]]++;
    uint32_t cl_lengths[19];
    // Code-length codes are limited to 7 bits by the format.
    package_merge_lengths(counts, 19, 7, cl_lengths);
    // HCLEN trims trailing unused symbols in the permuted order of RFC 1951; hclen + 4 lengths are
    // sent.
    int hclen = 15;
    while (hclen > 0 && counts[deflate_format::code_length_order[hclen + 3]] == 0) hclen--;

    // 14 header bits (5 + 5 + 4), 3 bits per code-length length, then codewords and the 2, 3 and 7
    // extra bits of symbols 16, 17 and 18; the 3-bit block header is not included.
    uint64_t size = 14 + 3 * uint64_t(hclen + 4);
    for (int s = 0; s < 19; s++) size += counts[s] * cl_lengths[s];
    size += counts[16] * 2 + counts[17] * 3 + counts[18] * 7;
    // With no sink only the size is computed, which is how the switch search prices combinations.
    if (!sink) return size;

    uint32_t cl_codes[19];
    assign_canonical_codes(cl_lengths, 19, 7, cl_codes);
    uint8_t* out = *sink->out;
    uint64_t pos = sink->bit_position();
    or_bits(out, pos, uint32_t(hlit), 5);
    or_bits(out, pos + 5, uint32_t(hdist), 5);
    or_bits(out, pos + 10, uint32_t(hclen), 4);
    pos += 14;
    for (int i = 0; i < hclen + 4; i++, pos += 3)
        or_bits(out, pos, cl_lengths[deflate_format::code_length_order[i]], 3);
    for (int i = 0; i < nsym; i++) {
        int sym = syms[i];
        // Codewords are sent one bit at a time, most significant first, so no reversal is needed
        // here; extra values go LSB first through or_bits.
        for (int b = int(cl_lengths[sym]) - 1; b >= 0; b--) or_bits(out, pos++, (cl_codes[sym] >> b) & 1, 1);
        int xbits = sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0;
        or_bits(out, pos, extras[i], xbits);
        pos += xbits;
    }
    set_bit_position(*sink, pos);
    return size;
}

// Prices the tree for each combination of the chosen mode and returns the smallest size; ties keep
// the earlier combination. Mode 0 tries only 7, mode 1 nine combinations, any other mode 0-6 plus
// all odd values up to 31. In mode 1, combination 9 is priced as 25, but 9 is what is reported.
uint64_t best_tree_encoding(const uint32_t* ll_lengths, uint32_t* d_lengths, int mode, int* combination) {
    ensure_two_distance_codes(d_lengths);
    static constexpr int kMode1[] = {0, 1, 2, 3, 4, 5, 6, 7, 9};
    int list[32];
    int count = 0;
    if (mode == 0) {
        list[count++] = 7;
    } else if (mode == 1) {
        for (int c : kMode1) list[count++] = c;
    } else {
        for (int c = 0; c < 32; c++) {
            if (c <= 6 || (c & 1)) list[count++] = c;
        }
    }
    uint64_t best = UINT64_MAX;
    int winner = list[0];
    for (int i = 0; i < count; i++) {
        uint64_t size = write_code_length_tree(ll_lengths, d_lengths, switches_of(list[i], mode), nullptr);
        if (size < best) {
            best = size;
            winner = list[i];
        }
    }
    if (combination) *combination = winner;
    return best;
}

// ---- Estimates --------------------------------------------------------------------------------

namespace {

// Starts at 10 bits (3 header bits plus the 7-bit end code) and 8 bits per item; literals from 144
// on cost 9. A match costs 7 or 8 bits of length symbol plus 5 of distance code, so 4 or 5 above
// the base. Packed items hold the symbol in the low 9 bits and the distance code plus one. In
// plain items length 115 is the first to use symbol 280.
uint64_t fixed_block_bits(const LzStore& store, size_t start, size_t end) {
    uint64_t bits = 10 + 8 * uint64_t(end - start);
    for (size_t i = start; i < end; i++) {
        unsigned v = store.litlens[i];
        unsigned d = store.dists[i];
        if (d == 0) {
            bits += v >= 144;
            continue;
        }
        if (store.packed) {
            int sym = int(v & 511);
            bits += (sym < 280 ? 4 : 5) + length_symbol_extra_bits(sym) + distance_code_extra_bits(int(d) - 1);
        } else {
            bits += (v < 115 ? 4 : 5) + length_extra_bits(v) + distance_extra_bits(d);
        }
    }
    return bits;
}

}  // namespace

// Dynamic estimate: data bits, tree bits and the 3 header bits. Any type other than 1 is priced as
// dynamic.
double estimate_block_bits(const LzStore& store, size_t start, size_t end, int type, uint8_t tree_search_mode) {
    if (type == 1) return double(fixed_block_bits(store, start, end));
    uint64_t ll_counts[kNumLitLen], d_counts[kNumDist];
    uint32_t ll_lengths[kNumLitLen], d_lengths[kNumDist];
    store_histogram(store, start, end, ll_counts, d_counts);
    uint64_t data = dynamic_code_lengths(ll_lengths, d_lengths, ll_counts, d_counts);
    uint64_t tree = best_tree_encoding(ll_lengths, d_lengths, tree_search_mode, nullptr);
    return double(data + tree + 3);
}

// ---- Block writer -----------------------------------------------------------------------------

namespace {

// Replaces every match of length 3-7 whose bytes cost less as literals under the current lengths.
// Returns false when nothing was replaced (then `out` is untouched).
bool matches_to_literals(const LzStore& store, const uint8_t* bytes, const uint32_t* ll_lengths,
                         const uint32_t* d_lengths, size_t bytelen, LzStore* out) {
    // Nothing is copied until the first replacement; then the items before it are copied and every
    // later item is appended. Capacity bytelen is enough because no item covers less than one
    // byte.
    std::vector<uint16_t> litlens, dists;
    bool replaced = false;
    size_t pos = 0;
    size_t n = store.size();
    for (size_t i = 0; i < n; i++) {
        unsigned v = store.litlens[i];
        unsigned d = store.dists[i];
        if (d != 0 && v >= 3 && v <= 7) {
            // Example: length code 9 bits, 0 length extra bits, 2 distance extra bits and a 6-bit
            // distance code make 17; three literals of 5 bits make 15, so the match becomes
            // literals.
            uint32_t price = ll_lengths[length_code(v)] + length_extra_bits(v) + distance_extra_bits(d) +
                             d_lengths[distance_code(d)];
            uint32_t sum = 0;
            bool codable = true;
            for (unsigned j = 0; j < v; j++) {
                uint32_t l = ll_lengths[bytes[pos + j]];
                // A byte with no literal codeword cannot be sent as a literal, so the match stays.
                if (l == 0) codable = false;
                sum += l;
            }
            if (codable && sum < price) {
                if (!replaced) {
                    litlens.reserve(bytelen);
                    dists.reserve(bytelen);
                    litlens.assign(store.litlens.begin(), store.litlens.begin() + ptrdiff_t(i));
                    dists.assign(store.dists.begin(), store.dists.begin() + ptrdiff_t(i));
                    replaced = true;
                }
                for (unsigned j = 0; j < v; j++) {
                    litlens.push_back(bytes[pos + j]);
                    dists.push_back(0);
                }
                pos += v;
                continue;
            }
        }
        if (replaced) {
            litlens.push_back(uint16_t(v));
            dists.push_back(uint16_t(d));
        }
        // pos tracks the byte offset in the block so later matches read the right bytes.
        pos += d == 0 ? 1 : v;
    }
    if (!replaced) return false;
    out->litlens.swap(litlens);
    out->dists.swap(dists);
    out->packed = 0;
    return true;
}

// Lengths from (possibly smoothed) counts with `maxbits`, and the total block bits they give with
// the real counts and the widest tree search.
uint64_t variant_total(const uint64_t* ll_smoothed, const uint64_t* d_smoothed, const uint64_t* ll_counts,
                       const uint64_t* d_counts, int maxbits, BlockPlan::Lengths* out, int* combination) {
    package_merge_lengths(ll_smoothed, kNumLitLen, maxbits, out->ll);
    package_merge_lengths(d_smoothed, kNumDist, maxbits, out->d);
    uint64_t data = symbol_bits_from_counts(ll_counts, d_counts, out->ll, out->d);
    return data + best_tree_encoding(out->ll, out->d, 2, combination);
}

}  // namespace

// Needs a plain (unpacked) store. Rounds alternate: even rounds swap costly short matches for
// literals in `expanded`, odd rounds recount and rebuild lengths for the new store. The loop stops
// early once no match is swapped.
void plan_block(int type, const LzStore& store, size_t bytelen, uint8_t tree_search_mode, const uint8_t* input,
                size_t start, uint32_t literal_rounds, uint8_t length_variants, BlockPlan* plan) {
    TAVIK_OPTIMAL_CHECK(!store.packed, "plain store");
    const uint8_t* bytes = input + start;
    const LzStore* cur = &store;
    LzStore& expanded = plan->expanded;
    init_lz_store(&expanded);
    uint64_t ll_counts[kNumLitLen], d_counts[kNumDist];
    BlockPlan::Lengths& len = plan->lengths;
    uint64_t prediction = 0;
    uint64_t reserve_for = 0;  // the prediction before the length-variant search
    int combination = 7;

    if (type == 1) {
        fixed_lengths(len.ll, len.d);
        prediction = fixed_block_bits(store, 0, store.size());
    } else {
        store_histogram(*cur, 0, cur->size(), ll_counts, d_counts);
        uint64_t data = dynamic_code_lengths(len.ll, len.d, ll_counts, d_counts);
        prediction = data + best_tree_encoding(len.ll, len.d, tree_search_mode, &combination) + 3;
        for (uint32_t r = 0; r < literal_rounds; r++) {
            // Prediction carries the tree bits exactly once. An odd round leaves them out unless
            // at most two rounds remain or variants follow, and an early stop at a later even
            // round then adds them. Example: 6 rounds stopping at r = 2 add the tree left out at r
            // = 1.
            if ((r & 1) == 0) {
                if (!matches_to_literals(*cur, bytes, len.ll, len.d, bytelen, &expanded)) {
                    if (r != 0 && r + 1 != literal_rounds) {
                        prediction += best_tree_encoding(len.ll, len.d, tree_search_mode, &combination);
                    }
                    break;
                }
                cur = &expanded;
            } else {
                store_histogram(*cur, 0, cur->size(), ll_counts, d_counts);
                prediction = dynamic_code_lengths(len.ll, len.d, ll_counts, d_counts) + 3;
                if (literal_rounds - r <= 2 || length_variants) {
                    prediction += best_tree_encoding(len.ll, len.d, tree_search_mode, &combination);
                }
            }
        }
        reserve_for = prediction;
        if (length_variants) {
            // Three count versions are tried with a 15-bit limit (stride-smoothed, RLE-smoothed,
            // raw); the best is then tried at limits 14 down to 9. Data cost always uses the real
            // counts and tree cost the widest search.
            store_histogram(*cur, 0, cur->size(), ll_counts, d_counts);
            uint64_t ll_a[kNumLitLen], d_a[kNumDist], ll_b[kNumLitLen], d_b[kNumDist];
            std::copy(ll_counts, ll_counts + kNumLitLen, ll_a);
            std::copy(d_counts, d_counts + kNumDist, d_a);
            std::copy(ll_counts, ll_counts + kNumLitLen, ll_b);
            std::copy(d_counts, d_counts + kNumDist, d_b);
            smooth_counts_stride(kNumLitLen, ll_a);
            smooth_counts_stride(kNumDist, d_a);
            smooth_counts_for_rle(kNumLitLen, ll_b);
            smooth_counts_for_rle(kNumDist, d_b);
            const uint64_t* versions[3][2] = {{ll_a, d_a}, {ll_b, d_b}, {ll_counts, d_counts}};
            BlockPlan::Lengths best_len, trial;
            int best_comb = 0, comb = 0;
            int winner = 0;
            uint64_t best = variant_total(ll_a, d_a, ll_counts, d_counts, 15, &best_len, &best_comb);
            for (int v = 1; v < 3; v++) {
                uint64_t total = variant_total(versions[v][0], versions[v][1], ll_counts, d_counts, 15, &trial, &comb);
                if (total < best) {
                    best = total;
                    best_len = trial;
                    best_comb = comb;
                    winner = v;
                }
            }
            for (int maxbits = 14; maxbits >= 9; maxbits--) {
                uint64_t total = variant_total(versions[winner][0], versions[winner][1], ll_counts, d_counts, maxbits,
                                               &trial, &comb);
                // The limit search stops at the first growth; a tie keeps the earlier lengths.
                if (total > best) break;
                if (total < best) {
                    best = total;
                    best_len = trial;
                    best_comb = comb;
                }
            }
            len = best_len;
            combination = best_comb;
            prediction = 3 + symbol_bits_from_counts(ll_counts, d_counts, len.ll, len.d) +
                         best_tree_encoding(len.ll, len.d, 2, &combination);
        }
    }

    int switches = 7;
    uint64_t tree_bits = 0;
    if (type == 2) {
        ensure_two_distance_codes(len.d);
        switches = combination;
        // Mode 1 priced combination 9 with the 4 + 3 split, so that bit is added back to write the
        // same tree.
        if (!length_variants && tree_search_mode == 1 && combination == 9) switches |= 16;
        tree_bits = write_code_length_tree(len.ll, len.d, switches, nullptr);
    }
    // Exact size: 3 header bits, the tree and the data of the store that will be written.
    store_histogram(*cur, 0, cur->size(), ll_counts, d_counts);
    plan->type = type;
    plan->use_expanded = cur == &expanded;
    // `expanded` is kept only when it will be written.
    if (!plan->use_expanded) free_lz_store(&expanded);
    plan->switches = switches;
    plan->prediction = prediction;
    plan->reserve_for = reserve_for;
    plan->exact = 3 + tree_bits + symbol_bits_from_counts(ll_counts, d_counts, len.ll, len.d);
}

// Writes a block planned by plan_block. Returns false only when the output cannot be grown; it
// needs the same store and literal_rounds given to plan_block.
bool emit_block(const BlockPlan& plan, const LzStore& store, bool final, size_t bytelen, BitSink& sink,
                uint32_t literal_rounds) {
    const int type = plan.type;
    const BlockPlan::Lengths& len = plan.lengths;
    const LzStore* cur = plan.use_expanded ? &plan.expanded : &store;
    // Reserve for the larger of the predictions made before and after the length-variant search,
    // and at least the exact size of what follows.
    if (!reserve_bits(sink, std::max({plan.reserve_for, plan.prediction, plan.exact}))) return false;

    uint64_t begin = sink.bit_position();
    // First the final flag, then the 2-bit block type, LSB first.
    or_bits(*sink.out, begin, uint32_t(final) | uint32_t(type) << 1, 3);
    set_bit_position(sink, begin + 3);
    if (type == 2) write_code_length_tree(len.ll, len.d, plan.switches, &sink);

    uint32_t ll_codes[kNumLitLen], d_codes[kNumDist];
    assign_canonical_codes(len.ll, kNumLitLen, 15, ll_codes);
    assign_canonical_codes(len.d, kNumDist, 15, d_codes);
    for (int i = 0; i < kNumLitLen; i++) ll_codes[i] = reverse_bits(ll_codes[i], len.ll[i]);
    for (int i = 0; i < kNumDist; i++) d_codes[i] = reverse_bits(d_codes[i], len.d[i]);
    // Each length's reversed codeword and extra value are joined into one field so a length costs
    // one or_bits call. Example: length 11 is symbol 265 with 1 extra bit of value 0.
    uint32_t len_field[259] = {};
    uint8_t len_bits[259] = {};
    for (int l = kMinMatch; l <= kMaxMatch; l++) {
        int sym = length_code(unsigned(l));
        if (len.ll[sym] == 0) continue;
        len_field[l] = ll_codes[sym] | uint32_t(length_extra_value(unsigned(l))) << len.ll[sym];
        len_bits[l] = uint8_t(len.ll[sym] + length_extra_bits(unsigned(l)));
        TAVIK_OPTIMAL_CHECK(len_bits[l] <= 25, "len_lengths[i] <= 25");
    }

    uint8_t* out = *sink.out;
    uint64_t pos = sink.bit_position();
    size_t testlength = 0;
    size_t n = cur->size();
    const uint16_t* litlens = cur->litlens.data();
    const uint16_t* dists = cur->dists.data();
    for (size_t i = 0; i < n; i++) {
        unsigned litlen = litlens[i];
        unsigned dist = dists[i];
        if (dist == 0) {
            TAVIK_OPTIMAL_CHECK(litlen < 256, "litlen < 256");
            TAVIK_OPTIMAL_CHECK(len.ll[litlen] > 0, "ll_lengths[litlen] > 0");
            or_bits(out, pos, ll_codes[litlen], int(len.ll[litlen]));
            pos += len.ll[litlen];
            testlength++;
            continue;
        }
        TAVIK_OPTIMAL_CHECK(litlen >= 3 && litlen <= kMaxMatch, "litlen >= 3 && litlen <= OPTIMAL_MAX_MATCH");
        TAVIK_OPTIMAL_CHECK(len_bits[litlen] > 0, "ll_lengths[lls] > 0");
        int ds = distance_code(dist);
        TAVIK_OPTIMAL_CHECK(len.d[ds], "d_lengths[ds]");
        or_bits(out, pos, len_field[litlen], len_bits[litlen]);
        pos += len_bits[litlen];
        or_bits(out, pos, d_codes[ds], int(len.d[ds]));
        pos += len.d[ds];
        int dx = distance_extra_bits(dist);
        or_bits(out, pos, uint32_t(distance_extra_value(dist)), dx);
        pos += unsigned(dx);
        testlength += litlen;
    }
    // The items must cover exactly the block's bytes.
    TAVIK_OPTIMAL_CHECK(testlength == bytelen, "testlength == expected_data_size");
    // Symbol 256 ends the block.
    or_bits(out, pos, ll_codes[256], int(len.ll[256]));
    pos += len.ll[256];
    set_bit_position(sink, pos);
    TAVIK_OPTIMAL_CHECK(pos - begin == plan.exact, "written bits equal the computed block size");
    // With an even round count the last round rebuilt lengths for the final store, so the
    // prediction must then be exact as well.
    if ((literal_rounds & 1) == 0) {
        TAVIK_OPTIMAL_CHECK(pos - begin == plan.prediction, "outpred == *outsize * 8 + *bp - (*bp != 0) * 8");
    }
    return true;
}

// Plans the block, then emits it into the sink.
bool write_block(int type, bool final, const LzStore& store, size_t bytelen, BitSink& sink,
                 uint8_t tree_search_mode, const uint8_t* input, size_t start, uint32_t literal_rounds,
                 uint8_t length_variants) {
    BlockPlan plan;
    plan_block(type, store, bytelen, tree_search_mode, input, start, literal_rounds, length_variants, &plan);
    return emit_block(plan, store, final, bytelen, sink, literal_rounds);
}

}  // namespace tavik_optimal
