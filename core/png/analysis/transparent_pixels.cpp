// Colouring and bleeding of fully transparent pixels, and blending onto the background.
#include "transparent_pixels.h"

#include <cstddef>

void set_transparent_rgb(uint8_t* pixels, uint8_t red, uint8_t green, uint8_t blue, const file_context& ctx) {
    // Only 4-byte RGBA pixels are handled; any other channel count returns with the buffer
    // untouched.
    if (ctx.channels != 4) return;
    const size_t n = ctx.pixel_count;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = pixels + 4 * i;
        if (p[3] != 0) continue;
        p[0] = red;
        p[1] = green;
        p[2] = blue;
    }
}

namespace {

// A visible pixel refreshes the carried colour and a transparent one copies it, so the result
// depends on the order in which the caller visits pixels.
inline void carry_or_take(uint8_t* p, uint8_t carried[3]) {
    if (p[3] != 0) {
        carried[0] = p[0];
        carried[1] = p[1];
        carried[2] = p[2];
    } else {
        p[0] = carried[0];
        p[1] = carried[1];
        p[2] = carried[2];
    }
}

}  // namespace

void bleed_transparent_rgb(uint8_t* pixels, const file_context& ctx) {
    const size_t w = ctx.width, h = ctx.height;
    // Kept across rows, so a row with no visible pixels takes whatever the previous row's backward
    // pass carried last.
    uint8_t carried[3] = {0, 0, 0};
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = pixels + 4 * y * w;
        for (size_t x = 0; x < w; ++x) carry_or_take(row + 4 * x, carried);
        // Skips an empty row, where w - 1 would wrap around.
        if (w > 1) {
            for (size_t x = w - 1; x-- > 0;) carry_or_take(row + 4 * x, carried);
        }
    }
}

void blend_on_background(uint8_t* pixels, const file_context& ctx) {
    const size_t n = ctx.pixel_count;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* px = pixels + 4 * i;
        const unsigned a = px[3];
        if (a == 255) continue;
        if (a == 0) {
            px[0] = px[1] = px[2] = 255;
        } else {
            // Alpha becomes a whole percentage: for a = 128, p = 50, so a channel of 200 over a
            // background of 100 gives (10000 + 5000 + 50) / 100 = 150.
            const unsigned p = a * 100 / 255;
            for (int c = 0; c < 3; ++c) {
                px[c] = static_cast<uint8_t>((px[c] * p + ctx.background[c] * (100 - p) + 50) / 100);
            }
        }
        px[3] = 255;
    }
}
