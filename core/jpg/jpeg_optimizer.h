// Entry of the JPEG road: optimises one JPEG file in place.
#pragma once

#include <cstdint>

#include "file_context.h"

// Optimises the JPEG file at `input_path`, writing over it only when a smaller file was made.
// The outcome is left in ctx.result; callers read that field.
uint8_t optimize_jpeg_file(const char* input_path, file_context& ctx);
