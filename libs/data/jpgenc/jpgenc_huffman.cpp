// Entropy coding of the single interleaved baseline scan: the standard Huffman tables, the optimal
// table builder, canonical codes, the bit writer with byte stuffing, the block writer and symbol
// counter, and the one-pass (fixed tables) and two-pass (optimised tables) scan drivers
// (ITU-T T.81 Annex C, F.1.2, K.2, K.3).
#include <algorithm>
#include <cstring>

#include "jpgenc_encoder.h"

namespace jpgenc {
namespace {

// ITU-T T.81 Annex K, Tables K.3 to K.6 (BITS and HUFFVAL).
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Writes without a bounds check. Room comes from a reservation made beforehand, which counts each
// byte twice to cover this stuffed 0.
inline void EmitByte(BitWriter& bw, uint8_t byte) {
    bw.buf[bw.pos++] = byte;
    if (byte == 0xFF) bw.buf[bw.pos++] = 0;  // T.81 F.1.2.3
}

// Appends `len` (<= 16) bits of `code`.
inline void Put(BitWriter& bw, uint32_t code, int len) {
    // Whole bytes go out first, so at most 7 bits remain and adding up to 16 needs at most 23 of
    // the 32 bits. New bits land just below the pending ones: with 5 pending and len 3, code is
    // shifted by 32 - 8 = 24.
    while (bw.nb_bits > 7) {
        EmitByte(bw, static_cast<uint8_t>(bw.bits >> 24));
        bw.bits <<= 8;
        bw.nb_bits -= 8;
    }
    // A zero length only drains whole bytes.
    if (len == 0) return;
    bw.nb_bits += len;
    bw.bits |= code << (32 - bw.nb_bits);
}

// A codeword from a lookup table: code << 16 | length.
inline void PutCode(BitWriter& bw, uint32_t codeword) { Put(bw, codeword >> 16, codeword & 0xFF); }

}  // namespace

// BITS counts codes of each length 1..16, and the counts add up to nb_values: luma DC has 1 + 5 +
// 6 * 1 = 12, luma AC 162.
const HuffmanTableSpec kStandardDcLuma = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDcValues, 12};
const HuffmanTableSpec kStandardDcChroma = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDcValues, 12};
const HuffmanTableSpec kStandardAcLuma = {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, kAcLumaValues, 162};
const HuffmanTableSpec kStandardAcChroma = {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, kAcChromaValues, 162};

void FlushBits(BitWriter& bw) {
    // Pads with one-bits. Example: 13 pending bits gives pad 3, set at bits 16..18 of the word,
    // and two bytes are emitted. With no pending bits nothing is written.
    const int pad = (8 - (bw.nb_bits & 7)) & 7;
    if (pad != 0) {
        bw.bits |= ((1u << pad) - 1) << (32 - bw.nb_bits - pad);
        bw.nb_bits += pad;
    }
    while (bw.nb_bits > 0) {
        EmitByte(bw, static_cast<uint8_t>(bw.bits >> 24));
        bw.bits <<= 8;
        bw.nb_bits -= 8;
    }
    bw.bits = 0;
    bw.nb_bits = 0;
}

uint16_t EncodeDcDelta(int dc, int* pred) {
    // The result holds the size in the low 4 bits and the value bits above. Negative differences
    // use diff - 1 masked to size bits: dc 5 after 8 gives diff -3, size 2, bits (-4) & 3 = 0,
    // result 2. A difference of +3 gives result 2 | 3 << 4 = 50, and 0 gives 0 with no bits.
    const int diff = dc - *pred;
    *pred = dc;
    if (diff == 0) return 0;
    const int size = BitLength(static_cast<uint32_t>(diff < 0 ? -diff : diff));
    const uint32_t bits = static_cast<uint32_t>(diff > 0 ? diff : diff - 1) & ((1u << size) - 1);
    return static_cast<uint16_t>(size | bits << 4);
}

