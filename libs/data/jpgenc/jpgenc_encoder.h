// The encoder object: one picture's geometry, quantisers, Huffman tables and counters, output
// bit writer and working buffers, and the encode from RGB samples to the end-of-image marker.
// Each sampling layout is a subclass that fetches one macroblock of level-shifted YCbCr blocks.
// Its state is its own: the library's entry functions (jpgenc.h) create it with CreateEncoder,
// configure it with the setters or ApplySettings, call Encode once and delete it. Internal to
// the library and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jpgenc.h"
#include "jpgenc_kernels.h"

namespace jpgenc {

// A Huffman table as written in DHT (ITU-T T.81 B.2.4.2).
struct HuffmanTableSpec {
    uint8_t counts[16];     // codes of each length 1..16 (BITS)
    const uint8_t* values;  // symbols in code order (HUFFVAL), not owned
    uint8_t nb_values;
};
// ITU-T T.81 Annex K Tables K.3 (luma DC), K.4 (chroma DC), K.5 (luma AC), K.6 (chroma AC).
extern const HuffmanTableSpec kStandardDcLuma, kStandardDcChroma, kStandardAcLuma, kStandardAcChroma;

// Optimal code for the counted symbols (12 or 256), limited to 16 bits (T.81 K.2); writes counts,
// the symbols into out->values (which must point at nb_symbols bytes) and nb_values.
void BuildOptimalHuffmanTable(HuffmanTableSpec* out, const uint32_t* freq, int nb_symbols);
// DC difference coding: size | bits << 4; updates *pred.
uint16_t EncodeDcDelta(int dc, int* pred);

// Bit accumulator writing into the sink's current reservation (T.81 F.1.2.3 byte stuffing).
struct BitWriter {
    ByteSink* sink = nullptr;
    int32_t nb_bits = 0;
    uint32_t bits = 0;  // MSB-aligned
    size_t pos = 0;     // bytes written into the current reservation
    uint8_t* buf = nullptr;
};
// Pads the pending bits with one-bits to a whole byte and emits everything pending.
void FlushBits(BitWriter& bw);

class Encoder {
public:
    Encoder(int yuv_mode, int width, int height, int stride, const uint8_t* rgb, ByteSink* sink);
    virtual ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // The whole encode; true when the sink holds a complete JPEG stream.
    bool Encode();
    // Matrices, method (the one channel from the settings' switches), bias, limits, metadata,
    // passes and search set-up, memory manager: in that order. False when the search set-up
    // refuses the settings.
    bool ApplySettings(const EncodeSettings& settings);

    void SetQuality(float quality);
    void SetQuantMatrices(const uint8_t m[2][64]);
    void SetMinQuantMatrices(const uint8_t m[2][64], int tolerance);
    void ResetMinQuantMatrices();
    // Method 0..8 -> adaptive (m > 2), optimize_huffman (m != 0, 3), keep_coefficients (3, 4, 7),
    // keep_run_levels (m > 6 or 1, 4, 5), trellis (m > 6).
    void SetMethodFlags(int method);
    void SetQuantizationBias(int bias) { q_bias = bias; }
    void SetAdaptiveLimits(int luma, int chroma) { max_increase[0] = luma; max_increase[1] = chroma; }
    // kind 0 ICC profile, 1 Exif, 2 XMP, any other raw markers.
    void SetMetadata(const std::string& data, int kind);

    // True once a step has failed (the set-up included); every later writer then does nothing.
    bool Failed() const { return !ok; }

protected:
    // Fills blocks_per_mb consecutive 8x8 blocks (row-major int16) for the macroblock.
    virtual void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) = 0;
    // The macroblock from the RGB picture through the layout's converter, edges repeated.
    void LoadFromRgb(int mb_x, int mb_y, bool clipped, int16_t* blocks);

private:
    void SetupLayout();

    // Adaptive quantisation.
    void CollectHistograms();
    void OptimizeQuantFromHistograms();

    // Entropy coding.
    void BuildHuffmanCodes(bool ac_only);
    void WriteBlock(const RunLevelHeader& header, const RunLevelPair* pairs);
    void CountBlockSymbols(const RunLevelHeader& header, const RunLevelPair* pairs);
    void ResetCounters();
    void BuildOptimizedTables();
    void BuildOptimizedTables(size_t nb_blocks, const RunLevelHeader* headers);
    bool EnsureOutputSpace(int nb_blocks);
    bool GrowRunLevelStore();
    void EncodeOnePass();
    void EncodeTwoPass();
    void WriteStoredRuns(size_t nb_blocks, const RunLevelHeader* headers);

    // Segments (ITU-T T.81 B.2).
    void WriteSoi();
    bool WriteRawMarkers(const std::string& data);
    bool WriteExifSegment(const std::string& data);
    bool WriteIccSegments(const std::string& data);
    bool WriteXmpSegment(const std::string& data);
    bool WriteApp1Segment(const char* id, size_t id_size, const std::string& data);
    void WriteQuantTables();
    void WriteFrameHeader();
    void WriteHuffmanTables();
    void WriteScanHeader();
    void WriteEoi();

