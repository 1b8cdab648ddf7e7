// The encoder object: construction and configuration, the encode road from RGB to EOI, and the
// macroblock loaders of the three RGB layouts with edge replication for clipped macroblocks.
#include "jpgenc_encoder.h"

#include <cstring>

#include "jpgenc_quant_tables.h"

namespace jpgenc {
namespace {

// Worst case of one coded block: DC code (16) and value (11), 63 AC codes (16) with values (10),
// EOB (16) bits; every byte may need a stuffed zero byte after it.
constexpr size_t kMaxBlockBits = 16 + 11 + 63 * (16 + 10) + 16;
// Doubling the rounded byte count covers the worst case where every output byte is 0xFF and gets a
// stuffed 0x00 after it: 16 + 11 + 63 * 26 + 16 = 1681 bits, 211 bytes, so 422 bytes are reserved
// per block.
constexpr size_t kMaxBlockBytes = 2 * ((kMaxBlockBits + 7) / 8);
// Bytes still pending in the bit accumulator from earlier writes (at most 3, each stuffed).
constexpr size_t kPendingBytes = 8;

// Copies one 64-entry matrix and raises each 0 entry to 1, so no step in the copy is 0.
void ClampCopy(const uint8_t* in, uint8_t* out) {
    for (int i = 0; i < 64; ++i) out[i] = in[i] < 1 ? 1 : in[i];
}

}  // namespace

// Sets the defaults used when no setter is called: method 4, quality 75 and floors of 1. The
// layout fields keep their initial values until Encode calls SetupLayout. Both quantisers' codes
// pointers are aimed at ac_codes, so they read whatever codes are later built there.
Encoder::Encoder(int mode, int width, int height, int row_stride, const uint8_t* pixels, ByteSink* sink)
    : yuv_mode(mode), W(width), H(height), stride(row_stride), rgb(pixels), converter(GetBlockConverter(mode)),
      memory_manager(SharedDefaultMemory()), reserve_per_block(kMaxBlockBytes), kernels(InitKernelPointers()) {
    bw.sink = sink;
    SetMethodFlags(4);
    SetQuality(75);
    ResetMinQuantMatrices();
    quantizers[0].codes = ac_codes[0];
    quantizers[1].codes = ac_codes[1];
}

// Encode releases the block buffer itself, so normally only the run-level store is still held
// here.
Encoder::~Encoder() {
    if (run_levels != nullptr) memory_manager->Release(run_levels);
    if (block_buffer_raw != nullptr) memory_manager->Release(block_buffer_raw);
}

// Luma (set 0) and chroma (set 1) matrices are both derived from the same quality.
void Encoder::SetQuality(float quality) {
    MakeQuantMatrix(quality, 0, quantizers[0].quant);
    MakeQuantMatrix(quality, 1, quantizers[1].quant);
}

void Encoder::SetQuantMatrices(const uint8_t m[2][64]) {
    // A null argument leaves the current matrices unchanged.
    if (m == nullptr) return;
    ClampCopy(m[0], quantizers[0].quant);
    ClampCopy(m[1], quantizers[1].quant);
}

// m x (256 - tolerance) >> 8, clamped to 1..255.
static void ReduceMatrix(const uint8_t* m, int tolerance, uint8_t* out) {
    // Example: entry 16 with tolerance 25 gives 16 * 231 >> 8 = 14, and tolerance 0 leaves it at
    // 16. A tolerance of 256 or more gives 1 everywhere, and a negative one raises entries, capped
    // at 255.
    for (int i = 0; i < 64; ++i) {
        // 64-bit so that a tolerance far outside 0..100 cannot overflow.
        const int64_t v = (m[i] * (256 - static_cast<int64_t>(tolerance))) >> 8;
        out[i] = static_cast<uint8_t>(v < 1 ? 1 : v > 255 ? 255 : v);
    }
}

void Encoder::SetMinQuantMatrices(const uint8_t m[2][64], int tolerance) {
    // A null argument leaves the current floors unchanged.
    if (m == nullptr) return;
    ReduceMatrix(m[0], tolerance, quantizers[0].min_quant);
    ReduceMatrix(m[1], tolerance, quantizers[1].min_quant);
}

void Encoder::ResetMinQuantMatrices() {
    // A floor of 1 everywhere is the lowest step any quantiser entry can take, so it sets no
    // limit.
    std::memset(quantizers[0].min_quant, 1, 64);
    std::memset(quantizers[1].min_quant, 1, 64);
}

void Encoder::SetMethodFlags(int m) {
    // Example: method 4 sets adaptive, optimize_huffman, keep_coefficients and keep_run_levels but
    // not trellis. Method 3 keeps coefficients but uses the fixed tables and stores no run-levels.
    adaptive = m > 2;
    optimize_huffman = m != 0 && m != 3;
    keep_coefficients = m == 3 || m == 4 || m == 7;
    keep_run_levels = m > 6 || m == 1 || m == 4 || m == 5;
    trellis = m > 6;
}

void Encoder::SetMetadata(const std::string& data, int kind) {
    // Any kind other than 0, 1 or 2 replaces the raw markers. A second call of the same kind
    // overwrites the first.
    std::string& target = kind == 0 ? iccp : kind == 1 ? exif : kind == 2 ? xmp : app_markers;
    try {
        target = data;
    } catch (...) {
        // Encode checks ok first, so it then returns false before writing anything.
        ok = false;  // the copy could not be allocated: the encode fails
    }
}

bool Encoder::ApplySettings(const EncodeSettings& s) {
    // Unlike SetQuantMatrices, the matrices are always replaced here. Floors come from min_quant
    // only when limit_quantization is set; otherwise they are reset to 1.
    ClampCopy(s.quant[0], quantizers[0].quant);
    ClampCopy(s.quant[1], quantizers[1].quant);
    if (s.limit_quantization) SetMinQuantMatrices(s.min_quant, s.min_quant_tolerance);
    else ResetMinQuantMatrices();
    SetMethodFlags(MethodOf(s));
    q_bias = s.quantization_bias;
    max_increase[0] = s.luma_max_increase;
    max_increase[1] = s.chroma_max_increase;
    // A failed copy returns false before passes, the hook or the memory manager are set. The
    // members assigned above keep their new values.
    try {
        exif = s.exif;
        xmp = s.xmp;
        iccp = s.iccp;
        app_markers = s.app_markers;
    } catch (...) {
        return false;
    }
    // Example: 0 becomes 1 and 50 becomes 20. More than one pass forces both stores on, whatever
    // the method chose, and uses the settings' search hook or else the encoder's own.
    passes = s.passes < 1 ? 1 : s.passes > 20 ? 20 : s.passes;
    if (passes > 1) {
        keep_coefficients = true;
        keep_run_levels = true;
        hook = s.search_hook != nullptr ? s.search_hook : &own_hook;
        if (!hook->SetupSearch(s)) return false;
    }
    // Set last. The large buffers are only allocated once Encode runs, so they all come from this
    // manager.
    memory_manager = s.memory != nullptr ? s.memory : SharedDefaultMemory();
    return true;
}

void Encoder::SetupLayout() {
    // Mode 1 is 4:2:0 (four luma blocks, then one Cb and one Cr, in a 16x16 macroblock), mode 3 is
    // 4:4:4 and mode 4 is grey. Any other mode leaves nb_comps at 0, which Encode rejects.
    switch (yuv_mode) {
        case 1:
            nb_comps = 3;
            quant_idx[0] = 0, quant_idx[1] = 1, quant_idx[2] = 1;
            nb_blocks[0] = 4, nb_blocks[1] = 1, nb_blocks[2] = 1;
            sampling[0] = 0x22, sampling[1] = 0x11, sampling[2] = 0x11;
            mb_w = mb_h = 16;
            blocks_per_mb = 6;
            break;
        case 3:
            nb_comps = 3;
            quant_idx[0] = 0, quant_idx[1] = 1, quant_idx[2] = 1;
            nb_blocks[0] = nb_blocks[1] = nb_blocks[2] = 1;
            sampling[0] = sampling[1] = sampling[2] = 0x11;
            mb_w = mb_h = 8;
            blocks_per_mb = 3;
            break;
        case 4:
            nb_comps = 1;
            quant_idx[0] = 0;
            nb_blocks[0] = 1;
            sampling[0] = 0x11;
            mb_w = mb_h = 8;
            blocks_per_mb = 1;
            break;
        default:
            break;
    }
}

bool Encoder::Encode() {
    if (!ok) return false;
    // Both quantisers are finalised, and the standard tables installed, before each encode. Only
    // then is the layout set and the geometry checked.
    FinalizeQuantizer(quantizers[0], q_bias);
    FinalizeQuantizer(quantizers[1], q_bias);
    quantizers[0].codes = ac_codes[0];
    quantizers[1].codes = ac_codes[1];
    huffman_tables[0] = &kStandardDcLuma;
    huffman_tables[1] = &kStandardDcChroma;
    huffman_tables[2] = &kStandardAcLuma;
    huffman_tables[3] = &kStandardAcChroma;
    SetupLayout();
    // This check must follow SetupLayout, because nb_comps is only set there.
    if (nb_comps == 0 || W <= 0 || H <= 0 || W > kMaxDimension || H > kMaxDimension || rgb == nullptr ||
        bw.sink == nullptr)
        return false;
    // The counts round up. Example: W = 100 with 16-pixel macroblocks gives 7 columns, the last
    // with 4 visible pixels.
    mb_cols = (W + mb_w - 1) / mb_w;
    mb_rows = (H + mb_h - 1) / mb_h;

    // Kept coefficients need one slot per macroblock; otherwise a single slot is refilled for each
    // macroblock. Each block takes 64 int16 (128 bytes), and the extra 15 bytes let the view round
    // up to a 16-byte boundary.
    const size_t nb_mb = keep_coefficients ? static_cast<size_t>(mb_cols) * mb_rows : 1;
    block_buffer_raw = memory_manager->Allocate(nb_mb * blocks_per_mb * 128 + 15);
    if (block_buffer_raw == nullptr) {
        ok = false;
        return false;
    }
    block_buffer = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(block_buffer_raw) + 15) & ~uintptr_t{15});
    coeffs_ready = false;

    WriteSoi();
    // The end of Encode is skipped on this path, so the block buffer is released here.
    if (!WriteRawMarkers(app_markers) || !WriteExifSegment(exif) || !WriteIccSegments(iccp) ||
        !WriteXmpSegment(xmp)) {
        memory_manager->Release(block_buffer_raw);
        block_buffer_raw = nullptr;
        block_buffer = nullptr;
        return false;
    }
    if (passes > 1) {
        SearchAndEncode();
    } else {
        // Adaptive quantisation changes the matrices from histograms, so DQT can only be written
        // after it.
        if (adaptive) {
            CollectHistograms();
            OptimizeQuantFromHistograms();
        }
        WriteQuantTables();
        WriteFrameHeader();
        if (optimize_huffman) {
            EncodeTwoPass();
        } else {
            WriteHuffmanTables();
            WriteScanHeader();
            EncodeOnePass();
        }
    }
    WriteEoi();
    if (ok) {
        // The bw.pos bytes written so far are passed to ReserveOutput with no further room asked.
        // On success the position resets and FinishOutput decides the result; otherwise the output
        // is discarded.
        if (bw.sink->ReserveOutput(bw.pos, 0, &bw.buf)) {
            bw.pos = 0;
            ok = bw.sink->FinishOutput();
        } else {
            bw.sink->DiscardOutput();
            ok = false;
        }
    }
    // WriteStoredRuns may already have released the buffer, hence the null check.
    if (block_buffer_raw != nullptr) memory_manager->Release(block_buffer_raw);
    block_buffer_raw = nullptr;
    block_buffer = nullptr;
    return ok;
}

