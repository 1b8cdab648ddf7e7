// Entry of the PNG road: optimises one PNG (still or animated) file in place.
#pragma once

#include <cstdint>

#include "file_context.h"

// Optimises the PNG file at `path`, writing over it only when a smaller encoding was found.
// The outcome is left in ctx.result, which is also returned.
uint8_t optimize_png_file(const char* path, file_context& ctx);
