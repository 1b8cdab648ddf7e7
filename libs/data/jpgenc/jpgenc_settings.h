// The encoder's settings record and the library's entry functions: packed 8-bit RGB in, baseline
// JPEG out. None of them throws; every failure is a false or zero result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jpgenc {

class ByteSink;
class MemoryManager;
class SearchHook;
class Encoder;

// Largest picture side a baseline frame header can carry.
constexpr int kMaxDimension = 65535;

struct EncodeSettings {
    EncodeSettings();
    explicit EncodeSettings(float quality);

    // Every scalar back to its default and both matrices for `quality`; keeps the metadata
    // strings, search_hook and memory.
    void Reset(float quality);
    // Both matrices by the quality rule (MakeQuantMatrix).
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

// Method number of the settings' switches (see Encoder::SetMethodFlags).
int MethodOf(const EncodeSettings& settings);

// Encodes into *out (emptied first). Returns false, with *out empty, on any failure.
bool EncodeToString(const uint8_t* rgb, int width, int height, int stride, const EncodeSettings& settings,
                    std::string* out);
// Encodes into a caller's sink. Refuses null pointers, sizes <= 0 or above kMaxDimension, and
// stride < 3 * width.
bool EncodeWithSettings(const uint8_t* rgb, int width, int height, int stride, const EncodeSettings& settings,
                        ByteSink* sink);
// The encoder of a sampling mode (0 is chosen by ChooseSamplingMode), or null. Delete it when done.
Encoder* CreateEncoder(const uint8_t* rgb, int width, int height, int stride, int yuv_mode, ByteSink* sink);

bool EncodeWithQuality(const uint8_t* rgb, int width, int height, float quality, std::string* out);
// Encodes into a new buffer handed to *out (release with FreeBuffer) and returns its size, or 0.
size_t EncodeToBuffer(const uint8_t* rgb, int width, int height, int stride, uint8_t** out, float quality,
                      int method, int yuv_mode);
size_t EncodeToBufferWithQuality(const uint8_t* rgb, int width, int height, float quality, uint8_t** out);
size_t EncodeSettingsToBuffer(const uint8_t* rgb, int width, int height, int stride,
                              const EncodeSettings& settings, uint8_t** out);

// Whether the SSE2 kernels are in use.
bool SupportsSse2();

// 4 (grey) when nearly every pixel is neutral, else 1 (4:2:0).
int ChooseSamplingMode(const uint8_t* rgb, int width, int height, int stride);
// Sharp 4:2:0: full-resolution Y and half-resolution Cb, Cr planes ((W + 1) / 2 wide and high),
// fitted in linear light.
void ConvertSharpYuv420(const uint8_t* rgb, int width, int height, int stride, uint8_t* y, uint8_t* cb,
                        uint8_t* cr);

}  // namespace jpgenc
