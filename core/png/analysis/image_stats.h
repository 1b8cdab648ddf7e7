// Image statistics: five measuring passes over a decoded 8-bit RGBA image (4 bytes per pixel,
// red first, rows packed) that store what they find in the file's record: the grey test, the
// alpha statistics, the colour count, the neighbour statistics with the background colour, and
// the automatic choice between lossless, posterised and palette-quantised encoding. They change
// no pixel. The PNG and animated-PNG roads call them in this order: analyse_alpha,
// test_greyscale, count_colors (after color_limit is set), analyse_neighbours (needs
// unique_colors and transparent_pct), and choose_reduction last.
#pragma once

#include <cstdint>

#include "file_context.h"

// Clears ctx.all_grey when a tested pixel has R, G, B not all equal. Every pixel is tested under
// no_alpha, otherwise only visible ones (alpha not 0). Reads ctx.pixel_count pixels.
void test_greyscale(const uint8_t* pixels, file_context& ctx);

// Alpha statistics over ctx.pixel_count pixels: adds to translucent_count and sets
// has_transparent, transparent_pct, faint_color_pct, single_alpha, translucent_pct, small_opaque.
void analyse_alpha(const uint8_t* pixels, file_context& ctx);

// Counts distinct RGBA colours in raster order, stopping once more than ctx.color_limit have
// been seen, and stores unique_colors: all colours in lossless mode, else those with alpha above
// 40. Returns result_ok, or result_failed when the colour table cannot be allocated (the caller
// then fails the file).
[[nodiscard]] uint8_t count_colors(const uint8_t* pixels, file_context& ctx);

// Neighbour statistics over the width x height image: near_pct, diff_right_pct, equal_pct,
// near_first_pct, red_edge_count (added to), background, and the flags few_colors, noisy and,
// for an image of near-equal neighbours, no_alpha/keep_alpha. Needs unique_colors and
// transparent_pct.
void analyse_neighbours(const uint8_t* pixels, file_context& ctx);

// The automatic mode decision: sets ctx.mode to mode_lossless, mode_posterize or mode_quantize
// from the statistics above (and may lower near_pct and diff_right_pct). The pixels are not read;
// call it only when ctx.mode is mode_undecided.
void choose_reduction(const uint8_t* pixels, file_context& ctx);
