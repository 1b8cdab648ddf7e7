// The colour key: gives all fully transparent pixels of an RGBA image one colour that no opaque
// pixel has, so the encoder can write the image with a tRNS colour key (PNG standard, 11.3.2.1)
// instead of an alpha channel.
#pragma once

#include <cstdint>

#include "file_context.h"

// A grey image (ctx.all_grey) gets black. Otherwise the candidate is the colour of the first
// visible pixel (black when there is none), then that colour with a larger red, green or blue,
// then up to 65,535 random colours from the calling thread's generator, seeded afresh; the first
// colour no pixel of alpha 255 has is given to every pixel of alpha 0. When every candidate is
// taken the pixels stay as they are. Needs ctx.channels == 4; reads ctx.pixel_count pixels.
// Returns result_ok, or result_failed when its table of opaque colours cannot be allocated.
[[nodiscard]] uint8_t pick_transparent_color_key(uint8_t* pixels, const file_context& ctx);
