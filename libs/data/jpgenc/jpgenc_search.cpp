// Multi-pass search: the picture is transformed once, then quantised with the matrices of a
// bracketed quality until its estimated size (or its PSNR) is near the target; the pass nearest
// to the target is written.
#include <cmath>
#include <cstring>

#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"

namespace jpgenc {
namespace {

// UpdateSearch ends the search once a bisection step moves the quality by less than this many
// quality units.
constexpr float kMinQualityStep = 0.15f;
// Payload bytes per ICC chunk, used only to count chunks: each chunk adds 18 bytes of overhead to
// the header estimate.
constexpr size_t kIccChunkPayload = 65519;

// Bit counter that mirrors the bit writer, stuffing included.
struct BitCounter {
    // Bits already flushed in whole bytes; a flushed byte equal to 0xFF counts 16 bits because the
    // writer stuffs a zero byte after it.
    uint64_t total = 0;
    // Pending bits are kept left-aligned in `bits`, with nb_bits of them valid; after the flush
    // loop at most 7 remain.
    int nb_bits = 0;
    uint32_t bits = 0;
    // Pending whole bytes are flushed at the start of the next call, not after adding the code.
    // The new code is then ORed in just below the pending bits. Example: with 3 bits pending,
    // Put(code, 5) makes nb_bits 8 and shifts the code left by 24, so the next call flushes it as
    // one byte. len must stay small enough (25 at most) for the shift to fit in 32 bits; a zero
    // len only flushes.
    void Put(uint32_t code, int len) {
        while (nb_bits > 7) {
            total += (bits >> 24) == 0xFF ? 16 : 8;
            bits <<= 8;
            nb_bits -= 8;
        }
        if (len == 0) return;
        nb_bits += len;
        bits |= code << (32 - nb_bits);
    }
    // A codeword packs the code in its upper 16 bits and its length in the low byte.
    void PutCode(uint32_t codeword) { Put(codeword >> 16, codeword & 0xFF); }
    // Bits still pending are counted without any stuffing check, and the total is in bits, not
    // rounded up to whole bytes.
    uint64_t Finish() const { return total + static_cast<uint64_t>(nb_bits); }
};

}  // namespace

// Converts the settings into search state. The tolerance goes from percent to a fraction, and a
// negative qmin becomes 0. qmax is capped at 100 and otherwise raised to qmin when qmin exceeds it
// (qmin 80, qmax 60 gives qmax 80). The first quality is estimated from the luma matrix and
// clamped into the bracket.
bool SearchHook::SetupSearch(const EncodeSettings& s) {
    target = s.target_value;
    tolerance = s.tolerance / 100.0f;
    for_size = s.target_mode == 1;
    qmin = s.qmin > 0 ? s.qmin : 0;
    qmax = s.qmax > 100 ? 100 : (s.qmin > s.qmax ? s.qmin : s.qmax);
    value = 0;
    q = EstimateQuality(s.quant[0], 0);
    if (q < qmin) q = qmin;
    else if (q > qmax) q = qmax;
    return true;
}

// Index 0 scales the standard luma table and any other index the chroma table, both by the current
// quality q.
void SearchHook::MakePassMatrix(int idx, uint8_t out[64]) {
    ScaleMatrix(kStandardQuant[idx == 0 ? 0 : 1], QualityToScale(q), out);
}

// Returns true to stop the search. A result within tolerance * target of the target stops at once:
// target 50000 bytes with tolerance 0.01 accepts 49501..50499. Otherwise the search bisects. A
// result above the target makes q the new upper bound: q 75 giving 60000 bytes sets qmax 75 and q
// (qmin + 75) / 2. Convergence is declared when q moves by less than kMinQualityStep.
bool SearchHook::UpdateSearch(float result) {
    value = result;
    if (tolerance * target > std::fabs(result - target)) return true;
    if (result > target) qmax = q;
    else qmin = q;
    const float old = q;
    q = (qmin + qmax) * 0.5f;
    return std::fabs(q - old) < kMinQualityStep;
}

// coeffs_ready is false while every macroblock is fetched once in raster order, and is set true
// only after the whole sweep.
void Encoder::PrecomputeCoefficients() {
    coeffs_ready = false;
    for (int mb_y = 0; mb_y < mb_rows; ++mb_y)
        for (int mb_x = 0; mb_x < mb_cols; ++mb_x) FetchMacroblock(mb_x, mb_y);
    coeffs_ready = true;
}

// Requantises the whole picture with the current quantizers. Run-level pairs are appended in
// raster macroblock order, then component order, then block order. CountBits and WriteStoredRuns
// walk the headers in that same order. The DC predictors and the pair count are reset so that
// every pass starts from scratch.
bool Encoder::QuantizeAndStoreRuns(RunLevelHeader* headers) {
    for (int& p : dc_pred) p = 0;
    nb_run_levels = 0;
    if (trellis) BuildHuffmanCodes(true);
    size_t h = 0;
    for (int mb_y = 0; mb_y < mb_rows; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols; ++mb_x) {
            // The store is grown before each macroblock; a failure, or an encoder already marked
            // failed, abandons the pass part-way.
            if (!ok || !GrowRunLevelStore()) return false;
            const int16_t* block = FetchMacroblock(mb_x, mb_y);
            for (int k = 0; k < nb_comps; ++k) {
                for (int b = 0; b < nb_blocks[k]; ++b, block += 64) {
                    RunLevelHeader& header = headers[h++];
                    // The block's pairs are written at the current end of the store, and the
                    // returned DC level becomes a delta against the component's predictor.
                    const int level = QuantizeBlock(block, k, &header, run_levels + nb_run_levels);
                    header.dc_code = EncodeDcDelta(level, &dc_pred[k]);
                    nb_run_levels += header.nb_coeffs;
                }
            }
        }
    }
    return true;
}

