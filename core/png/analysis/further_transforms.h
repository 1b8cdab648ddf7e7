// In-place pixel transforms offered beside the ones the roads use: a grey conversion weighted by
// the dominant channel, recursive Gaussian blurs, a five-point sharpening, and palette
// quantisation written back into the RGBA image. No road calls them.
//
// Pixels are 8-bit RGBA, rows back to back, ctx.width x ctx.height (ctx.pixel_count pixels),
// except where a routine takes a reduction `a`: it then uses 4 - a bytes per pixel (0: RGBA,
// 1: RGB). An RGB image has no alpha; every pixel of it counts as visible.
// Routines that allocate return false, with the pixels unchanged, when memory runs out.
#pragma once

#include <cstdint>

#include "file_context.h"

// Grey conversion: fully transparent pixels become black (alpha 0 kept), every other pixel whose
// R, G, B are not all equal gets wR R + wG G + wB B in all three, the dominant channel of the
// image weighted 0.587. Runs as four OpenMP sections. Clears ctx.keep_icc.
void to_greyscale(uint8_t* pixels, file_context& ctx, uint8_t a);

// One of the four ranges of to_greyscale.
struct grey_section {
    uint8_t* pixels;
    uint64_t first;  // first pixel
    uint64_t end;    // one past the last pixel
    float red_weight;
    float green_weight;
    float blue_weight;
    uint8_t a;       // reduction: 4 - a bytes per pixel
};
void grey_section_body(const grey_section& section);
void grey_range(uint8_t* pixels, uint64_t first, uint64_t end, float red_weight, float green_weight,
                float blue_weight, uint8_t a);

// The third-order recursive Gaussian (Young and van Vliet) of `channels` interleaved 8-bit
// samples per pixel, in place; sigma below 0.5 changes nothing. Results are limited to 0..255 and
// truncated.
bool gaussian_blur_recursive(uint32_t width, uint32_t height, uint32_t channels, uint8_t* pixels, float sigma);

// Blurs (sigma 2) the colours of nearly transparent pixels (alpha 24 or less) and posterises
// alpha 1..254 to steps of 3 around the mean of the upper and left alpha.
bool blur_rgb_recursive(uint8_t* pixels, file_context& ctx);

// Five-point sharpening of R, G, B: 0.15 (5P - left - right - up - down, limited to 0..255)
// + 0.85 P; neighbours outside the image are the pixel itself. Alpha is never read or changed.
bool sharpen_image(uint8_t* pixels, const file_context& ctx, uint8_t a);

// Palette quantisation written back into the image: the background snap, the palette size of
// the lossy palette mode, then every pixel takes its palette entry (R, G, B zero where the entry
// is fully transparent) unless the quantiser collapsed a colourful image (more than 2048
// colours) to 48 entries or fewer.
bool quantize_with_alpha(uint8_t* pixels, file_context& ctx);

// The same with the colours quantised as if the image were opaque; alpha is restored afterwards,
// and fully transparent pixels get black (or their old colours when ctx.no_alpha is set).
bool quantize_opaque(uint8_t* pixels, file_context& ctx);
