// Posterisation with three-row error diffusion (see posterize.h). The errors of the current row
// and the two above are kept in three arrays of width + 4 records, so the two records at each
// end stand for neighbours outside the image and stay 0.
#include "posterize.h"

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "color_key.h"

namespace {

struct posterize_params {
    int step;      // quantisation step m
    int offset;    // grid offset t
    int divisor;   // error divisor s
    int rounding;  // error rounding r
};

posterize_params params_for(int quality) {
    if (quality >= 96) return {2, 1, 32, 16};
    if (quality >= 91) return {3, 1, 32, 16};
    if (quality >= 86) return {4, 2, 32, 16};
    if (quality >= 81) return {5, 2, 8, 4};
    if (quality >= 76) return {6, 3, 8, 4};
    if (quality >= 71) return {7, 3, 8, 4};
    if (quality >= 66) return {8, 4, 8, 4};
    if (quality >= 61) return {9, 4, 8, 4};
    if (quality >= 56) return {10, 5, 8, 4};
    if (quality >= 51) return {11, 5, 8, 4};
    if (quality >= 46) return {12, 6, 8, 4};
    return {13, 6, 8, 4};
}

struct error4 {
    int32_t e[4];  // 256 x (input - output) for red, green, blue, alpha
};

// One sample: the error diffused to it, the grid anchored at the average of its left and upper
// neighbours (already output), and the sample's own error.
inline int posterize_sample(int n, int diffused, int left, int above, int step, int offset, int32_t& error) {
    if (n == 0 || n == 255) {
        error = 0;
        return n;
    }
    const int anchor = (left + above) / 2;
    const int v = n + diffused - anchor + offset;
    const int out = anchor + v - v % step;
    if (out < 0 || out > 255) {
        error = 0;
        return n;
    }
    error = 256 * (n - out);
    return out;
}

}  // namespace

uint8_t posterize_dither(uint8_t* pixels, file_context& ctx) {
    if (ctx.auto_quality) ctx.quality = 80;
    const posterize_params p = params_for(ctx.quality);
    const size_t w = ctx.width, h = ctx.height;
    const size_t records = w + 4;
    if (records > SIZE_MAX / (3 * sizeof(error4))) return result_failed;
    std::unique_ptr<error4[]> storage(new (std::nothrow) error4[3 * records]());
    if (!storage) return result_failed;
    // Current row (A), the row above (B) and the one above that (C); pixel x uses record x + 2.
    error4* rows[3] = {storage.get(), storage.get() + records, storage.get() + 2 * records};
    for (size_t y = 0; y < h; ++y) {
        error4* a = rows[0];
        const error4* b = rows[1];
        const error4* c = rows[2];
        uint8_t* row = pixels + 4 * y * w;
        const uint8_t* up = y > 0 ? row - 4 * w : nullptr;
        for (size_t x = 0; x < w; ++x) {
            const size_t i = x + 2;
            uint8_t* px = row + 4 * x;
            for (int ch = 0; ch < 4; ++ch) {
                int d = 2 * c[i - 1].e[ch] + 3 * c[i].e[ch] + 2 * c[i + 1].e[ch] + 2 * b[i - 2].e[ch] +
                        4 * b[i - 1].e[ch] + 5 * b[i].e[ch] + 4 * b[i + 1].e[ch] + 2 * b[i + 2].e[ch] +
                        3 * a[i - 2].e[ch] + 5 * a[i - 1].e[ch];
                d = d >= 0 ? d + p.rounding : d - p.rounding;
                const int diffused = (d / p.divisor) / 256;
                const int left = x > 0 ? px[ch - 4] : 0;
                const int above = up ? up[4 * x + ch] : 0;
                const bool is_alpha = ch == 3;
                px[ch] = static_cast<uint8_t>(posterize_sample(px[ch], diffused, left, above, is_alpha ? 2 : p.step,
                                                               is_alpha ? 1 : p.offset, a[i].e[ch]));
            }
        }
        // The rows move up; the oldest array becomes the next current row.
        error4* oldest = rows[2];
        rows[2] = rows[1];
        rows[1] = rows[0];
        rows[0] = oldest;
    }

    if (ctx.single_alpha) return pick_transparent_color_key(pixels, ctx);
    if (!ctx.keep_alpha) return result_ok;
    // Transparent pixels fade: in the first row each takes half the carried colour; below, the
    // average of the pixel above and the carried colour. A visible pixel sets the carried colour.
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = pixels + 4 * y * w;
        uint8_t carried[3] = {0, 0, 0};
        for (size_t x = 0; x < w; ++x) {
            uint8_t* px = row + 4 * x;
            for (int ch = 0; ch < 3; ++ch) {
                if (px[3] != 0) {
                    carried[ch] = px[ch];
                } else {
                    carried[ch] = y == 0 ? carried[ch] / 2 : static_cast<uint8_t>((px[ch - 4 * static_cast<ptrdiff_t>(w)] + carried[ch]) / 2);
                    px[ch] = carried[ch];
                }
            }
        }
    }
    return result_ok;
}