// Sums the byte sizes of the segments written around the scan and returns them in bits. Example: 3
// components with no metadata or app markers use 20 + 19 + 14 + 136 bytes, plus, for each of the
// two Huffman sets, the DC and AC value counts plus 42.
uint64_t Encoder::EstimateHeaderBits() const {
    const uint64_t c = static_cast<uint64_t>(nb_comps);
    uint64_t bytes = app_markers.size();
    bytes += exif.empty() ? 20 : exif.size() + 28;
    // Chunk count is a ceiling division: a 70000-byte profile needs 1 + 69999 / 65519 = 2 chunks,
    // adding 36 bytes.
    if (!iccp.empty()) bytes += iccp.size() + 18 * (1 + (iccp.size() - 1) / kIccChunkPayload);
    bytes += 3 * c + 10;
    bytes += 2 * c + 8;
    if (!xmp.empty()) bytes += xmp.size() + 33;
    bytes += 136;
    // A one-component picture needs one DC/AC table set and any other picture two; the DC table of
    // a set is [set] and its AC table [2 + set].
    const int nb_sets = nb_comps == 1 ? 1 : 2;
    for (int set = 0; set < nb_sets; ++set)
        bytes += huffman_tables[set]->nb_values + huffman_tables[2 + set]->nb_values + 42;
    return 8 * bytes;
}

// Replays the entropy coding of the stored runs through BitCounter, using the table set of each
// block's component. A DC code keeps its size category in the low 4 bits and its amplitude bits
// above them. Runs over 15 emit one 0xF0 symbol per 16 zeros: run 20 with size 3 gives 0xF0 and
// then symbol 0x43. An end-of-block symbol is added only when the block's last coefficient is
// before 63.
uint64_t Encoder::CountBits(const RunLevelHeader* headers) const {
    BitCounter counter;
    const RunLevelPair* pairs = run_levels;
    const size_t n = NbBlocks();
    for (size_t i = 0; i < n; ++i) {
        const RunLevelHeader& header = headers[i];
        const int set = quant_idx[header.idx];
        const int dc_size = header.dc_code & 15;
        counter.PutCode(dc_codes[set][dc_size]);
        if (dc_size > 0) counter.Put(header.dc_code >> 4, dc_size);
        for (int k = 0; k < header.nb_coeffs; ++k) {
            int run = pairs[k].run;
            const int size = pairs[k].code & 15;
            while (run > 15) {
                counter.PutCode(ac_codes[set][0xF0]);
                run -= 16;
            }
            counter.PutCode(ac_codes[set][run << 4 | size]);
            counter.Put(pairs[k].code >> 4, size);
        }
        if (header.last < 63) counter.PutCode(ac_codes[set][0x00]);
        pairs += header.nb_coeffs;
    }
    return counter.Finish();
}