int16_t* Encoder::FetchMacroblock(int mb_x, int mb_y) {
    // With kept coefficients each macroblock owns the slot at (mb_y * mb_cols + mb_x) *
    // blocks_per_mb blocks. It is loaded and transformed only until coeffs_ready is set; later
    // passes then reuse the stored transform output.
    if (coeffs_ready || keep_coefficients) {
        int16_t* blocks = block_buffer + (static_cast<size_t>(mb_y) * mb_cols + mb_x) * blocks_per_mb * 64;
        if (!coeffs_ready) {
            // Only the partial last column or row is clipped. W = 100, mb_w = 16 gives 100 / 16 =
            // 6, the last index. W = 96 also gives 6, one past the last index 5, so nothing is
            // clipped.
            LoadMacroblock(mb_x, mb_y, mb_x == W / mb_w || mb_y == H / mb_h, blocks);
            kernels.dct(blocks, blocks_per_mb);
        }
        return blocks;
    }
    // Without kept coefficients the one shared slot is loaded again on every call.
    LoadMacroblock(mb_x, mb_y, mb_x == W / mb_w || mb_y == H / mb_h, block_buffer);
    kernels.dct(block_buffer, blocks_per_mb);
    return block_buffer;
}

int Encoder::QuantizeBlock(const int16_t* coeffs, int component, RunLevelHeader* header, RunLevelPair* pairs) {
    // The matrix comes from the component's set (luma 0, chroma 1). The returned level is the
    // quantised DC value, which callers code as a difference.
    const QuantizerState& q = quantizers[quant_idx[component]];
    if (trellis) return TrellisQuantizeBlock(coeffs, component, q, header, pairs);
    return kernels.quantize(coeffs, component, q, header, pairs);
}