void BuildOptimalHuffmanTable(HuffmanTableSpec* out, const uint32_t* freq, int n) {
    // Entries ordered by decreasing key = frequency * 512 + symbol; the two last ones merge.
    struct Entry {
        uint64_t key;
        uint64_t freq;
        int sym;
    };
    Entry list[258];
    int count = 0;
    for (int s = 0; s < n; ++s)
        if (freq[s] > 0) list[count++] = {uint64_t{freq[s]} * 512 + s, freq[s], s};
    const int nb_values = count;
    std::sort(list, list + count, [](const Entry& a, const Entry& b) { return a.key > b.key; });
    // The pseudo-symbol n (frequency 1) reserves the all-ones code; it goes last whatever its key.
    list[count++] = {512u + n, 1, n};

    int length[258] = {};
    int next[258], tail[258];
    for (int s = 0; s <= n; ++s) {
        next[s] = -1;
        tail[s] = s;
    }
    // The two smallest keys sit at the end. b's chain is appended to a's, and every symbol in both
    // gains one bit of length. The merged entry, named by a.sym, is reinserted after every key not
    // smaller than it, so the list stays in decreasing order.
    while (count > 1) {
        const Entry a = list[count - 2], b = list[count - 1];
        next[tail[a.sym]] = b.sym;
        tail[a.sym] = tail[b.sym];
        for (int s = a.sym; s != -1; s = next[s]) ++length[s];
        const uint64_t sum = a.freq + b.freq;
        const Entry merged = {sum * 512 + a.sym, sum, a.sym};
        count -= 2;
        int pos = 0;
        while (pos < count && list[pos].key >= merged.key) ++pos;
        for (int i = count; i > pos; --i) list[i] = list[i - 1];
        list[pos] = merged;
        ++count;
    }

    // Lengths are counted uncapped (a chain can reach n), then limited to 16 (T.81 Figure K.3).
    int bits[260] = {};
    int max_len = 0;
    // Each length is a depth in the merge tree. The pseudo-symbol n is counted in bits but never
    // placed in values.
    for (int s = 0; s <= n; ++s)
        if (length[s] > 0) {
            ++bits[length[s]];
            max_len = std::max(max_len, length[s]);
        }
    uint8_t* values = const_cast<uint8_t*>(out->values);
    int k = 0;
    // Real symbols are listed by increasing uncapped length, then by symbol. The limiting below
    // only moves counts between lengths, so this order still follows code order.
    for (int len = 1; len <= max_len; ++len)
        for (int s = 0; s < n; ++s)
            if (length[s] == len) values[k++] = static_cast<uint8_t>(s);
    for (int len = max_len; len > 16; --len) {
        // Two codes of the too-long length are removed. One returns as a code one shorter; the
        // other pairs with a split code of the nearest shorter length j present, giving two codes
        // of length j + 1. Repeated until no length exceeds 16.
        while (bits[len] > 0) {
            int j = len - 2;
            while (j > 0 && bits[j] == 0) --j;
            if (j == 0) break;  // cannot happen for a complete code
            bits[len] -= 2;
            bits[len - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // The pseudo-symbol holds the last code of the longest length, so dropping one count there
    // leaves the all-ones code unused. With no counted symbol, no merge happens and every count
    // stays 0.
    int longest = std::min(max_len, 16);
    while (longest > 0 && bits[longest] == 0) --longest;
    if (longest > 0) --bits[longest];  // the pseudo-symbol's code
    for (int i = 0; i < 16; ++i) out->counts[i] = static_cast<uint8_t>(bits[i + 1]);
    out->nb_values = static_cast<uint8_t>(nb_values);
}

// Builds canonical codes (T.81 C.2, C.3), each stored as code << 16 | length: within a length
// codes rise by one, and each step to the next length doubles the code. With luma DC counts 0, 1,
// 5, symbol 0 gets code 0 of length 2, and symbols 1..5 get codes 2..6 of length 3. Grey pictures
// build set 0 only, and ac_only leaves dc_codes untouched.
void Encoder::BuildHuffmanCodes(bool ac_only) {
    const int nb_sets = nb_comps == 1 ? 1 : 2;
    for (int set = 0; set < nb_sets; ++set) {
        for (int t = ac_only ? 1 : 0; t < 2; ++t) {
            const HuffmanTableSpec* source = huffman_tables[2 * t + set];
            uint32_t* table = t == 0 ? dc_codes[set] : ac_codes[set];
            const int limit = t == 0 ? 12 : 256;
            uint32_t code = 0;
            int k = 0;
            for (int len = 1; len <= 16; ++len) {
                for (int i = 0; i < source->counts[len - 1]; ++i, ++k) {
                    const int sym = source->values[k];
                    // Symbols at or beyond the table size (12 DC, 256 AC) get no entry.
                    if (sym < limit) table[sym] = code << 16 | static_cast<uint32_t>(len);
                    ++code;
                }
                code <<= 1;
            }
        }
    }
}

void Encoder::WriteBlock(const RunLevelHeader& header, const RunLevelPair* pairs) {
    // The set follows the block's component: luma uses set 0, chroma set 1.
    const int set = quant_idx[header.idx];
    const int dc_size = header.dc_code & 15;
    PutCode(bw, dc_codes[set][dc_size]);
    if (dc_size > 0) Put(bw, header.dc_code >> 4, dc_size);
    const uint32_t* ac = ac_codes[set];
    for (int i = 0; i < header.nb_coeffs; ++i) {
        int run = pairs[i].run;
        const int size = pairs[i].code & 15;
        // Runs over 15 first emit one ZRL (0xF0) per 16 zeros. Run 35 gives two ZRL, then symbol 3
        // << 4 | size.
        while (run > 15) {
            PutCode(bw, ac[0xF0]);
            run -= 16;
        }
        PutCode(bw, ac[run << 4 | size]);
        Put(bw, pairs[i].code >> 4, size);
    }
    // EOB is written only when the last nonzero coefficient is not at position 63.
    if (header.last < 63) PutCode(bw, ac[0x00]);
}

void Encoder::CountBlockSymbols(const RunLevelHeader& header, const RunLevelPair* pairs) {
    const int set = quant_idx[header.idx];
    for (int i = 0; i < header.nb_coeffs; ++i) {
        const int run = pairs[i].run;
        // Counts exactly the symbols WriteBlock emits: run 35 adds 2 ZRL and one of symbol 3 << 4
        // | size. The EOB condition last <= 62 matches last < 63.
        if (run > 15) ac_freq[set][0xF0] += run >> 4;
        ++ac_freq[set][(run & 15) << 4 | (pairs[i].code & 15)];
    }
    if (header.last <= 62) ++ac_freq[set][0x00];
    ++dc_freq[set][header.dc_code & 15];
}

void Encoder::ResetCounters() {
    std::memset(ac_freq, 0, sizeof(ac_freq));
    std::memset(dc_freq, 0, sizeof(dc_freq));
}

void Encoder::BuildOptimizedTables() {
    const int nb_sets = nb_comps == 1 ? 1 : 2;
    for (int set = 0; set < nb_sets; ++set) {
        // Each set's 268 symbol bytes hold AC values in the first 256 and DC values in the last
        // 12. The optimised tables then replace the entries of huffman_tables used for code
        // building.
        optimized_tables[set].values = optimized_symbols[set] + 256;
        BuildOptimalHuffmanTable(&optimized_tables[set], dc_freq[set], 12);
        optimized_tables[2 + set].values = optimized_symbols[set];
        BuildOptimalHuffmanTable(&optimized_tables[2 + set], ac_freq[set], 256);
        huffman_tables[set] = &optimized_tables[set];
        huffman_tables[2 + set] = &optimized_tables[2 + set];
    }
}

void Encoder::BuildOptimizedTables(size_t nb, const RunLevelHeader* headers) {
    // Recounts from the stored run-levels, whose pairs lie back to back in header order.
    ResetCounters();
    const RunLevelPair* pairs = run_levels;
    for (size_t i = 0; i < nb; ++i) {
        CountBlockSymbols(headers[i], pairs);
        pairs += headers[i].nb_coeffs;
    }
    BuildOptimizedTables();
}

void Encoder::EncodeOnePass() {
    // DC predictors restart at 0 at the scan's start; after a counting pass this also undoes that
    // pass's predictor updates. Room for a whole macroblock is reserved before each one, and a
    // refused reservation stops the scan.
    for (int& p : dc_pred) p = 0;
    RunLevelPair pairs[64];
    RunLevelHeader header;
    for (int mb_y = 0; mb_y < mb_rows; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols; ++mb_x) {
            if (!EnsureOutputSpace(blocks_per_mb)) return;
            const int16_t* block = FetchMacroblock(mb_x, mb_y);
            for (int k = 0; k < nb_comps; ++k) {
                for (int b = 0; b < nb_blocks[k]; ++b, block += 64) {
                    const int level = QuantizeBlock(block, k, &header, pairs);
                    header.dc_code = EncodeDcDelta(level, &dc_pred[k]);
                    WriteBlock(header, pairs);
                }
            }
        }
    }
}

// The first pass quantises every block and counts symbols. With keep_run_levels every header and
// its pairs are stored and then written without quantising again. Otherwise one header and a local
// pair array are reused, and EncodeOnePass quantises again once the tables are built.
void Encoder::EncodeTwoPass() {
    if (!ok) return;
    const size_t n = NbBlocks();
    const size_t nb_headers = keep_run_levels ? n : 1;
    auto* headers = static_cast<RunLevelHeader*>(memory_manager->Allocate(nb_headers * sizeof(RunLevelHeader)));
    if (headers == nullptr) {
        ok = false;
        return;
    }
    // The quantisers' codes pointers read ac_codes, so with trellis the current AC codes are built
    // before the first quantisation.
    if (trellis) BuildHuffmanCodes(true);
    ResetCounters();
    for (int& p : dc_pred) p = 0;
    nb_run_levels = 0;
    RunLevelPair local[64];
    size_t h = 0;
    for (int mb_y = 0; mb_y < mb_rows && ok; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols; ++mb_x) {
            // Grows before each macroblock. A failure clears ok, which also ends the outer loop.
            if (keep_run_levels && !GrowRunLevelStore()) break;
            const int16_t* block = FetchMacroblock(mb_x, mb_y);
            for (int k = 0; k < nb_comps; ++k) {
                for (int b = 0; b < nb_blocks[k]; ++b, block += 64) {
                    RunLevelHeader& header = headers[keep_run_levels ? h++ : 0];
                    RunLevelPair* pairs = keep_run_levels ? run_levels + nb_run_levels : local;
                    const int level = QuantizeBlock(block, k, &header, pairs);
                    header.dc_code = EncodeDcDelta(level, &dc_pred[k]);
                    CountBlockSymbols(header, pairs);
                    if (keep_run_levels) nb_run_levels += header.nb_coeffs;
                }
            }
        }
    }
    if (ok) {
        // From here on, FetchMacroblock reuses the stored coefficients instead of reloading
        // pixels, but only if they were kept.
        coeffs_ready = keep_coefficients;
        BuildOptimizedTables();
        WriteHuffmanTables();
        WriteScanHeader();
        if (keep_run_levels) WriteStoredRuns(n, headers);
        else EncodeOnePass();
    }
    memory_manager->Release(headers);
}

void Encoder::WriteStoredRuns(size_t nb, const RunLevelHeader* headers) {
    // The coefficients are no longer needed once run-levels are stored, so their buffer is freed
    // first. Blocks are then written one macroblock at a time, with room reserved for each group.
    if (block_buffer_raw != nullptr) memory_manager->Release(block_buffer_raw);
    block_buffer_raw = nullptr;
    block_buffer = nullptr;
    coeffs_ready = false;
    const RunLevelPair* pairs = run_levels;
    for (size_t i = 0; i < nb; i += blocks_per_mb) {
        if (!EnsureOutputSpace(blocks_per_mb)) return;
        for (size_t b = i; b < i + blocks_per_mb && b < nb; ++b) {
            WriteBlock(headers[b], pairs);
            pairs += headers[b].nb_coeffs;
        }
    }
}

}  // namespace jpgenc
