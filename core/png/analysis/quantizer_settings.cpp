// Palette size by colour count and quality, and the background snap.
#include "png/analysis/quantizer_settings.h"

#include <cmath>
#include <cstdlib>

namespace {

// Colours given to a resized image whose scaled colour count stays below 48, by quality.
struct small_palette_row {
    uint8_t max_quality;
    uint16_t palette_size;
};
constexpr small_palette_row small_palettes[] = {
    {74, 48}, {79, 88}, {84, 128}, {89, 168}, {94, 208}, {255, 256},
};

constexpr uint16_t full_palette = 256;
constexpr uint32_t collapsed_palette_bytes = 48 * 4;
constexpr uint32_t colourful_image = 2048;
constexpr int snap_distance = 9;  // largest |dR| + |dG| + |dB| from the background that snaps

}  // namespace

void derive_quantizer_settings(file_context& ctx) {
    if (ctx.mode != mode_quantize || ctx.resize == 0) return;
    // Resizing blends neighbours into new colours: room for 1.6 times the colours counted.
    // Rounded in double (halves away from zero), then through a float to an integer, kept as 16
    // bits; the count is capped just above color_limit, so nothing is lost.
    const double scaled = std::round(double(ctx.unique_colors) * 1.6);
    const uint16_t n = uint16_t(uint32_t(float(scaled)));
    ctx.palette_size = n;
    if (n >= 48) {
        if (n > full_palette || ctx.quality > 94) ctx.palette_size = full_palette;
        return;
    }
    for (const small_palette_row& row : small_palettes) {
        if (ctx.quality <= row.max_quality) {
            ctx.palette_size = row.palette_size;
            return;
        }
    }
}

bool quantizer_gave_up(uint32_t palette_bytes, const file_context& ctx) {
    return palette_bytes <= collapsed_palette_bytes && ctx.unique_colors > colourful_image;
}

void snap_to_background(uint8_t* pixels, const file_context& ctx) {
    if (ctx.near_first_pct <= 50) return;
    const uint8_t red = ctx.background[0], green = ctx.background[1], blue = ctx.background[2];
    // Each channel's distance counts: equal sums alone would take pure red, green and blue, or any
    // colour as bright as the background, for the background itself.
    for (uint64_t i = 0; i < ctx.pixel_count; ++i) {
        uint8_t* p = pixels + i * 4;
        if (std::abs(p[0] - red) + std::abs(p[1] - green) + std::abs(p[2] - blue) <= snap_distance) {
            p[0] = red;
            p[1] = green;
            p[2] = blue;
        }
    }
}
