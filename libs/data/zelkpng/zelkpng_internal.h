// Internals of the PNG codec, shared by its source files and its own tests: the decoder's
// steps below the entry points, pixel formats and colour conversion, colour statistics and the
// automatic colour mode, and the encoder's filtering and chunk helpers. Callers use zelkpng.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelkpng.h"

namespace zelkpng {

// Sort comparator for distinct 32-bit colours (unsigned order); equal colours are a broken
// invariant of the caller and end the process.
int compare_distinct_colors(uint32_t a, uint32_t b);

// ---------------------------------------------------------------------------------------------
// Decoder steps.

// Header, chunk walk, inflate, filters and interlacing: a calloc'd image in the file's own mode
// through *out (the caller frees it, also on failure); the code goes to state.error.
void decode_png_chunks(uint8_t** out, uint32_t& width, uint32_t& height, ZelkPNGState& state,
                       const uint8_t* png, size_t size);
// Inflates a zlib stream into exactly `expected` bytes at `out`: output beyond that stops at once
// with 91, as does a stream that ends short of it.
uint32_t inflate_zlib_exact(uint8_t* out, size_t expected, const uint8_t* zlib_data, size_t zlib_size,
                            const PngDecompressSettings& settings);
// Filters, interlacing and padding of the scanline data (modified in place) into `out`, a
// zero-filled buffer of the raw size of the file's mode; without interlacing `out` may be the
// scanline buffer itself.
uint32_t rows_to_image(uint8_t* out, uint8_t* scanlines, uint32_t width, uint32_t height, const PngInfo& info);
// Reverses the row filters (PNG standard, 9.2) of one (pass) image; out may equal scanlines.
uint32_t undo_filters(uint8_t* out, const uint8_t* scanlines, uint32_t width, uint32_t height,
                      uint32_t bits_per_pixel);
// Row copies bit by bit: dropping the padding at the end of each input row, or adding zero
// padding at the end of each output row.
void strip_row_padding(uint8_t* out, const uint8_t* in, uint64_t out_row_bits, uint64_t in_row_bits,
                       uint32_t height);
void pad_rows(uint8_t* out, const uint8_t* in, uint64_t out_row_bits, uint64_t in_row_bits, uint32_t height);

// ---------------------------------------------------------------------------------------------
// Pixel formats and colour conversion.

// Pixel `index` of a raw buffer as RGBA 8 (16-bit samples give their high byte).
void pixel_to_rgba8(uint8_t& red, uint8_t& green, uint8_t& blue, uint8_t& alpha, const uint8_t* in,
                    size_t index, const PngColorMode& mode);
// Pixel `index` of a 16-bit raw buffer as RGBA 16.
void pixel_to_rgba16(uint16_t& red, uint16_t& green, uint16_t& blue, uint16_t& alpha, const uint8_t* in,
                     size_t index, const PngColorMode& mode);
// `count` pixels as RGBA (with_alpha) or RGB, 8 bits per sample.
void pixels_to_rgba8(uint8_t* out, size_t count, bool with_alpha, const uint8_t* in, const PngColorMode& mode);
// Converts width * height pixels between modes. 0, or 83 when the palette lookup tree cannot be
// built.
uint32_t convert_pixels(uint8_t* out, const uint8_t* in, const PngColorMode& out_mode,
                        const PngColorMode& in_mode, uint32_t width, uint32_t height);

// Lookup from an RGBA 8 colour to an integer: a 16-way tree of 8 levels, level k taking bit k of
// each channel. The root lives with the caller; free_color_tree frees the nodes below it, and so
// does the root's destructor.
struct ColorIndexTree {
    ColorIndexTree* children[16] = {};
    int32_t value = -1;

    ColorIndexTree() = default;
    ColorIndexTree(const ColorIndexTree&) = delete;
    ColorIndexTree& operator=(const ColorIndexTree&) = delete;
    ~ColorIndexTree();
};
// The value stored for a colour, or -1.
int32_t color_tree_get(const ColorIndexTree& root, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
// Stores (or replaces) the value of a colour. 83 when a node cannot be allocated.
uint32_t color_tree_add(ColorIndexTree& root, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha,
                        int32_t value);
void free_color_tree(ColorIndexTree& root);

// ---------------------------------------------------------------------------------------------
// Colour statistics and the automatic colour mode.

struct ColorStats {
    uint32_t colored = 0;    // some pixel is not grey
    uint32_t key = 0;        // every fully transparent pixel has one RGB colour...
    uint16_t key_red = 0;    // ...this one (16-bit range once gathered)
    uint16_t key_green = 0;
    uint16_t key_blue = 0;
    uint32_t alpha = 0;      // an alpha channel is needed
    uint32_t color_count = 0;
    uint8_t palette[1024] = {};  // the first 256 distinct colours in order of first occurrence
    uint32_t bits = 1;       // bit depth needed: 1, 2, 4, 8 or 16
};
void color_stats_reset(ColorStats& stats);
// Gathers the statistics of an image in `mode`. 0, or 83 when the colour tree cannot grow.
uint32_t gather_color_stats(ColorStats& stats, const uint8_t* image, uint32_t width, uint32_t height,
                            const PngColorMode& mode);
// The smallest colour mode that holds the image exactly, written into `file_mode` (a palette
// mode gets a new 256-entry buffer with the colours in order of first occurrence). 0 or 83.
uint32_t choose_auto_color_mode(PngColorMode& file_mode, const uint8_t* image, uint32_t width, uint32_t height,
                                const PngColorMode& raw_mode);

// ---------------------------------------------------------------------------------------------
// Encoder steps.

// Deflate matching parameters that some images are known to compress better with, and which
// filter trials use them: mode 0 none, 1 the per-row trials, 2 the running-stream trials.
struct DeflateTuning {
    uint16_t chain = 0;
    uint16_t lazy = 0;  // also the nice length
    uint16_t good = 0;
    uint8_t mode = 0;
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

// Turns a raw image (no row padding) in the file mode of `info` into the filtered scanline data
// of a PNG, Adam7-interlaced when `info.interlace_method` is 1. On success *out is a malloc'd
// buffer that the caller frees and *out_size its size; on failure *out is null.
uint32_t image_to_rows(uint8_t** out, size_t* out_size, const uint8_t* image, uint32_t w, uint32_t h,
                       const PngInfo& info, const PngEncoderSettings& settings, bool cleaning_for_sub_paeth,
                       const DeflateTuning& tuning);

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

}  // namespace zelkpng
