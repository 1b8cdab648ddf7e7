// Encoder-side internals of the PNG codec: the five row filters and the cleaning of fully
// transparent pixels, the per-image deflate tuning table, and the palette orderings. The encoder
// entry points are declared in zelkpng.h, its other steps in zelkpng_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "zelkpng_internal.h"

namespace zelkpng {

// Working buffers of the encoder come from malloc, so that a failed allocation is a null pointer
// (error 83) and never an exception; this owner frees them on every exit.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocArray = std::unique_ptr<T[], FreeDeleter>;
// `count` zeroed elements (at least one byte is asked for), or null.
template <typename T>
MallocArray<T> allocate_array(uint64_t count) {
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return MallocArray<T>(static_cast<T*>(std::calloc(count ? static_cast<size_t>(count) : 1, sizeof(T))));
}

// ---- Row filters (PNG standard, filter method 0) ----------------------------------------------

// The Paeth predictor of the PNG standard.
uint8_t paeth_predictor(int a, int b, int c);

// Writes `linebytes` filtered bytes of `row` into `out` with filter `type` (0 None, 1 Sub, 2 Up,
// 3 Average, 4 Paeth); `above` is the previous row of the same image or pass, or null for the
// first row. Only the low 8 bits of `type` count; a type above 4 writes nothing. The filter byte
// itself is the caller's.
void apply_row_filter(uint8_t* out, const uint8_t* row, const uint8_t* above, size_t linebytes,
                      size_t bytewidth, unsigned type);

// Gives every fully transparent pixel of an RGBA 8 row the colour that filter `type` predicts,
// so that its filtered red, green and blue bytes become 0. Sub and Paeth act only when
// `cleaning_for_sub_paeth` is set; type 0 is left to the caller (it clears such pixels).
void predict_transparent_pixels(uint8_t* row, const uint8_t* above, size_t linebytes, unsigned type,
                                bool cleaning_for_sub_paeth);

// ---- Per-image deflate tuning ------------------------------------------------------------------

// The checksum that keys the tuning table: the wrapping 32-bit sum of red + green + blue + alpha
// of every pixel with alpha not 0 among the first width * floor(height * 30 / 100) pixels of an
// RGBA 8 image.
uint32_t tuning_checksum(const uint8_t* rgba, uint32_t width, uint32_t height);
// The tuning row for a checksum; all zero for 0 or a checksum that is not in the table.
DeflateTuning lookup_tuning(uint32_t checksum);

// ---- Palette ordering --------------------------------------------------------------------------

// Number of distinct RGBA colours among `pixel_count` RGBA 8 pixels, counting stopped at `limit`
// (at most 512).
size_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count, size_t limit);

// Reorders the first `n` entries of `palette` (RGBA, 4 bytes per entry) into `out` by how often
// colours are neighbours in the image. `placement` 0 puts each colour at one of the two ends,
// 1 inserts it at its cheapest position; `neighbourhood` is 0 to 12, `refinement` 0 to 3. Every
// pixel must be one of the n entries and the n entries must be distinct; when that does not
// hold, when the co-occurrence counts are all zero, or when memory runs out, `out` receives the
// palette in its own order.
void order_palette_by_adjacency(const uint8_t* rgba, const uint8_t* palette, size_t n, uint8_t* out,
                                uint32_t width, uint32_t height, int placement, int neighbourhood,
                                int refinement);

// Applies palette-order strategy `settings.strategy` (0 to 36; other values sort by key) to the
// first entries of `palette` (`palette_size` RGBA entries) for the RGBA 8 image `rgba`. Strategy
// 36 also recolours the fully transparent pixels of `rgba` in place. Images of 3 colours or
// fewer, and palettes that do not hold every colour of the image, are left as they are. The
// result is always a permutation of the palette: an ordering that would lose or repeat an entry
// leaves the order as it was.
void order_palette(uint8_t* palette, size_t palette_size, uint8_t* rgba, uint32_t width,
                   uint32_t height, const PaletteOrderSettings& settings);

}  // namespace zelkpng
