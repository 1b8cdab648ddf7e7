// The settings record, the method rule, and the entry functions that create, configure, run and
// destroy an encoder.
#include "jpgenc.h"

#include <cstring>
#include <new>

#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"

namespace jpgenc {

// Quality 75 sets both matrices; every other field comes from its in-class initialiser.
EncodeSettings::EncodeSettings() { SetQuality(75); }

EncodeSettings::EncodeSettings(float quality) { SetQuality(quality); }

// Leaves exif, xmp, iccp, app_markers, search_hook and memory as they were.
void EncodeSettings::Reset(float quality) {
    yuv_mode = 0;
    huffman_mode = 0;
    adaptive_quantization = true;
    use_trellis = false;
    target_mode = 0;
    target_value = 0;
    passes = 1;
    tolerance = 1.0f;
    qmin = 0;
    qmax = 100;
    quantization_bias = 120;
    luma_max_increase = 12;
    chroma_max_increase = 1;
    // Zero minimum bounds, with limit_quantization off just above.
    std::memset(min_quant, 0, sizeof(min_quant));
    limit_quantization = false;
    min_quant_tolerance = 0;
    SetQuality(quality);
}

// Table 0 is built with the luma rule and table 1 with the chroma rule.
void EncodeSettings::SetQuality(float quality) {
    MakeQuantMatrix(quality, 0, quant[0]);
    MakeQuantMatrix(quality, 1, quant[1]);
}

// Example: entry 16 with reduction 50 gives 16 * 100 / 50 + 0.5 = 32.5, stored as 32. A reduction
// of 0.5 is raised to 1, giving 1600.5, which is clamped to 255.
void EncodeSettings::SetMatrices(const uint8_t m[2][64], float reduction) {
    if (m == nullptr) return;
    // A NaN fails the comparison, so r falls back to 1.
    const float r = reduction > 1.0f ? reduction : 1.0f;  // also for a NaN reduction
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) {
            const float v = m[t][i] * 100.0f / r + 0.5f;
            quant[t][i] = static_cast<uint8_t>(v >= 255.0f ? 255 : v >= 1.0f ? static_cast<int>(v) : 1);
        }
}

// Snapshots whatever quant holds now, so SetQuality or SetMatrices must come first. Switching off
// leaves min_quant and min_quant_tolerance unchanged.
void EncodeSettings::LockMinimumMatrices(bool on, int tolerance_256ths) {
    limit_quantization = on;
    if (!on) return;
    std::memcpy(min_quant, quant, sizeof(quant));
    min_quant_tolerance = tolerance_256ths < 0 ? 0 : tolerance_256ths > 100 ? 100 : tolerance_256ths;
}

// A null m keeps the previous bounds but still switches limiting on.
void EncodeSettings::LockMinimumMatrices(const uint8_t m[2][64]) {
    if (m != nullptr) std::memcpy(min_quant, m, sizeof(min_quant));
    limit_quantization = true;
}

void EncodeSettings::ClearMetadata() {
    exif.clear();
    xmp.clear();
    iccp.clear();
    app_markers.clear();
}

// Without adaptive quantisation the method is huffman_mode (0..2), with it but no trellis
// huffman_mode + 3 (3..5). With trellis it is 7 for huffman_mode 1 and 3 for any other mode.
int MethodOf(const EncodeSettings& s) {
    if (!s.adaptive_quantization) return s.huffman_mode;
    if (!s.use_trellis) return s.huffman_mode + 3;
    return s.huffman_mode == 1 ? 7 : 3;
}

namespace {

// The stride test is done in 64 bits, so 3 * width cannot overflow an int.
bool ValidPicture(const uint8_t* rgb, int width, int height, int stride) {
    return rgb != nullptr && width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension &&
           static_cast<int64_t>(stride) >= 3 * static_cast<int64_t>(width);
}

// Reservation hint of a quarter byte per pixel: 1000 x 1000 reserves 250000 bytes.
size_t ExpectedBytes(int width, int height) {
    return static_cast<size_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) / 4);
}

}  // namespace

// A failed reservation is caught and reported as false; *out is empty on every false return after
// the null check.
bool EncodeToString(const uint8_t* rgb, int width, int height, int stride, const EncodeSettings& settings,
                    std::string* out) {
    if (out == nullptr) return false;
    out->clear();
    if (!ValidPicture(rgb, width, height, stride)) return false;
    try {
        out->reserve(ExpectedBytes(width, height));
    } catch (...) {
        return false;
    }
    Sink<std::string> sink(out);
    if (EncodeWithSettings(rgb, width, height, stride, settings, &sink)) return true;
    // Whatever was committed before the failure is not a usable file.
    out->clear();
    return false;
}