float Encoder::EstimateSizeBytes(const RunLevelHeader* headers) {
    // The codes are rebuilt first so that tables optimised in this pass are the ones counted.
    BuildHuffmanCodes(false);
    return static_cast<float>(static_cast<double>(EstimateHeaderBits() + CountBits(headers)) / 8.0);
}

// Returns 99 for an empty picture or zero distortion. Otherwise the distortion sum of every block,
// each measured with its component's quantizer, is divided by the sample count, 64 per block. The
// quotient is taken as the mean squared error in 10 * log10(255² / mse). Example: 100 blocks (6400
// samples) with sum 6400 give 10 * log10(65025) ≈ 48.13 dB.
float Encoder::ComputePsnr() {
    if (mb_cols == 0 || mb_rows == 0) return 99;
    uint64_t sum = 0;
    for (int mb_y = 0; mb_y < mb_rows; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols; ++mb_x) {
            const int16_t* block = FetchMacroblock(mb_x, mb_y);
            for (int k = 0; k < nb_comps; ++k)
                for (int b = 0; b < nb_blocks[k]; ++b, block += 64)
                    sum += kernels.distortion(block, quantizers[quant_idx[k]]);
        }
    }
    if (sum == 0) return 99;
    const double n = static_cast<double>(NbBlocks()) * 64;
    return static_cast<float>(10.0 * std::log10(n * 255.0 * 255.0 / static_cast<double>(sum)));
}

// Prepares coefficients once: histograms in adaptive mode, otherwise a precomputed sweep. Then
// each pass scales both matrices from hook->q, measures size or PSNR, remembers the matrices
// nearest the target and lets the hook bisect. The kept matrices are finally reinstated, the
// picture is requantised, and the markers and scan data are written. The header array holds one
// entry per block and is released on every path after it is allocated.
void Encoder::SearchAndEncode() {
    if (!ok) return;
    if (adaptive) CollectHistograms();
    else PrecomputeCoefficients();
    const size_t n = NbBlocks();
    auto* headers = static_cast<RunLevelHeader*>(memory_manager->Allocate(n * sizeof(RunLevelHeader)));
    if (headers == nullptr) {
        ok = false;
        return;
    }
    BuildHuffmanCodes(false);
    uint8_t kept[2][64];
    // kept_value is only a placeholder, because pass 0 is always kept.
    float kept_q = hook->q, kept_value = 0;
    for (int pass = 0; pass < passes && ok; ++pass) {
        hook->pass = pass;
        for (int set = 0; set < 2; ++set) {
            hook->MakePassMatrix(set, quantizers[set].quant);
            FinalizeQuantizer(quantizers[set], q_bias);
        }
        if (adaptive) OptimizeQuantFromHistograms();
        float result;
        if (hook->for_size) {
            if (!QuantizeAndStoreRuns(headers)) break;
            if (optimize_huffman) BuildOptimizedTables(n, headers);
            result = EstimateSizeBytes(headers);
        } else {
            result = ComputePsnr();
        }
        // A later pass replaces the kept one only if strictly nearer the target, so on a tie the
        // earlier pass wins.
        if (pass == 0 || std::fabs(result - hook->target) < std::fabs(kept_value - hook->target)) {
            std::memcpy(kept[0], quantizers[0].quant, 64);
            std::memcpy(kept[1], quantizers[1].quant, 64);
            kept_q = hook->q;
            kept_value = result;
        }
        if (hook->UpdateSearch(result)) break;
    }
    if (ok) {
        for (int set = 0; set < 2; ++set) {
            // Entries below 1 are raised to 1, so no quantiser step is zero.
            for (int i = 0; i < 64; ++i) quantizers[set].quant[i] = kept[set][i] < 1 ? 1 : kept[set][i];
            FinalizeQuantizer(quantizers[set], q_bias);
        }
        hook->q = kept_q;
        hook->value = kept_value;
        // The stored runs are rebuilt from the kept matrices, because the last pass may not be the
        // kept one. Optimised Huffman tables are built from these runs before the tables are
        // written.
        if (QuantizeAndStoreRuns(headers) && optimize_huffman) BuildOptimizedTables(n, headers);
        // Segment order: quantisation tables, frame header, Huffman tables, scan header, then the
        // entropy-coded runs.
        WriteQuantTables();
        WriteFrameHeader();
        WriteHuffmanTables();
        WriteScanHeader();
        WriteStoredRuns(n, headers);
    }
    memory_manager->Release(headers);
}

}  // namespace jpgenc
