// Grey conversion, recursive Gaussian blurs, sharpening and palette write-back.
#include "png/analysis/further_transforms.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "png/analysis/palette_quantizer.h"
#include "png/analysis/quantizer_settings.h"
#include "png/analysis/transparent_pixels.h"

namespace {

// Weights of the dominant channel, the second and the third (ITU-R BT.601 luma).
constexpr float weight_major = 0.587f;
constexpr float weight_middle = 0.299f;
constexpr float weight_minor = 0.114f;

// Largest work image the blurs and the sharpening allocate, in samples (1 GiB of floats).
constexpr uint64_t max_work_samples = uint64_t(1) << 28;

bool has_alpha(uint8_t a) { return a == 0; }

// (num * 100 / den) taken as its low 8 bits; a zero denominator gives 0, so the test it feeds
// fails.
unsigned percent_low_byte(uint64_t num, uint64_t den) { return den == 0 ? 0 : unsigned((num * 100 / den) & 0xFF); }

// One step of the recursion: y(n) = (b1 y(n-1) + b2 y(n-2) + b3 y(n-3)) / b0 + B x(n), with 1 / b0
// held as `scale`.
struct recursive_filter {
    float b1, b2, b3, scale, B;
};

// Pixels whose alpha is at most this take the blurred colour in blur_rgb_recursive.
constexpr uint8_t faint_alpha = 24;

// The coefficients for sigma 2, used by blur_rgb_recursive.
constexpr recursive_filter sigma2_filter = {8.560311f, -3.8422005f, 0.77031237f, 0.14150904f, 0.22333848f};

// The four passes over a work image of `channels` interleaved samples: rows left to right (from
// the bytes), rows right to left, columns top to bottom, columns bottom to top (into the bytes).
// Each line starts its history with the first value the pass reads on it.
void recursive_blur_passes(uint32_t width, uint32_t height, uint32_t channels, uint8_t* pixels, float* work,
                           const recursive_filter& f) {
    const size_t row = size_t(width) * channels;
    auto step = [&f](float x, float& y1, float& y2, float& y3) {
        float y = (f.b1 * y1 + f.b2 * y2 + f.b3 * y3) * f.scale + f.B * x;
        y3 = y2;
        y2 = y1;
        y1 = y;
        return y;
    };
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = pixels + y * row;
        float* out = work + y * row;
        for (uint32_t c = 0; c < channels; ++c) {
            float y1 = in[c], y2 = y1, y3 = y1;
            for (uint32_t x = 0; x < width; ++x) out[x * channels + c] = step(in[x * channels + c], y1, y2, y3);
            y1 = y2 = y3 = out[(width - 1) * channels + c];
            for (uint32_t x = width; x-- > 0;) out[x * channels + c] = step(out[x * channels + c], y1, y2, y3);
        }
    }
    for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t c = 0; c < channels; ++c) {
            float* column = work + size_t(x) * channels + c;
            float y1 = column[0], y2 = y1, y3 = y1;
            for (uint32_t y = 0; y < height; ++y) column[y * row] = step(column[y * row], y1, y2, y3);
            y1 = y2 = y3 = column[(height - 1) * row];
            uint8_t* bytes = pixels + size_t(x) * channels + c;
            for (uint32_t y = height; y-- > 0;) {
                float v = step(column[y * row], y1, y2, y3);
                bytes[y * row] = uint8_t(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
}

std::unique_ptr<float[]> work_image(uint64_t samples) {
    if (samples == 0 || samples > max_work_samples) return nullptr;
    return std::unique_ptr<float[]>(new (std::nothrow) float[samples]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Grey conversion.

void grey_range(uint8_t* pixels, uint64_t first, uint64_t end, float red_weight, float green_weight,
                float blue_weight, uint8_t a) {
    const size_t stride = 4 - a;
    const bool alpha = has_alpha(a);
    // Runs of one colour are frequent: the grey value of the last colour is kept.
    int last_red = -1, last_green = -1, last_blue = -1;
    uint8_t last_grey = 0;
    for (uint64_t i = first; i < end; ++i) {
        uint8_t* p = pixels + i * stride;
        if (alpha && p[3] == 0) continue;
        if (p[0] == p[1] && p[1] == p[2]) continue;
        if (p[0] != last_red || p[1] != last_green || p[2] != last_blue) {
            last_red = p[0];
            last_green = p[1];
            last_blue = p[2];
            float v = red_weight * float(p[0]) + green_weight * float(p[1]) + blue_weight * float(p[2]);
            last_grey = uint8_t(std::clamp(v, 0.0f, 255.0f));
        }
        p[0] = p[1] = p[2] = last_grey;
    }
}

void grey_section_body(const grey_section& s) {
    grey_range(s.pixels, s.first, s.end, s.red_weight, s.green_weight, s.blue_weight, s.a);
}

void to_greyscale(uint8_t* pixels, file_context& ctx, uint8_t a) {
    if (a > 1) return;  // only RGBA and RGB have three colour samples
    const uint64_t count = ctx.pixel_count;
    const size_t stride = 4 - a;
    const bool alpha = has_alpha(a);
    uint64_t sum_red = 0, sum_green = 0, sum_blue = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + i * stride;
        if (alpha && p[3] == 0) {
            p[0] = p[1] = p[2] = 0;
            continue;
        }
        if (p[0] != p[1] && p[0] != p[2]) {
            sum_red += p[0];
            sum_green += p[1];
            sum_blue += p[2];
        }
    }
    // The dominant channel gets the largest weight; red also when it is within 5 % below both.
    float wr = weight_major, wg = weight_middle, wb = weight_minor;
    if (sum_red < std::max(sum_green, sum_blue) && percent_low_byte(sum_red, sum_green) > 95 &&
        percent_low_byte(sum_red, sum_blue) > 95) {
        // red stays the major weight
    } else if (sum_green > sum_red && sum_green > sum_blue) {
        wr = weight_middle;
        wg = weight_major;
    } else if (sum_blue > sum_red && sum_blue > sum_green) {
        wr = weight_minor;
        wg = weight_middle;
        wb = weight_major;
    }
    const uint64_t q = count / 4;
    const grey_section sections[4] = {
        {pixels, 0, q, wr, wg, wb, a},
        {pixels, q, 2 * q, wr, wg, wb, a},
        {pixels, 2 * q, 3 * q, wr, wg, wb, a},
        {pixels, 3 * q, count, wr, wg, wb, a},
    };
#pragma omp parallel sections
    {
#pragma omp section
        grey_section_body(sections[0]);
#pragma omp section
        grey_section_body(sections[1]);
#pragma omp section
        grey_section_body(sections[2]);
#pragma omp section
        grey_section_body(sections[3]);
    }
    ctx.keep_icc = 0;
}

// ---------------------------------------------------------------------------------------------
// Blurs and sharpening.

bool gaussian_blur_recursive(uint32_t width, uint32_t height, uint32_t channels, uint8_t* pixels, float sigma) {
    const double s = sigma;
    if (!(s >= 0.5) || width == 0 || height == 0 || channels == 0) return true;
    const double q = s >= 2.5 ? 0.98711 * s - 0.9633 : 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * s);
    const double q2 = q * q, q3 = q2 * q;
    const float b0 = float(1.57825 + 2.44413 * q + 1.4281 * q2 + 0.502205 * q3);
    const float b1 = float(2.44413 * q + 2.85619 * q2 + 1.26661 * q3);
    const float b2 = float(-(1.4281 * q2 + 1.26661 * q3));
    const float b3 = float(0.502205 * q3);
    const recursive_filter f = {b1, b2, b3, 1.0f / b0, 1.0f - (b1 + b2 + b3) / b0};
    std::unique_ptr<float[]> work = work_image(uint64_t(width) * height * channels);
    if (!work) return false;
    recursive_blur_passes(width, height, channels, pixels, work.get(), f);
    return true;
}

bool sharpen_image(uint8_t* pixels, const file_context& ctx, uint8_t a) {
    if (a > 1) return true;
    const uint32_t w = ctx.width, h = ctx.height;
    const uint64_t count = uint64_t(w) * h;
    if (count == 0) return true;
    if (count * 3 > max_work_samples) return false;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[count * 3]);
    if (!out) return false;
    const size_t stride = 4 - a;
    auto sample = [&](uint32_t x, uint32_t y, int c) { return int(pixels[(uint64_t(y) * w + x) * stride + c]); };
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int p = sample(x, y, c);
                const int left = x > 0 ? sample(x - 1, y, c) : p;
                const int right = x + 1 < w ? sample(x + 1, y, c) : p;
                const int up = y > 0 ? sample(x, y - 1, c) : p;
                const int down = y + 1 < h ? sample(x, y + 1, c) : p;
                const int g = std::clamp(5 * p - left - right - up - down, 0, 255);
                const float v = 0.15f * float(g) + 0.85f * float(p);
                out[(uint64_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
    for (uint64_t i = 0; i < count; ++i) std::memcpy(pixels + i * stride, out.get() + i * 3, 3);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Nearly transparent colours.

bool blur_rgb_recursive(uint8_t* pixels, file_context& ctx) {
    const uint32_t w = ctx.width, h = ctx.height;
    const uint64_t count = ctx.pixel_count;
    if (count == 0) return true;
    if (count * 3 > max_work_samples) return false;
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[count * 3]);
    std::unique_ptr<float[]> work = work_image(count * 3);
    if (!rgb || !work) return false;
    // Faint colours (alpha 0 or 1) that carry a colour of their own are dropped first.
    if (ctx.faint_color_pct > 1)
        for (uint64_t i = 0; i < count; ++i)
            if (pixels[i * 4 + 3] <= 1) std::memset(pixels + i * 4, 0, 4);
    bleed_transparent_rgb(pixels, ctx);
    for (uint64_t i = 0; i < count; ++i) std::memcpy(rgb.get() + i * 3, pixels + i * 4, 3);
    recursive_blur_passes(w, h, 3, rgb.get(), work.get(), sigma2_filter);
    for (uint64_t i = 0; i < count; ++i)
        if (pixels[i * 4 + 3] <= faint_alpha) std::memcpy(pixels + i * 4, rgb.get() + i * 3, 3);
    // Alpha to steps of 3 around the mean of the (already posterised) upper and left alpha.
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = pixels + (uint64_t(y) * w + x) * 4;
            const int alpha = p[3];
            if (alpha == 0 || alpha == 255) continue;
            const int up = y > 0 ? p[3 - int64_t(w) * 4] : 0;
            const int left = x > 0 ? p[3 - 4] : 0;
            const int anchor = (up + left) / 2;
            const int v = anchor + 3 * ((alpha - anchor) / 3);
            if (v >= 0 && v <= 255) p[3] = uint8_t(v);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Palette write-back.

bool quantize_with_alpha(uint8_t* pixels, file_context& ctx) {
    const uint64_t count = ctx.pixel_count;
    if (count == 0) return true;
    snap_to_background(pixels, ctx);
    derive_quantizer_settings(ctx);
    std::vector<uint8_t> indices;
    uint8_t palette[1024] = {};
    const uint32_t bytes = quantize_to_palette(pixels, indices, palette, ctx.width, ctx.height, ctx.palette_size);
    if (bytes == 0) return false;
    if (quantizer_gave_up(bytes, ctx)) return true;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = palette + size_t(indices[i]) * 4;
        uint8_t* p = pixels + i * 4;
        p[3] = entry[3];
        if (entry[3] != 0) {
            std::memcpy(p, entry, 3);
        } else {
            p[0] = p[1] = p[2] = 0;
        }
    }
    return true;
}

bool quantize_opaque(uint8_t* pixels, file_context& ctx) {
    const uint64_t count = ctx.pixel_count;
    if (count == 0) return true;
    std::unique_ptr<uint8_t[]> original(new (std::nothrow) uint8_t[count * 4]);
    if (!original) return false;
    std::memcpy(original.get(), pixels, count * 4);
    bleed_transparent_rgb(pixels, ctx);
    for (uint64_t i = 0; i < count; ++i) pixels[i * 4 + 3] = 255;
    if (!quantize_with_alpha(pixels, ctx)) {
        std::memcpy(pixels, original.get(), count * 4);
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + i * 4;
        const uint8_t* o = original.get() + i * 4;
        p[3] = o[3];
        if (o[3] == 0) {
            if (ctx.no_alpha) {
                std::memcpy(p, o, 3);
            } else {
                p[0] = p[1] = p[2] = 0;
            }
        }
    }
    return true;
}
