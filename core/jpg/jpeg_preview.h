// Display copies of JPEG files: an RGBA PNG with stored deflate blocks, "temp-view.png" in the
// preview folder, shrunk by "-resize=" when that is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_context.h"

// The display copy of the JPEG in `jpeg` as PNG bytes. A four-component picture is shown
// through its ICC profile when it has a usable one, else by the usual formula for the inverted
// CMYK of Adobe files; other pictures that do not decode to RGB have none. Writes width,
// height, pixel_count, channels, jpeg_scale and resize. Returns 0, 1 (no display copy), or the
// PNG encoder's code.
uint8_t make_jpeg_display_copy(const uint8_t* jpeg, size_t size, file_context& ctx,
                               std::vector<uint8_t>& png);

// Writes the display copy of `jpeg` to the preview folder; with `with_result` first writes
// `jpeg` itself as "temp-result-jpg.jpg" ("-preview"). Each file goes to a temporary name and
// is renamed into place, both under one lock. Sets and returns ctx.result: 0 when everything
// was written, 1 when a file could not be made or written, or the PNG encoder's code.
uint8_t write_jpeg_preview(const uint8_t* jpeg, size_t size, file_context& ctx, bool with_result);
