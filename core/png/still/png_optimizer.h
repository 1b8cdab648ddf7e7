// Entry of the PNG road: optimises one PNG (still or animated) file in place.
#pragma once

#include <cstdint>

#include "file_context.h"

// Optimises the PNG file at `path`: reads it, checks its chunks, hands an animated file to the
// animated-PNG road (one at a time in the whole process), decodes a still image, analyses it,
// searches the smallest encoding for the PNG level and mode, and writes it over the file only
// when it is smaller (or, in the preview modes, to the preview folder). The outcome is left in
// ctx.result, which is also returned.
uint8_t optimize_png_file(const char* path, file_context& ctx);
