// Frames of an animated PNG (APNG format): the loader that turns every frame of a file into the
// full canvas a viewer shows while that frame is displayed, the stacked image (all canvases one
// under another as one tall RGBA PNG, so the still-image analysis can run over the whole
// animation) and the frame records the animated road hands to the frame optimisations and the
// writer. Everything stays in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_context.h"

// Limits of the loader (its longest chunk is a chunk rule: max_checked_chunk_length). Canvases
// and frames are 1 to kApngMaxSide pixels a side; an animation holds at most kApngMaxFrames frames
// and, all canvases together, at most kApngMaxTotalPixels pixels (the still-image pixel cap,
// 16383^2).
constexpr uint32_t kApngMaxSide = 16384;
constexpr uint32_t kApngMaxFrames = 65535;
constexpr uint64_t kApngMaxTotalPixels = 268402689;

// One canvas of the loader: RGBA, 8 bits per channel, rows without padding, and the delay
// (numerator / denominator seconds; a denominator of 0 means 100) of the frame that made it.
struct row_image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 0;
    uint32_t delay_num = 0;
    uint32_t delay_den = 0;
    std::vector<uint8_t> pixels;  // width * bytes_per_pixel * height bytes

    // Sets the size and gives the canvas a zero-filled block (transparent black for RGBA).
    void allocate(uint32_t w, uint32_t h, uint32_t bpp);
    uint8_t* row(uint32_t y) { return pixels.data() + std::size_t(y) * width * bytes_per_pixel; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + std::size_t(y) * width * bytes_per_pixel; }
};

// One frame after the round trip through the stacked image: a full canvas in the PNG colour type
// of the animation. Frame 0's colour type, palette and tRNS describe every frame. `trns` holds
// palette alphas, or a grey key as 2 or an RGB key as 6 big-endian bytes (8-bit values in the low
// bytes). Pixels are `channels` bytes each, rows back to back.
struct frame_image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    uint32_t color_type = 0;
    int32_t palette_count = 0;
    int32_t trns_count = 0;
    uint8_t palette[768];
    uint8_t trns[256];
    uint32_t delay_num = 1;
    uint32_t delay_den = 10;
    std::vector<uint8_t> pixels;

    frame_image();
    std::size_t row_bytes() const { return std::size_t(width) * channels; }
    uint8_t* row(uint32_t y) { return pixels.data() + std::size_t(y) * row_bytes(); }
    const uint8_t* row(uint32_t y) const { return pixels.data() + std::size_t(y) * row_bytes(); }
};

// What read_apng_frames found besides the canvases.
struct apng_facts {
    uint32_t loop_count = 0;   // acTL number of plays (0 = for ever)
    uint32_t frame_count = 0;  // fcTL chunks, equal to acTL's number of frames
    uint32_t width = 0;        // canvas size from IHDR
    uint32_t height = 0;
    std::vector<uint8_t> iccp; // the iCCP chunk whole (length, type, data, CRC), empty when none
};

// Decodes every frame of the animated PNG in `file` (the whole file) onto full canvases.
// The chunk list is checked first (signature, IHDR, the animated road's chunk rules of
// png_chunk_rules.h, acTL before the image data and its frame count equal to the number of fcTL chunks, sequence
// numbers 0, 1, 2, ... over fcTL and fdAT, frame rectangles inside the canvas with the first one
// covering it, every frame with data enough to inflate to its pixels (deflate's 1032:1 at most),
// IEND), then the memory of all canvases is checked against kApngMaxTotalPixels, and only then
// are the frames decoded (libpng's progressive reader) and
// composed. Returns -1 and no canvas on any failure; otherwise 1, or 0 when the file's default
// image is not part of the animation (its canvas is then the first in the list).
int read_apng_frames(const std::vector<uint8_t>& file, std::vector<row_image>& canvases, apng_facts& facts);

// Composes a decoded frame (rows of `width` RGBA pixels, `frame_stride` bytes apart) onto the
// canvas at (x, y): blend 0 copies, blend 1 composes over with the integer formula of the APNG
// road (a frame pixel of alpha 255, or any visible pixel over a transparent one, is copied).
void compose_frame_over(row_image& canvas, const uint8_t* frame, std::size_t frame_stride, uint32_t blend_op,
                        uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Writes all canvases one under another as one RGBA PNG into `out` (compression level 2, run-length
// strategy, no filters: an intermediate read back at once) and sets the context's width, height
// and pixel_count to the stacked size. False, with `out` empty, when libpng fails.
bool write_stacked_png(std::vector<uint8_t>& out, const std::vector<row_image>& canvases, file_context& ctx);

// Reads a stacked image (any colour type libpng reads; bit depths below 8 unpacked to one sample
// per byte and scaled to 8 bits, 16-bit samples reduced to 8) and cuts it into `frame_count`
// frames of min(`frame_height_limit`, height / frame_count) rows. Frame i takes canvas i's delays.
// False when the PNG cannot be read or its height is not a multiple of the frame count.
bool read_stacked_png(const std::vector<uint8_t>& png, uint32_t frame_count, uint32_t frame_height_limit,
                      const std::vector<row_image>& canvases, std::vector<frame_image>& frames,
                      uint32_t& color_type);
