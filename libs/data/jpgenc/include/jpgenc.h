// The JPEG encoder library: baseline JPEG from packed 8-bit RGB (4:2:0, 4:4:4 and grey sampling,
// adaptive and trellis quantisation, optimised Huffman tables, Exif, ICC, XMP and raw segments),
// plus readers of the quantisation tables and picture size of existing JPEG streams and the
// quality estimate. This is the library's public face: the settings record, the entry
// functions, the output sinks and memory managers, and the readers. None of them throws; every
// failure is a false or zero result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jpgenc {

class ByteSink;
class MemoryManager;
class SearchHook;

// Largest picture side a baseline frame header can carry.
constexpr int kMaxDimension = 65535;

struct EncodeSettings {
    EncodeSettings();
    explicit EncodeSettings(float quality);

    // Every scalar back to its default and both matrices for `quality`; keeps the metadata
    // strings, search_hook and memory.
    void Reset(float quality);
    // Both matrices by the quality rule (the standard tables of ITU-T T.81 Annex K scaled).
    void SetQuality(float quality);
    // quant = trunc(m * 100 / r + 0.5) clamped to 1..255, r = max(reduction, 1); nothing for null m.
    void SetMatrices(const uint8_t m[2][64], float reduction);
    // on: min_quant = the current quant, tolerance clamped to 0..100.
    void LockMinimumMatrices(bool on, int tolerance);
    // Takes the bounds as given and switches them on.
    void LockMinimumMatrices(const uint8_t m[2][64]);
    void ClearMetadata();

    int32_t yuv_mode = 0;      // 0 automatic, 1 4:2:0, 2 sharp 4:2:0, 3 4:4:4, 4 grey
    uint8_t huffman_mode = 0;  // 0 standard tables, 1 and 2 optimised tables
    bool adaptive_quantization = true;
    bool use_trellis = false;
    int32_t target_mode = 0;   // search only: 1 = target_value in bytes, otherwise PSNR in dB
    float target_value = 0;
    int32_t passes = 1;        // 1 = no search; applied clamped to 1..20
    float tolerance = 1.0f;    // percent of the target
    float qmin = 0;
    float qmax = 100;
    int32_t quantization_bias = 120;  // AC rounding offset in 1/256 of a step
    int32_t luma_max_increase = 12;
    int32_t chroma_max_increase = 1;
    SearchHook* search_hook = nullptr;  // null = the encoder's own
    std::string exif;         // payload of an APP1 "Exif" segment
    std::string xmp;          // XMP main packet (APP1)
    std::string iccp;         // ICC profile (APP2 chunks)
    std::string app_markers;  // complete segments copied after SOI
    MemoryManager* memory = nullptr;  // null = SharedDefaultMemory()
    uint8_t quant[2][64];     // [0] luma, [1] chroma, natural order
    uint8_t min_quant[2][64] = {};
    bool limit_quantization = false;
    int32_t min_quant_tolerance = 0;  // 0..100, in 256ths
};

// Search strategy of a multi-pass encode (EncodeSettings::passes > 1): brackets the quality toward
// a size or PSNR target. The encoder has its own; a caller may hand in a subclass through
// EncodeSettings::search_hook.
class SearchHook {
public:
    virtual bool SetupSearch(const EncodeSettings& settings);
    virtual void MakePassMatrix(int idx, uint8_t out[64]);
    // Records a pass's result; true when the search is done.
    virtual bool UpdateSearch(float result);
    virtual ~SearchHook() = default;

    float q = 75;
    float qmin = 0, qmax = 100;
    float target = 0;
    float tolerance = 0.01f;
    bool for_size = false;
    float value = 0;
    int32_t pass = 0;
};

// Method number 0..8 of the settings' switches: with adaptive quantisation off, huffman_mode;
// on without trellis, huffman_mode + 3; on with trellis, 7 for huffman_mode 1 and 3 otherwise.
// It is the one channel from these switches to the encoder.
int MethodOf(const EncodeSettings& settings);

// Encodes into *out (emptied first). Returns false, with *out empty, on any failure.
bool EncodeToString(const uint8_t* rgb, int width, int height, int stride, const EncodeSettings& settings,
                    std::string* out);
// Encodes into a caller's sink. Refuses null pointers, sizes <= 0 or above kMaxDimension, and
// stride < 3 * width.
bool EncodeWithSettings(const uint8_t* rgb, int width, int height, int stride, const EncodeSettings& settings,
                        ByteSink* sink);