void Encoder::LoadFromRgb(int mb_x, int mb_y, bool clipped, int16_t* blocks) {
    // Points at the macroblock's top-left pixel, with 3 bytes per pixel.
    const uint8_t* src = rgb + static_cast<size_t>(mb_y) * mb_h * stride + static_cast<size_t>(mb_x) * mb_w * 3;
    if (!clipped) {
        converter(src, stride, blocks);
        return;
    }
    // Visible part of the macroblock. The rest of clip_buffer repeats the last visible column
    // rightward and the last visible row downward, so the converter always reads a full
    // macroblock.
    const int vw = W - mb_x * mb_w < mb_w ? W - mb_x * mb_w : mb_w;
    const int vh = H - mb_y * mb_h < mb_h ? H - mb_y * mb_h : mb_h;
    const int row_bytes = mb_w * 3;
    for (int y = 0; y < mb_h; ++y) {
        uint8_t* row = clip_buffer + y * row_bytes;
        if (y < vh) {
            std::memcpy(row, src + static_cast<size_t>(y) * stride, static_cast<size_t>(vw) * 3);
            for (int x = vw; x < mb_w; ++x) std::memcpy(row + 3 * x, row + 3 * (vw - 1), 3);
        } else {
            std::memcpy(row, clip_buffer + (vh - 1) * row_bytes, row_bytes);
        }
    }
    // clip_buffer is packed, so its stride is one macroblock row.
    converter(clip_buffer, row_bytes, blocks);
}

