// The two steps that prepare an image for the palette quantiser: the palette size it may use and
// the pull of near-background colours onto the background. Shared by the lossy palette mode and
// the palette-writing transforms.
#pragma once

#include <cstdint>

#include "file_context.h"

// Sets ctx.palette_size for the lossy palette mode of a resized image from the colour count and
// the quality; leaves it alone otherwise (mode other than 3, or no "-resize=" target).
void derive_quantizer_settings(file_context& ctx);

// True when a quantisation that filled `palette_bytes` palette bytes (4 per colour) is refused:
// 48 colours or fewer for an image that had more than 2048. Such a collapse of a colourful image
// is not worth its loss; the caller keeps what it had.
bool quantizer_gave_up(uint32_t palette_bytes, const file_context& ctx);

// When the background colour covers more than half of the image (near_first_pct above 50), every
// pixel within 9 of the background (the sum of its three channel differences) takes the
// background's R, G, B (alpha unchanged, transparent pixels too). Reads ctx.pixel_count 4-byte
// pixels.
void snap_to_background(uint8_t* pixels, const file_context& ctx);
