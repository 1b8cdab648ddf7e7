// The downscale behind "-resize=": shrinks a decoded image in place so that it fits the asked
// size, keeping the aspect ratio and never enlarging. Shared by the PNG, animated-PNG and JPEG
// roads, so it depends on nothing but the per-file record.
#pragma once

#include <cstdint>

#include "file_context.h"

// Resizes the image at `pixels` (ctx.width x ctx.height pixels of ctx.channels bytes, 1 to 4,
// rows packed) in place: a still image gets ctx.resize on its longer side, a stacked animation
// (ctx.frame_count of 2 or more) ctx.resize as the height of each frame. A side that would round
// to 0 becomes 1. With ctx.keep_alpha on an RGBA image, fully transparent pixels first take the
// colours of their neighbourhood, and alpha 0 and 1 of the result become 0.
// When the size is outside 24..4096 or would not shrink the image, ctx.resize becomes 0 and
// nothing else changes. Otherwise ctx.width, ctx.height and ctx.pixel_count take the new size and
// the image occupies the front of the buffer. Returns result_ok, or result_failed (sizes and
// visible pixels unchanged) when the resampler would need more memory than it allows itself or
// cannot allocate it; the caller then fails the file.
[[nodiscard]] uint8_t resize_image(uint8_t* pixels, file_context& ctx);

// The size resize_image gives an image of width x height (a stack of `frames` frames when 2 or
// more) for the target `d`; false when the resize does not apply.
bool resize_target_size(uint32_t width, uint32_t height, uint32_t d, uint32_t frames, uint32_t& new_width,
                        uint32_t& new_height);

// resize_image's work for a given new size (each side 1 to the old one; other sizes give
// result_failed and change nothing): the transparent pixels' colours under ctx.keep_alpha, the
// resample, the new ctx.width, ctx.height and ctx.pixel_count; ctx.resize is not read. Same
// results as resize_image.
[[nodiscard]] uint8_t resize_image_to(uint8_t* pixels, uint32_t new_width, uint32_t new_height, file_context& ctx);
