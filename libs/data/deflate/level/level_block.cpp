// Back end shared by the level library's strategies: the block-split statistics, the
// length-limited Huffman code builder, the choice of a stored, fixed or dynamic block by exact
// bit cost, and the writing of blocks (RFC 1951, 3.2.3 to 3.2.7).
#include <algorithm>

#include "deflate_format.h"
#include "level_internal.h"

namespace level_lib {

// ---- Block splitting ----

void reset_split_stats(SplitStats& s) { std::memset(&s, 0, sizeof(s)); }

// Compares the distribution of the new observations with that of the block so far, both
// scaled to the same total; a long block needs less difference to end (1/200 of the threshold
// per 4,096 bytes).
bool block_split_check(SplitStats& s, uint32_t block_length) {
    uint32_t total = s.total_count;
    uint32_t fresh = s.new_count;
    // With no earlier observations (total 0) nothing is compared: the first batch is always merged
    // and the check returns false.
    if (total > 0) {
        uint32_t difference = 0;
        for (uint32_t i = 0; i < kObservationTypes; ++i) {
            // Cross-multiplying scales both distributions to total x fresh without division; e.g.
            // total 1000, fresh 100, observations[i] 300 and new_observations[i] 40 give 40,000
            // against 30,000, a difference of 10,000 for that type.
            uint32_t a = s.new_observations[i] * total;
            uint32_t b = s.observations[i] * fresh;
            difference += a > b ? a - b : b - a;
        }
        // The block length term lowers the bar by one total per 4,096 bytes: at 16,384 bytes the
        // summed difference needs only reach 196 x total. On a split the new counts stay unmerged.
        if (difference + total * (block_length >> 12) >= 200 * total) return true;
    }
    // No split: the new observations join the block's counts and are cleared, so the next check
    // compares against the enlarged block.
    for (uint32_t i = 0; i < kObservationTypes; ++i) {
        s.observations[i] += s.new_observations[i];
        s.new_observations[i] = 0;
    }
    s.total_count = total + fresh;
    s.new_count = 0;
    return false;
}

// ---- Huffman codes ----

namespace {

// Sorted entries pack the symbol into the low 10 bits and the frequency above, so symbol numbers
// must stay below 1024.
constexpr uint32_t kSymbolBits = 10;
constexpr uint32_t kSymbolMask = (1u << kSymbolBits) - 1;

// The bit writer fills from the low bit, while DEFLATE sends Huffman codewords most significant
// bit first, so canonical codewords are stored reversed; e.g. 110 of length 3 becomes 011.
uint32_t reverse_bits(uint32_t codeword, uint32_t length) {
    uint32_t reversed = 0;
    for (uint32_t i = 0; i < length; ++i) {
        reversed = (reversed << 1) | (codeword & 1);
        codeword >>= 1;
    }
    return reversed;
}

// Ascending in-place heap sort: a max-heap is built from the last parent down, then the largest
// entry is swapped to the end and the shrunken heap repaired.
void heap_sort(uint32_t* entries, uint32_t length) {
    for (uint32_t i = length / 2; i > 0; --i) level_heap_sift_down(entries, length, i - 1);
    for (uint32_t end = length; end > 1; --end) {
        std::swap(entries[0], entries[end - 1]);
        level_heap_sift_down(entries, end - 1, 0);
    }
}

}  // namespace

// Max-heap sift-down: the value is held aside while larger children move up, then written once
// into the hole where it fits.
void level_heap_sift_down(uint32_t* entries, uint32_t heap_length, uint32_t index) {
    uint32_t value = entries[index];
    for (;;) {
        uint32_t child = 2 * index + 1;
        if (child >= heap_length) break;
        if (child + 1 < heap_length && entries[child + 1] > entries[child]) ++child;
        if (value >= entries[child]) break;
        entries[index] = entries[child];
        index = child;
    }
    entries[index] = value;
}

// Counting sort of the used symbols by frequency; frequencies too large for a counter of their
// own share the last one and are heap-sorted afterwards. Entries are symbol | frequency << 10,
// so the order is by frequency, then by symbol.
uint32_t sort_symbols_by_count(uint32_t n, const uint32_t* frequencies, uint8_t* lengths, uint32_t* entries) {
    // Counters are rounded up to a multiple of 4, and frequencies of at least `last` share one
    // counter; e.g. n 19 gives 20 counters, so every frequency of 19 or more lands in counter 19.
    const uint32_t counters_used = (n + 3) & ~3u;
    const uint32_t last = counters_used - 1;
    uint32_t counters[kLitLenSymbols + 3] = {};
    for (uint32_t sym = 0; sym < n; ++sym) ++counters[std::min(frequencies[sym], last)];
    uint32_t used = 0;
    // Exclusive prefix sum turning counts into start positions; counter 0 (unused symbols) is
    // skipped, so zero-frequency symbols take no slot.
    for (uint32_t i = 1; i < counters_used; ++i) {
        uint32_t count = counters[i];
        counters[i] = used;
        used += count;
    }
    // Only the shared last bucket can hold differing frequencies; every other bucket holds one
    // frequency, filled in increasing symbol order.
    const uint32_t last_start = counters[last];
    for (uint32_t sym = 0; sym < n; ++sym) {
        uint32_t f = frequencies[sym];
        if (f == 0) {
            lengths[sym] = 0;
            continue;
        }
        entries[counters[std::min(f, last)]++] = sym | (f << kSymbolBits);
    }
    // Sorting the packed values orders the shared bucket by frequency, then by symbol.
    heap_sort(entries + last_start, used - last_start);
    return used;
}

void build_level_huffman_code(uint32_t n, uint32_t max_length, const uint32_t* frequencies, uint8_t* lengths,
                              uint32_t* codewords) {
    uint32_t entries[kLitLenSymbols];
    const uint32_t used = sort_symbols_by_count(n, frequencies, lengths, entries);
    // Codewords are cleared for every symbol; lengths of unused symbols were already zeroed by the
    // sort.
    for (uint32_t sym = 0; sym < n; ++sym) codewords[sym] = 0;
    if (used == 0) return;
    if (used == 1) {
        // A single used symbol still gets a complete code of two 1-bit codewords.
        uint32_t sym = entries[0] & kSymbolMask;
        // Symbol 0 always takes codeword 0: with only symbol 5 used, symbols 0 and 5 get length 1
        // and symbol 5 gets codeword 1; with only symbol 0 used, symbol 1 is the partner.
        uint32_t other = sym == 0 ? 1 : sym;
        lengths[0] = 1;
        lengths[other] = 1;
        codewords[other] = 1;
        return;
    }

    // Two-queue construction: leaves in sorted order and inner nodes in creation order; the two
    // lowest of the next leaf and the next parentless inner node are joined, a leaf winning ties.
    uint32_t inner_frequency[kLitLenSymbols];
    uint32_t inner_parent[kLitLenSymbols];
    uint32_t next_leaf = 0, next_inner = 0;
    const uint32_t inner_count = used - 1;
    for (uint32_t k = 0; k < inner_count; ++k) {
        uint32_t sum = 0;
        for (int pick = 0; pick < 2; ++pick) {
            // Inner nodes below k are finished, so next_inner >= k means none is waiting. E.g.
            // frequencies 1, 1, 2, 3 build nodes of 2, then 4 (the leaf 2 wins the tie with node
            // 0), then 7.
            bool take_leaf = next_leaf < used &&
                             (next_inner >= k || (entries[next_leaf] >> kSymbolBits) <= inner_frequency[next_inner]);
            if (take_leaf) {
                sum += entries[next_leaf++] >> kSymbolBits;
            } else {
                sum += inner_frequency[next_inner];
                // Each inner node joined records its parent; the last node made is the root and
                // has none.
                inner_parent[next_inner++] = k;
            }
        }
        inner_frequency[k] = sum;
    }

    // Depths from the root down; each inner node turns one codeword of its depth into two one
    // longer. At the length limit the longest shorter length that still has a codeword is split
    // instead, which keeps the code complete within the limit.
    uint32_t depth[kLitLenSymbols];
    uint32_t length_counts[kMaxOffsetCodewordLength + 2] = {};
    // Parents always have higher indexes than their children, so walking down from the root gives
    // each node its parent's depth first.
    depth[inner_count - 1] = 0;
    length_counts[1] = 2;
    for (uint32_t j = inner_count - 1; j-- > 0;) {
        uint32_t d = depth[inner_parent[j]] + 1;
        depth[j] = d;
        // The stored depth stays unclamped; only the length chosen for the split is clamped and
        // moved down to a length that still has a codeword, so the counts keep a complete code.
        if (d >= max_length) d = max_length - 1;
        while (d > 1 && length_counts[d] == 0) --d;
        --length_counts[d];
        length_counts[d + 1] += 2;
    }

    // Longest codewords to the least frequent symbols; canonical codewords in symbol order.
    uint32_t index = 0;
    // Entries run from least to most frequent, so they take the longest lengths first; for 1, 1,
    // 2, 3 the counts are one of length 1, one of 2 and two of 3, giving lengths 3, 3, 2, 1.
    for (uint32_t len = max_length; len >= 1; --len)
        for (uint32_t k = 0; k < length_counts[len]; ++k)
            lengths[entries[index++] & kSymbolMask] = static_cast<uint8_t>(len);
    uint32_t next_codeword[kMaxOffsetCodewordLength + 2];
    next_codeword[1] = 0;
    // Canonical first codewords per length: counts {1:1, 2:1, 3:2} give 0, 2 and 6, i.e. 0, 10,
    // 110 and 111, handed out in increasing symbol order.
    for (uint32_t len = 2; len <= max_length; ++len)
        next_codeword[len] = (next_codeword[len - 1] + length_counts[len - 1]) << 1;
    for (uint32_t sym = 0; sym < n; ++sym) {
        uint32_t len = lengths[sym];
        if (len != 0) codewords[sym] = reverse_bits(next_codeword[len]++, len);
    }
}

// ---- Bit writer and block writing ----

uint64_t finish_bit_writer(BitWriter& w) {
    flush_bits(w);
    // A position at end_mark means the output ran out (the stored-block writer sets it so), and 0
    // is returned instead of a size.
    if (w.position == w.end_mark) return 0;
    // Leftover bits occupy one more byte: count 3 adds (3 + 7) / 8 = 1.
    w.position += (w.count + 7) / 8;
    return static_cast<uint64_t>(w.position - w.start);
}

void write_block_header_bits(BitWriter& w, bool final, uint32_t type) {
    // Bit 0 is BFINAL and bits 1 to 2 are BTYPE: 0 stored, 1 fixed, 2 dynamic.
    add_bits(w, (final ? 1u : 0u) | (type << 1), 3);
    flush_bits(w);
}

void write_level_stored_block(BitWriter& w, const uint8_t* data, uint32_t length, bool final) {
    write_block_header_bits(w, final, 0);
    // Align to a byte boundary: the partial byte was stored by the flush.
    if (w.count != 0 && w.position < w.end_mark) ++w.position;
    w.bits = 0;
    w.count = 0;
    // The header and data are written only while more than 4 + length bytes remain; LEN and NLEN
    // are little-endian, e.g. length 5 gives 05 00 FA FF.
    if (w.position < w.end_mark && 4 + static_cast<uint64_t>(length) < static_cast<uint64_t>(w.end_mark - w.position)) {
        uint8_t* p = w.position;
        p[0] = static_cast<uint8_t>(length);
        p[1] = static_cast<uint8_t>(length >> 8);
        p[2] = static_cast<uint8_t>(~length);
        p[3] = static_cast<uint8_t>(~length >> 8);
        if (length != 0) std::memcpy(p + 4, data, length);
        w.position = p + 4 + length;
    } else {
        // Too little room: the position jumps to end_mark, which finish_bit_writer reports as 0.
        w.position = w.end_mark;
    }
}

namespace {

// Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros, 18 gives 11 to 138
// zeros.
constexpr uint32_t kPrecodeExtraBits[3] = {2, 3, 7};  // symbols 16, 17, 18

// Run-length codes the literal/length and offset code lengths (sent one after the other) into
// precode items and builds the precode.
void build_precode(LevelCompressor* c) {
    PrecodeData& pc = c->precode;
    const Codes& codes = c->dynamic_codes;
    // Trailing zero lengths are trimmed down to the minimum of 257 literal/length and 1 offset
    // codes that HLIT and HDIST allow.
    uint32_t litlen_sent = kLitLenSymbols;
    while (litlen_sent > 257 && codes.litlen_lengths[litlen_sent - 1] == 0) --litlen_sent;
    uint32_t offset_sent = kOffsetSymbols;
    while (offset_sent > 1 && codes.offset_lengths[offset_sent - 1] == 0) --offset_sent;

    // The two length lists are run-length coded as one sequence, so a run may cross from the
    // literal/length lengths into the offset lengths.
    uint8_t all[kLitLenSymbols + kOffsetSymbols];
    std::memcpy(all, codes.litlen_lengths, litlen_sent);
    std::memcpy(all + litlen_sent, codes.offset_lengths, offset_sent);
    const uint32_t total = litlen_sent + offset_sent;

    std::memset(pc.frequencies, 0, sizeof(pc.frequencies));
    uint32_t items = 0;
    auto push = [&](uint32_t symbol, uint32_t extra) {
        // Items keep the precode symbol in the low 5 bits and the repeat value above them.
        pc.items[items++] = symbol | (extra << 5);
        ++pc.frequencies[symbol];
    };
    for (uint32_t i = 0; i < total;) {
        const uint32_t value = all[i];
        uint32_t run_length = 1;
        while (i + run_length < total && all[i + run_length] == value) ++run_length;
        i += run_length;
        uint32_t run = run_length;
        if (value == 0) {
            // A run of 150 zeros becomes 18 with 138 (extra 127), then 18 with 12; 140 zeros
            // become 18 with 138 and two plain zeros, since 17 needs at least 3.
            while (run >= 11) {
                uint32_t k = std::min(run, 138u);
                push(18, k - 11);
                run -= k;
            }
            if (run >= 3) {
                push(17, run - 3);
                run = 0;
            }
        } else if (run >= 4) {
            push(value, 0);
            --run;
            while (run >= 3) {
                uint32_t k = std::min(run, 6u);
                push(16, k - 3);
                run -= k;
            }
        }
        for (; run > 0; --run) push(value, 0);
    }
    build_level_huffman_code(kPrecodeSymbols, kMaxPrecodeCodewordLength, pc.frequencies, pc.lengths, pc.codewords);
    uint32_t precode_sent = kPrecodeSymbols;
    while (precode_sent > 4 && pc.lengths[deflate_format::code_length_order[precode_sent - 1]] == 0) --precode_sent;

    pc.litlen_codes_sent = litlen_sent;
    pc.offset_codes_sent = offset_sent;
    pc.precode_lengths_sent = precode_sent;
    pc.item_count = items;
}

// Bits of the block's symbols (end of block included) under the given code lengths.
uint64_t symbol_bits(const LevelCompressor* c, const uint8_t* litlen_lengths, const uint8_t* offset_lengths) {
    // Symbols 0 to 256 (literals and end of block) carry no extra bits; length and offset symbols
    // add their extra bits per occurrence.
    uint64_t bits = 0;
    for (uint32_t sym = 0; sym < 257; ++sym)
        bits += static_cast<uint64_t>(c->litlen_frequencies[sym]) * litlen_lengths[sym];
    for (uint32_t s = 0; s < 29; ++s)
        bits += static_cast<uint64_t>(c->litlen_frequencies[257 + s]) * (litlen_lengths[257 + s] + kLengthExtraBits[s]);
    for (uint32_t s = 0; s < 30; ++s)
        bits += static_cast<uint64_t>(c->offset_frequencies[s]) * (offset_lengths[s] + kOffsetExtraBits[s]);
    return bits;
}

uint64_t dynamic_header_bits(const PrecodeData& pc) {
    // 5 + 5 + 4 bits for HLIT, HDIST and HCLEN, then 3 per precode length. The 3-bit block header
    // is left out of every block type's cost alike.
    uint64_t bits = 5 + 5 + 4 + 3 * static_cast<uint64_t>(pc.precode_lengths_sent);
    for (uint32_t sym = 0; sym < kPrecodeSymbols; ++sym) {
        uint32_t extra = sym >= 16 ? kPrecodeExtraBits[sym - 16] : 0;
        bits += static_cast<uint64_t>(pc.frequencies[sym]) * (pc.lengths[sym] + extra);
    }
    return bits;
}

void write_dynamic_header(BitWriter& w, const PrecodeData& pc) {
    add_bits(w, pc.litlen_codes_sent - 257, 5);
    add_bits(w, pc.offset_codes_sent - 1, 5);
    add_bits(w, pc.precode_lengths_sent - 4, 4);
    flush_bits(w);
    for (uint32_t i = 0; i < pc.precode_lengths_sent; ++i) {
        add_bits(w, pc.lengths[deflate_format::code_length_order[i]], 3);
        flush_bits(w);
    }
    for (uint32_t i = 0; i < pc.item_count; ++i) {
        uint32_t symbol = pc.items[i] & 31;
        add_bits(w, pc.codewords[symbol], pc.lengths[symbol]);
        if (symbol >= 16) add_bits(w, pc.items[i] >> 5, kPrecodeExtraBits[symbol - 16]);
        flush_bits(w);
    }
}

inline void add_literal(BitWriter& w, const Codes& codes, uint8_t literal) {
    add_bits(w, codes.litlen_codewords[literal], codes.litlen_lengths[literal]);
}

inline void write_match(BitWriter& w, const Codes& codes, const uint8_t* offset_slots, uint32_t length,
                        uint32_t offset) {
    // Length slots are looked up by match length, offset slots by the offset itself through
    // offset_slots.
    uint32_t length_slot = kLengthSlots[length];
    add_bits(w, codes.litlen_codewords[257 + length_slot], codes.litlen_lengths[257 + length_slot]);
    add_bits(w, length - kLengthBases[length_slot], kLengthExtraBits[length_slot]);
    uint32_t offset_slot = offset_slots[offset];
    add_bits(w, codes.offset_codewords[offset_slot], codes.offset_lengths[offset_slot]);
    add_bits(w, offset - kOffsetBases[offset_slot], kOffsetExtraBits[offset_slot]);
    flush_bits(w);
}

void write_literals(BitWriter& w, const Codes& codes, const uint8_t* p, uint32_t run) {
    // A flush after every four literal codewords keeps the bit buffer from taking more than four
    // at once beyond its leftover bits.
    for (; run >= 4; run -= 4, p += 4) {
        add_literal(w, codes, p[0]);
        add_literal(w, codes, p[1]);
        add_literal(w, codes, p[2]);
        add_literal(w, codes, p[3]);
        flush_bits(w);
    }
    if (run != 0) {
        for (uint32_t i = 0; i < run; ++i) add_literal(w, codes, p[i]);
        flush_bits(w);
    }
}

void write_sequences(BitWriter& w, const Codes& codes, const uint8_t* offset_slots, const uint8_t* data,
                     const Sequence* sequence) {
    for (;; ++sequence) {
        // A zero match length ends the list once its literal run is written.
        uint32_t run = sequence->run_and_length & kRunMask;
        uint32_t length = sequence->run_and_length >> kRunBits;
        write_literals(w, codes, data, run);
        data += run;
        if (length == 0) break;
        write_match(w, codes, offset_slots, length, sequence->offset);
        data += length;
    }
}

void write_items(BitWriter& w, const Codes& codes, const uint8_t* offset_slots, const OptimumNode* nodes,
                 uint32_t block_length) {
    uint32_t pending_literals = 0;
    for (uint32_t i = 0; i < block_length;) {
        uint32_t item = nodes[i].item;
        // The low 9 bits are the length; above them is the literal byte when the length is 1, else
        // the offset. Nodes are indexed by position, so adding the length walks the chosen path.
        uint32_t length = item & 0x1FF;
        if (length == 1) {
            add_literal(w, codes, static_cast<uint8_t>(item >> 9));
            if (++pending_literals == 4) {
                flush_bits(w);
                pending_literals = 0;
            }
        } else {
            if (pending_literals != 0) flush_bits(w);
            pending_literals = 0;
            write_match(w, codes, offset_slots, length, item >> 9);
        }
        i += length;
    }
    if (pending_literals != 0) flush_bits(w);
}

}  // namespace

void flush_level_block(LevelCompressor* c, BitWriter& w, const uint8_t* data, uint32_t length, bool final,
                       bool item_list) {
    // End of block is counted once per block before the codes are built, so it always gets a
    // codeword.
    ++c->litlen_frequencies[kEndOfBlock];
    Codes& dynamic = c->dynamic_codes;
    build_level_huffman_code(kLitLenSymbols, kMaxLitLenCodewordLength, c->litlen_frequencies, dynamic.litlen_lengths,
                             dynamic.litlen_codewords);
    build_level_huffman_code(kOffsetSymbols, kMaxOffsetCodewordLength, c->offset_frequencies, dynamic.offset_lengths,
                             dynamic.offset_codewords);
    build_precode(c);

    const uint64_t dynamic_cost =
        dynamic_header_bits(c->precode) + symbol_bits(c, dynamic.litlen_lengths, dynamic.offset_lengths);
    const uint64_t fixed_cost = symbol_bits(c, c->static_codes.litlen_lengths, c->static_codes.offset_lengths);
    const uint64_t stored_blocks = (static_cast<uint64_t>(length) + 65534) / 65535;
    // Padding from after the 3-bit header to a byte boundary (count 2 gives 3), 32 bits of LEN and
    // NLEN, then 40 per extra stored block (header, padding and LEN/NLEN after a byte-aligned
    // block); e.g. 70,000 bytes are 2 blocks.
    const uint64_t stored_cost =
        ((0u - (w.count + 3)) & 7) + 32 + 40 * (stored_blocks - 1) + 8 * static_cast<uint64_t>(length);

    // Ties go to stored before fixed and to fixed before dynamic.
    const bool use_dynamic = dynamic_cost < fixed_cost && dynamic_cost < stored_cost;
    if (!use_dynamic && fixed_cost >= stored_cost) {
        uint32_t remaining = length;
        // Stored data goes out in 65,535-byte pieces, and only the last carries the final flag;
        // the loop writes one block even for zero bytes.
        do {
            uint32_t chunk = std::min(remaining, 65535u);
            remaining -= chunk;
            write_level_stored_block(w, data, chunk, final && remaining == 0);
            data += chunk;
        } while (remaining != 0);
        return;
    }
    const Codes& codes = use_dynamic ? dynamic : c->static_codes;
    write_block_header_bits(w, final, use_dynamic ? 2 : 1);
    if (use_dynamic) write_dynamic_header(w, c->precode);
    // item_list selects the near-optimal node path; otherwise the hash-chain sequence list
    // describes the block.
    if (item_list)
        write_items(w, codes, c->offset_slots, near_optimal_area(c).nodes, length);
    else
        write_sequences(w, codes, c->offset_slots, data, hash_chain_area(c).sequences);
    add_bits(w, codes.litlen_codewords[kEndOfBlock], codes.litlen_lengths[kEndOfBlock]);
    flush_bits(w);
}

}  // namespace level_lib
