// The lossy re-encode: a JPEG's pixels are decoded (rotated first by a lossless pre-pass under
// "-rotate", scaled down by the DCT under "-resize="), measured, converted to sRGB on request and
// encoded again by jpgenc at the target quality with the metadata the strip level keeps. The
// result replaces the input only when it is smaller; at JPEG levels 2 to 4 it is then
// transcoded losslessly once more.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"

// Re-encodes the file at `input_path`, whose bytes (read once by the road) are `input`. A file that cannot be re-encoded with what it asks to
// keep (two components, CMYK without a usable profile conversion, an ICC profile whose chunks
// do not reassemble, an XMP packet with an extension too large for one segment) is handed back
// untouched with ctx.mode set to mode_lossless, for the lossless road; under "-strip" a CMYK
// file gets result_cmyk_kept instead. Returns ctx.result.
uint8_t reencode_jpeg_lossy(const char* input_path, const std::vector<uint8_t>& input, file_context& ctx);

// The window statistics of the re-encode over a decoded picture of ctx.pixel_count pixels of
// ctx.channels bytes (followed by at least 4 readable bytes): red_edge_count, diff_right_pct,
// equal_pct, noisy, all_grey (cleared by a coloured pixel), to_srgb (cleared when all grey).
void measure_jpeg_pixels(const uint8_t* pixels, file_context& ctx);

// The sampling chosen for a measured picture, and whether its quality is to be lowered (by
// jpeg_sampling_quality_drop, under automatic quality: red edges in a busy picture).
struct jpeg_sampling {
    int yuv_mode;        // the encoder's sampling: 1 4:2:0, 3 4:4:4, 4 grey
    bool lower_quality;
};
constexpr uint8_t jpeg_sampling_quality_drop = 3;

// The sampling for the measured picture in `ctx`; `one_component` tells a grey source file.
jpeg_sampling choose_jpeg_sampling(const file_context& ctx, bool one_component);
