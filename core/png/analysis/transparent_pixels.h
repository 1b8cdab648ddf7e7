// In-place transforms of an 8-bit RGBA image (4 bytes per pixel, rows packed) that deal with
// transparency: the colour channels of a fully transparent pixel are invisible, so the encoder
// may choose them freely, and blending onto the background drops the alpha channel altogether.
#pragma once

#include <cstdint>

#include "file_context.h"

// Gives every pixel with alpha 0 the colour (red, green, blue); alpha stays 0. Works on 4-byte
// pixels and changes nothing when ctx.channels is not 4. Reads ctx.pixel_count pixels.
void set_transparent_rgb(uint8_t* pixels, uint8_t red, uint8_t green, uint8_t blue, const file_context& ctx);

// Lets each pixel with alpha 0 repeat the colour of a visible neighbour in its row: left to
// right, then right to left from the second-last pixel, with one carried colour that starts
// black and carries from row to row (a row without visible pixels takes the colour of the
// previous row's first pixel). Alpha is not changed. Uses ctx.width and ctx.height.
void bleed_transparent_rgb(uint8_t* pixels, const file_context& ctx);

// Makes every pixel opaque: alpha 0 becomes opaque white, other translucent pixels are blended
// onto ctx.background in whole percent steps. Reads ctx.pixel_count pixels.
void blend_on_background(uint8_t* pixels, const file_context& ctx);
