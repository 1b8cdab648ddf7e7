// The last step of the still-PNG road: chunks of the input that the codec does not write (the
// ICC profile, and under "-nostrip" every other ancillary chunk that still fits the new image)
// are carried into the new PNG, the preview files are written in the preview modes, and
// otherwise the new PNG replaces the input when it is smaller.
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
// encodes (ctx.width x ctx.height). Writes only through replace_file. ctx.result becomes the
// display copy's encode code in the preview modes, 1 when a write fails or no preview folder can
// be had; it is otherwise left as it was.
void finalize_png_output(const char* path, const std::vector<uint8_t>& input, std::vector<uint8_t>& new_png,
                         std::vector<uint8_t>& pixels, file_context& ctx,
                         const png_output_switches& switches = png_output_switches());

// The carry-over alone: rebuilds `new_png` with the input's carried chunks in place. False, with
// `new_png` unchanged, when the input's chunk list cannot be walked to IEND.
bool carry_chunks_over(const std::vector<uint8_t>& input, std::vector<uint8_t>& new_png, const file_context& ctx,
                       const png_output_switches& switches);
