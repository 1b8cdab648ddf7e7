// The last step of the still-PNG road: chunks of the input that the codec does not write (the
// ICC profile, and under "-nostrip" every other ancillary chunk that still fits the new image)
// are carried into the new PNG, the preview files are written in the preview modes, and
// otherwise the new PNG replaces the input when it is smaller. A carried chunk whose CRC does not
// match its bytes would reach the new file as it stands, so such a file is left as it is; chunks
// the carry-over leaves out are not compared (the new file is sound without them).
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"

struct png_output_switches {
    // gAMA, cHRM and sRGB are not carried (the pixels were converted to another colour space).
    bool drop_color_space_chunks = false;
    // The new PNG is the input itself (nothing better suits it): nothing is carried into it.
    bool carry_chunks = true;
};

// File names in the preview folder.
constexpr const char* preview_result_png_name = "temp-result-png.png";
constexpr const char* preview_view_name = "temp-view.png";

// `new_png` is the search's result (empty under "-preview-original"), `pixels` the RGBA image it
// encodes (ctx.width x ctx.height). Writes only through replace_file. When the carry-over cannot
// walk the input's chunk list to IEND, nothing is written and ctx.result is left as it was; when
// a chunk it would carry fails its CRC, nothing is written (no preview files either) and
// ctx.result becomes 1. Otherwise ctx.result becomes the display copy's encode code in the
// preview modes, or 1 when a write fails or no preview folder can be had; else it is left as
// it was.
void finalize_png_output(const char* path, const std::vector<uint8_t>& input, std::vector<uint8_t>& new_png,
                         std::vector<uint8_t>& pixels, file_context& ctx,
                         const png_output_switches& switches = png_output_switches());

enum class carry_outcome : uint8_t {
    carried,           // the carried chunks are in place (or `new_png` has no place for them)
    input_not_walked,  // the input's chunk list cannot be walked to IEND
    damaged_chunk,     // a chunk to carry fails its CRC
};

// The carry-over alone: rebuilds `new_png` with the input's carried chunks in place. `new_png` is
// unchanged unless the outcome is carried.
carry_outcome carry_chunks_over(const std::vector<uint8_t>& input, std::vector<uint8_t>& new_png,
                                const file_context& ctx, const png_output_switches& switches);
