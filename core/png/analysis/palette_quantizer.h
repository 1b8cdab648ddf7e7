// The palette quantiser: reduces an 8-bit RGBA picture to at most N colours and one index per
// pixel. Every palette entry is a colour that occurs in the picture (nothing is averaged): first
// the colours that cover many pixels, then, one at a time, the colour whose pixels the palette
// serves worst, weighted by how many pixels lie around it, until N entries are taken, no
// candidate is left, or the remaining error has stayed small for a while. Distances are measured
// on premultiplied colour and alpha, so nearly transparent colours lie close together; all fully
// transparent pixels form one colour (the R, G, B of the first of them, alpha 0).
#pragma once

#include <cstdint>
#include <vector>

// Quantises the width x height RGBA pixels (4 bytes each, red first, rows packed). `indices` is
// resized to width x height and gets each pixel's palette index; `palette` (room for 4 x
// max_colors bytes) gets R, G, B, A per entry. Returns the palette size in bytes (4 x entries),
// or 0 when nothing was done: no pixels, max_colors outside 1..256, a picture of more than
// 2^32 - 1 pixels, or memory that cannot be had. Callers treat 0 as a failed file.
[[nodiscard]] uint32_t quantize_to_palette(const uint8_t* pixels, std::vector<uint8_t>& indices, uint8_t* palette,
                                           uint32_t width, uint32_t height, uint16_t max_colors);