bool EncodeWithQuality(const uint8_t* rgb, int width, int height, float quality, std::string* out);
// Encodes into a new buffer handed to *out (release with FreeBuffer) and returns its size, or 0.
size_t EncodeToBuffer(const uint8_t* rgb, int width, int height, int stride, uint8_t** out, float quality,
                      int method, int yuv_mode);
size_t EncodeToBufferWithQuality(const uint8_t* rgb, int width, int height, float quality, uint8_t** out);
size_t EncodeSettingsToBuffer(const uint8_t* rgb, int width, int height, int stride,
                              const EncodeSettings& settings, uint8_t** out);

// Whether the SSE2 kernels are in use.
bool SupportsSse2();

// ---------------------------------------------------------------------------------------------
// Output sinks and memory managers.

// Output of an encode. The encoder writes into areas the sink hands out.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // `used` bytes were written into the area of the previous call (0 on the first): commit
    // them, then hand out `extra` further bytes at *out (null when extra is 0). False when the
    // sink cannot provide them.
    virtual bool ReserveOutput(size_t used, size_t extra, uint8_t** out) = 0;
    // The output is complete: trim to the committed bytes.
    virtual bool FinishOutput() = 0;
    // Drop all output.
    virtual void DiscardOutput() = 0;
};

// Sink that appends to a caller's std::string or std::vector<uint8_t> (not owned).
template <typename Container>
class Sink : public ByteSink {
public:
    explicit Sink(Container* container) : container_(container) {}
    bool ReserveOutput(size_t used, size_t extra, uint8_t** out) override;
    bool FinishOutput() override;
    void DiscardOutput() override;

private:
    Container* container_;
    size_t total = 0;  // committed bytes
};
extern template class Sink<std::string>;
extern template class Sink<std::vector<uint8_t>>;

// Shared pointers owning a new sink over the caller's container; null if allocation fails.
std::shared_ptr<ByteSink> MakeStringSink(std::string* out);
std::shared_ptr<ByteSink> MakeVectorSink(std::vector<uint8_t>* out);

// Sink that owns a growing buffer; TakeBuffer hands it to the caller (release with FreeBuffer).
class MemorySink : public ByteSink {
public:
    explicit MemorySink(size_t expected);
    ~MemorySink() override;
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;
    bool ReserveOutput(size_t used, size_t extra, uint8_t** out) override;
    bool FinishOutput() override { return true; }
    void DiscardOutput() override;
    void TakeBuffer(uint8_t** data, size_t* size);
    size_t capacity() const { return capacity_; }

private:
    uint8_t* buffer_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

// Allocator of the encoder's large working buffers.
class MemoryManager {
public:
    virtual ~MemoryManager() = default;
    virtual void* Allocate(size_t size) = 0;  // null on failure
    virtual void Release(void* ptr) = 0;
};

class DefaultMemory : public MemoryManager {
public:
    void* Allocate(size_t size) override;
    void Release(void* ptr) override;
};
// The process-wide default manager (malloc and free, no state).
MemoryManager* SharedDefaultMemory();

// Releases a buffer handed out by MemorySink::TakeBuffer or the EncodeToBuffer functions.
void FreeBuffer(const uint8_t* buffer);

// ---------------------------------------------------------------------------------------------
// Existing JPEG streams: quantisation tables, picture size and the quality estimate. Matrices are
// uint8[64] in natural (row-major) order; a pair is [0] luma (table id 0) and [1] chroma (id 1).

// The integer quality 0..100 whose matrix of table idx is nearest (least squared difference)
// to `matrix`; ties keep the lowest quality.
float EstimateQuality(const uint8_t matrix[64], int idx);

// Reads the DQT segments before the first SOS of a JPEG stream. Tables 0 and 1 go to out
// (16-bit entries capped at 255, zero entries stored as 1); both are zeroed first. Returns the
// number of distinct table ids met (0..4), or 0 for data that is not a well-formed JPEG head.
int ReadQuantTables(const uint8_t* data, size_t size, uint8_t out[2][64]);
int ReadQuantTablesFromString(const std::string& data, uint8_t out[2][64]);

// Reads width and height from the first SOF0/SOF1 segment. When is_yuv420 is not null it is set
// to whether the frame has three components sampled 2x2, 1x1, 1x1. False when no usable frame
// header is found.
bool ReadJpegDimensions(const uint8_t* data, size_t size, int* width, int* height, int* is_yuv420);
bool ReadJpegDimensionsFromString(const std::string& data, int* width, int* height, int* is_yuv420);

}  // namespace jpgenc