void Encoder420::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) {
    LoadFromRgb(mb_x, mb_y, clipped, blocks);
    // Example: W - mb_x * 16 = 4 gives visible_w 4, so the right-hand luma blocks are hidden.
    if (clipped) FillInvisibleLumaBlocks(W - mb_x * 16, H - mb_y * 16, blocks);
}

void Encoder444::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) {
    LoadFromRgb(mb_x, mb_y, clipped, blocks);
}

void Encoder400::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) {
    LoadFromRgb(mb_x, mb_y, clipped, blocks);
}

namespace {

void FillWithMean(const int16_t* from, int16_t* to) {
    int sum = 0;
    for (int i = 0; i < 64; ++i) sum += from[i];
    // (sum + 32) >> 6 divides by 64, rounding halves up.
    const int16_t mean = static_cast<int16_t>((sum + 32) >> 6);
    for (int i = 0; i < 64; ++i) to[i] = mean;
}

}  // namespace

// The luma blocks are y0 top-left, y1 top-right, y2 bottom-left and y3 bottom-right. A visible
// width of up to 8 hides the right column, and a visible height of up to 8 hides the bottom row.
// When only y0 is visible, all three others take its mean.
void FillInvisibleLumaBlocks(int visible_w, int visible_h, int16_t* blocks) {
    int16_t* y0 = blocks;
    int16_t* y1 = blocks + 64;
    int16_t* y2 = blocks + 128;
    int16_t* y3 = blocks + 192;
    if (visible_w <= 8 && visible_h > 8) {
        FillWithMean(y0, y1);
        FillWithMean(y2, y3);
    } else if (visible_w <= 8) {
        FillWithMean(y0, y1);
        FillWithMean(y0, y2);
        FillWithMean(y0, y3);
    } else if (visible_h <= 8) {
        FillWithMean(y1, y2);
        FillWithMean(y1, y3);
    }
}

bool Encoder::EnsureOutputSpace(int nb_blocks_to_write) {
    // A computed bound rather than a fixed slice: no block content can write past it.
    return ReserveSegment(nb_blocks_to_write * reserve_per_block + kPendingBytes);
}

bool Encoder::GrowRunLevelStore() {
    // Room for one more macroblock: six blocks of at most 64 pairs.
    if (max_run_levels - nb_run_levels >= 384) return true;
    // Starts at 8192 pairs and doubles. The size check keeps capacity * sizeof from wrapping. On
    // allocation failure the old store stays in place and the encode is marked failed.
    const size_t capacity = max_run_levels == 0 ? 8192 : 2 * max_run_levels;
    void* bigger = capacity < SIZE_MAX / sizeof(RunLevelPair)
                       ? memory_manager->Allocate(capacity * sizeof(RunLevelPair))
                       : nullptr;
    if (bigger == nullptr) {
        ok = false;
        return false;
    }
    // The contents are copied before the old store is released.
    if (nb_run_levels != 0) std::memcpy(bigger, run_levels, nb_run_levels * sizeof(RunLevelPair));
    if (run_levels != nullptr) memory_manager->Release(run_levels);
    run_levels = static_cast<RunLevelPair*>(bigger);
    max_run_levels = capacity;
    return true;
}

}  // namespace jpgenc