// The encoder is deleted on every path once created; a failing ApplySettings skips Encode.
bool EncodeWithSettings(const uint8_t* rgb, int width, int height, int stride, const EncodeSettings& settings,
                        ByteSink* sink) {
    if (sink == nullptr || !ValidPicture(rgb, width, height, stride)) return false;
    Encoder* encoder = CreateEncoder(rgb, width, height, stride, settings.yuv_mode, sink);
    if (encoder == nullptr) return false;
    const bool ok = encoder->ApplySettings(settings) && encoder->Encode();
    delete encoder;
    return ok;
}

// The nothrow allocations give null instead of throwing. The sharp encoder converts its planes in
// its constructor, so it is also dropped when that reports failure. Modes outside 1..4, after 0 is
// resolved, give null.
Encoder* CreateEncoder(const uint8_t* rgb, int width, int height, int stride, int yuv_mode, ByteSink* sink) {
    if (!ValidPicture(rgb, width, height, stride)) return nullptr;
    if (yuv_mode == 0) yuv_mode = ChooseSamplingMode(rgb, width, height, stride);
    switch (yuv_mode) {
        case 1:
            return new (std::nothrow) Encoder420(width, height, stride, rgb, sink);
        case 2: {
            auto* encoder = new (std::nothrow) EncoderSharp420(width, height, stride, rgb, sink);
            if (encoder != nullptr && encoder->Failed()) {
                delete encoder;
                return nullptr;
            }
            return encoder;
        }
        case 3:
            return new (std::nothrow) Encoder444(width, height, stride, rgb, sink);
        case 4:
            return new (std::nothrow) Encoder400(width, height, stride, rgb, sink);
        default:
            return nullptr;
    }
}

bool EncodeWithQuality(const uint8_t* rgb, int width, int height, float quality, std::string* out) {
    if (out == nullptr) return false;
    // Rows are taken as tightly packed, with stride 3 * width.
    if (width > kMaxDimension) {  // refused before 3 * width is formed
        out->clear();
        return false;
    }
    EncodeSettings settings;
    settings.SetQuality(quality);
    return EncodeToString(rgb, width, height, 3 * width, settings, out);
}

// *out is nulled only after the arguments pass validation. Quality and method flags go straight to
// the encoder without a settings record.
size_t EncodeToBuffer(const uint8_t* rgb, int width, int height, int stride, uint8_t** out, float quality,
                      int method, int yuv_mode) {
    if (out == nullptr || !ValidPicture(rgb, width, height, stride)) return 0;
    *out = nullptr;
    MemorySink sink(ExpectedBytes(width, height));
    Encoder* encoder = CreateEncoder(rgb, width, height, stride, yuv_mode, &sink);
    if (encoder == nullptr) return 0;
    encoder->SetQuality(quality);
    encoder->SetMethodFlags(method);
    const bool ok = encoder->Encode();
    delete encoder;
    if (!ok) return 0;
    size_t size = 0;
    // Ownership of the sink's buffer passes to the caller through *out.
    sink.TakeBuffer(out, &size);
    return size;
}

size_t EncodeToBufferWithQuality(const uint8_t* rgb, int width, int height, float quality, uint8_t** out) {
    if (width > kMaxDimension) return 0;  // before 3 * width is formed
    // Method 4 and yuv_mode 0, so the sampling mode is chosen automatically.
    return EncodeToBuffer(rgb, width, height, 3 * width, out, quality, 4, 0);
}

// Same as EncodeWithSettings, but the result goes into a new buffer handed over through *out.
size_t EncodeSettingsToBuffer(const uint8_t* rgb, int width, int height, int stride,
                              const EncodeSettings& settings, uint8_t** out) {
    if (out == nullptr || !ValidPicture(rgb, width, height, stride)) return 0;
    *out = nullptr;
    MemorySink sink(ExpectedBytes(width, height));
    if (!EncodeWithSettings(rgb, width, height, stride, settings, &sink)) return 0;
    size_t size = 0;
    sink.TakeBuffer(out, &size);
    return size;
}

// Reports what CpuHasSse2 reports.
bool SupportsSse2() { return CpuHasSse2(); }

}  // namespace jpgenc
