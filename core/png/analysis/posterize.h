// Posterisation with error diffusion: lowers the precision of every colour and alpha sample of
// an 8-bit RGBA image in place, on a grid anchored at the average of each sample's already
// processed left and upper neighbours, and spreads the deviation over the following pixels of
// the next rows. Then gives the fully transparent pixels colours that compress well.
#pragma once

#include <cstdint>

#include "file_context.h"

// Posterises the ctx.width x ctx.height RGBA image at `pixels` with the step that ctx.quality
// gives (quality 80 under ctx.auto_quality, which is stored back). Samples of 0 and 255 never
// change. Afterwards, with ctx.single_alpha the transparent pixels get a colour key
// (pick_transparent_color_key); otherwise, with ctx.keep_alpha, colours fading from their left
// and upper neighbours. Returns result_ok, or result_failed when the error rows or the colour
// key's table cannot be allocated (the caller then fails the file).
[[nodiscard]] uint8_t posterize_dither(uint8_t* pixels, file_context& ctx);
