// Decoding a JPEG held in memory to 8-bit pixels for the re-encode and the display copies.
// The reader owns the libjpeg decompressor, so its saved APPn segments stay readable after the
// pixels are out.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "file_context.h"
#include "jpg/jpeg_jump_error.h"
#include "jpg/jpeg_memory_source.h"
#include "jpg/jpeg_metadata.h"

// Bytes after the last pixel row of a decoded picture, always zero: the re-encode's pixel
// statistics read a few bytes past the last pixel.
constexpr size_t pixel_spare_bytes = 2048;

struct decoded_pixels {
    std::vector<uint8_t> pixels;  // width * height * channels bytes, then the spare bytes
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;             // 3 (RGB, also for grey files), 4 (the file's CMYK), or 2
};

struct jpeg_pixel_reader {
    jpeg_jump_error error;
    jpeg_decompress_struct src;
    piecewise_memory_source source;
    bool made = false;

    jpeg_pixel_reader();
    ~jpeg_pixel_reader();
    jpeg_pixel_reader(const jpeg_pixel_reader&) = delete;
    jpeg_pixel_reader& operator=(const jpeg_pixel_reader&) = delete;

    // The saved APPn segments, in file order (empty unless the header was read with them).
    // They stay readable after the decode, which releases libjpeg's own copies.
    std::vector<jpeg_segment> segments() const;

    std::vector<std::pair<int, std::vector<uint8_t>>> saved;  // copies of the saved segments
    bool subsampled = false;  // first component sampled 2 across or down (read with the header)
};

// Reads the header of `size` bytes at `data` (which must outlive the reader), saving every
// APPn segment when `save_segments`. False on a library error or warning.
bool read_jpeg_header(jpeg_pixel_reader& reader, const uint8_t* data, size_t size, bool save_segments);

// Decodes the picture whose header was read, scaled down by the DCT to 1/scale (1, 2, 4 or 8);
// a one-component file comes out as RGB. The size is the library's output size. False on a
// library error or warning, or when the picture is larger than the road holds.
bool decode_jpeg_pixels(jpeg_pixel_reader& reader, int scale, decoded_pixels& out);

// Sampling of the first component: 2 horizontally or vertically (the re-encode keeps 4:2:0).
bool first_component_subsampled(const jpeg_pixel_reader& reader);

// "-resize=" after the decoder's DCT scaling: the resampler brings `picture` to ctx.resize on
// its longer side (nothing happens when that would not shrink it). Afterwards ctx.width,
// height, pixel_count and channels describe the picture, and the bytes after it are zero.
// False when the resampler could not run; the picture is then unchanged.
bool shrink_jpeg_pixels(decoded_pixels& picture, file_context& ctx);
