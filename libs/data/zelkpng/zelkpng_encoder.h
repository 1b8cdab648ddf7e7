// zelkpng encoder: the PNG encoder entry points, the row-filter strategies and the helpers the
// encoder writes its chunks with. Included by zelkpng.h; callers include zelkpng.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelkpng.h"

namespace zelkpng {

// Deflate matching parameters that some images are known to compress better with, and which
// filter trials use them: mode 0 none, 1 the per-row trials, 2 the running-stream trials.
struct DeflateTuning {
    uint16_t chain = 0;
    uint16_t lazy = 0;  // also the nice length
    uint16_t good = 0;
    uint8_t mode = 0;
};

// How the encoder chooses the filter type of each row (PngEncoderSettings::filter_strategy).
// Values above 14 are accepted only with an image whose deflate tuning (see lookup_tuning) asks
// for trials: they then run trials at level 1 with the RLE strategy and the image's tuning.
enum FilterStrategy : uint32_t {
    kFilterNone = 0,            // 0 to 4: that filter type for every row
    kFilterSub = 1,
    kFilterUp = 2,
    kFilterAverage = 3,
    kFilterPaeth = 4,
    kFilterRowTrialsLevel9 = 5,      // each candidate row deflated alone, level 9, filtered strategy
    kFilterCallerRows = 6,           // PngEncoderSettings::row_filters, one type per row
    kFilterMinimumSum = 7,           // smallest sum of signed bytes
    kFilterEntropy = 8,              // largest entropy-based score of the byte histogram
    kFilterRowTrialsRle = 9,         // each candidate row deflated alone, level 1, RLE
    kFilterStreamTrialsLevel9 = 10,  // each candidate sized against the running stream, level 9
    kFilterStreamTrialsRle = 11,     // the same at level 1 with RLE
    kFilterStreamTrialsRleLight = 12,
    kFilterRowTrialsRleLight = 13,
    kFilterRowTrialsRleMinimal = 14,
};

// Palette orderings (PaletteOrderSettings::strategy), applied when the encoder writes a palette
// that holds exactly the image's colours (images of more than 3 colours).
enum PaletteOrderStrategy : int32_t {
    kPaletteKeepOrder = 0,
    kPaletteYuvSort = 1,          // by luma, U, V (or descending), translucent entries first
    kPaletteNearestChain = 2,     // chain of nearest colours from entry 0, translucent entries first
    kPaletteWeightedChain = 3,    // chain by weighted distance from the smallest (largest) key
    kPaletteOpacitySort = 4,      // translucent entries first, index order kept
    kPaletteGreedyFirst = 5,      // 5 to 9: weighted greedy selection, variants 1 to 5
    kPaletteGreedyLast = 9,
    kPaletteAdjacencyEnds = 10,       // 10 to 22: by neighbour counts, placed at the two ends
    kPaletteAdjacencyInsertion = 23,  // 23 to 35: by neighbour counts, placed by cheapest insertion
    kPaletteAdjacencyLast = 35,       // neighbourhood mode (value - 10) mod 13; refinement from weights[3]
    kPaletteRecolorTransparent = 36,  // recolour the first fully transparent entry, keep the order
};

// Filters `h` rows of `w` pixels in `mode` (rows padded to whole bytes, no filter bytes) into
// `out`, h * (1 + linebytes) bytes, each row preceded by its filter type. `cleaning_for_sub_paeth`
// lets the cleaning of transparent pixels act for Sub and Paeth too; `tuning` is the image's
// deflate tuning. Returns 0, 31 (no pixel format), 88 (unknown strategy, or strategy 6 without a
// valid filter type for every row) or 83 (memory).
uint32_t filter_rows(uint8_t* out, const uint8_t* rows, uint32_t w, uint32_t h, const PngColorMode& mode,
                     const PngEncoderSettings& settings, bool cleaning_for_sub_paeth, const DeflateTuning& tuning);

// Turns a raw image (no row padding) in the file mode of `info` into the filtered scanline data
// of a PNG, Adam7-interlaced when `info.interlace_method` is 1. On success *out is a malloc'd
// buffer that the caller frees and *out_size its size; on failure *out is null.
uint32_t image_to_rows(uint8_t** out, size_t* out_size, const uint8_t* image, uint32_t w, uint32_t h,
                       const PngInfo& info, const PngEncoderSettings& settings, bool cleaning_for_sub_paeth,
                       const DeflateTuning& tuning);

// Encodes a raw image (pixels in state.raw_mode) as a whole PNG file. On return *out is a malloc'd
// buffer (the caller frees it) and *out_size its size, or null and 0 when the encode failed
// before anything was written; after a later failure it holds the chunks written so far. The
// code is also left in state.error. Palette strategy 36 recolours the fully transparent pixels of
// `image` in place.
uint32_t encode_png(uint8_t** out, size_t* out_size, uint8_t* image, uint32_t width, uint32_t height, State& state,
                    const PaletteOrderSettings& palette_order);
// As encode_png, appending the file to `out`. An image smaller than the raw size of width x
// height pixels in state.raw_mode gives 84 and leaves `out` and `state` untouched.
uint32_t encode_png_to_vector(std::vector<uint8_t>& out, std::vector<uint8_t>& image, uint32_t width,
                              uint32_t height, State& state, const PaletteOrderSettings& palette_order);
// As encode_png_to_vector without the size check.
uint32_t encode_png_pointer_to_vector(std::vector<uint8_t>& out, uint8_t* image, uint32_t width, uint32_t height,
                                      State& state, const PaletteOrderSettings& palette_order);

// Appends `size` bytes as stored DEFLATE blocks (RFC 1951, 3.2.4) of at most 65535 bytes.
// 0, or 77/83 when the buffer cannot grow.
uint32_t deflate_store_only(ByteBuffer& buffer, const uint8_t* data, size_t size);
// The same on a malloc'd buffer of *size bytes (null when empty).
uint32_t deflate_store_only_raw(uint8_t** buffer, size_t* size, const uint8_t* data, size_t data_size);

// PLTE from the mode's palette, and tRNS for a palette (alphas up to the last translucent entry)
// or for a grey or RGB colour key.
uint32_t write_chunk_plte(ByteBuffer& out, const PngColorMode& mode);
uint32_t write_chunk_trns(ByteBuffer& out, const PngColorMode& mode);

// Moves the bytes from `position` one place up and stores `value` there; the buffer must have
// room for size + 1 bytes.
void insert_byte(uint8_t* buffer, size_t size, size_t position, uint8_t value);

// A codec or deflate-hook error code as an 8-bit per-file result: 0 stays 0, codes that do not
// fit in 8 bits become 1 (never 0, which would read as success).
uint8_t error_result_byte(uint32_t code);

}  // namespace zelkpng