    // Size and PSNR search.
    void SearchAndEncode();
    void PrecomputeCoefficients();
    bool QuantizeAndStoreRuns(RunLevelHeader* headers);
    float EstimateSizeBytes(const RunLevelHeader* headers);
    // Bits of the coded blocks with the code tables in force, stuffing bytes included.
    uint64_t CountBits(const RunLevelHeader* headers) const;
    uint64_t EstimateHeaderBits() const;
    float ComputePsnr();

    // The picture's macroblock blocks, loaded and transformed (or read from the stored picture).
    int16_t* FetchMacroblock(int mb_x, int mb_y);
    // Quantises one block with the kernel or the trellis.
    int QuantizeBlock(const int16_t* coeffs, int component, RunLevelHeader* header, RunLevelPair* pairs);
    // Reserves `size` bytes for a segment; false (after discarding) when refused.
    bool ReserveSegment(size_t size);
    size_t NbBlocks() const { return static_cast<size_t>(mb_cols) * mb_rows * blocks_per_mb; }

    int32_t yuv_mode;
    int32_t nb_comps = 0;
    int32_t quant_idx[3] = {};
    int32_t nb_blocks[3] = {};
    uint8_t sampling[3] = {};
    int32_t mb_w = 8, mb_h = 8;
    int32_t blocks_per_mb = 1;

protected:
    int32_t W, H;  // picture size

private:
    int32_t stride;
    int32_t mb_cols = 0, mb_rows = 0;
    const uint8_t* rgb;
    uint8_t clip_buffer[16 * 16 * 3];
    BlockConverter converter;

protected:
    bool ok = true;  // cleared by the first failure

private:
    BitWriter bw;
    std::string iccp, xmp, exif, app_markers;
    bool optimize_huffman = false, adaptive = false, keep_coefficients = false, keep_run_levels = false,
         trellis = false;
    int32_t q_bias = 120;
    QuantizerState quantizers[2];
    int32_t dc_pred[3] = {};
    void* block_buffer_raw = nullptr;
    int16_t* block_buffer = nullptr;  // 16-byte aligned view of block_buffer_raw
    bool coeffs_ready = false;
    RunLevelPair* run_levels = nullptr;
    size_t nb_run_levels = 0, max_run_levels = 0;
    const HuffmanTableSpec* huffman_tables[4] = {};  // DC 0, DC 1, AC 0, AC 1
    uint32_t ac_codes[2][256] = {};
    uint32_t dc_codes[2][12] = {};
    uint32_t ac_freq[2][256] = {};
    uint32_t dc_freq[2][12] = {};
    uint8_t optimized_symbols[2][256 + 12] = {};
    HuffmanTableSpec optimized_tables[4] = {};
    int32_t max_increase[2] = {12, 1};
    int32_t histograms[2][64][129];
    int32_t passes = 1;
    SearchHook own_hook;
    SearchHook* hook = nullptr;

protected:
    MemoryManager* memory_manager;  // allocator of the large buffers

private:
    size_t reserve_per_block;  // output bound of one block (see EnsureOutputSpace)
    const Kernels& kernels;
};

class Encoder420 : public Encoder {
public:
    Encoder420(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
        : Encoder(1, width, height, stride, rgb, sink) {}

protected:
    void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) override;
};

class Encoder444 : public Encoder {
public:
    Encoder444(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
        : Encoder(3, width, height, stride, rgb, sink) {}

protected:
    void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) override;
};

class Encoder400 : public Encoder {
public:
    Encoder400(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink)
        : Encoder(4, width, height, stride, rgb, sink) {}

protected:
    void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) override;
};

// 4:2:0 from planes made once by ConvertSharpYuv420.
class EncoderSharp420 : public Encoder420 {
public:
    EncoderSharp420(int width, int height, int stride, const uint8_t* rgb, ByteSink* sink);
    ~EncoderSharp420() override;

protected:
    void LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) override;

private:
    uint8_t* y_plane = nullptr;
    int y_stride = 0;
    uint8_t* cb_plane = nullptr;
    uint8_t* cr_plane = nullptr;
    int uv_stride = 0;
    void* planes = nullptr;
    MemoryManager* planes_memory = nullptr;  // the manager that allocated `planes`
};

// The encoder of a sampling mode (0 is chosen by ChooseSamplingMode), or null. Delete it when done.
Encoder* CreateEncoder(const uint8_t* rgb, int width, int height, int stride, int yuv_mode, ByteSink* sink);

// 4 (grey) when nearly every pixel is neutral, else 1 (4:2:0).
int ChooseSamplingMode(const uint8_t* rgb, int width, int height, int stride);
// Sharp 4:2:0: full-resolution Y and half-resolution Cb, Cr planes ((W + 1) / 2 wide and high),
// fitted in linear light.
void ConvertSharpYuv420(const uint8_t* rgb, int width, int height, int stride, uint8_t* y, uint8_t* cb,
                        uint8_t* cr);

// Replaces luma blocks of a clipped 4:2:0 macroblock that lie wholly outside the picture by the
// mean of the block before them in coding order (so they cost no AC and a zero DC difference).
void FillInvisibleLumaBlocks(int visible_w, int visible_h, int16_t* blocks);

}  // namespace jpgenc
