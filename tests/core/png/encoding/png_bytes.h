// Helpers of the PNG encoding tests: PNG data built chunk by chunk (CRCs from system zlib), and an
// independent reading of the filter-type bytes of a PNG (its scanlines inflated by system zlib,
// walked with the PNG standard's Adam7 geometry).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace png_bytes {

using Bytes = std::vector<uint8_t>;

// A whole chunk: big-endian length, type, data and the CRC-32 of type and data.
Bytes chunk(const std::string& type, const Bytes& data);
// A chunk whose length field says `claimed_length` whatever the data holds (no CRC after it).
Bytes chunk_header(const std::string& type, uint32_t claimed_length);
Bytes ihdr(uint32_t width, uint32_t height, uint8_t bit_depth = 8, uint8_t color_type = 6, uint8_t interlace = 0);
// The PNG signature followed by the given pieces.
Bytes png_of(const std::vector<Bytes>& pieces);
// `raw` in the zlib container, compressed by system zlib.
Bytes zlib_of(const Bytes& raw);

// True when libpng decodes the whole file; the RGBA pixels go to `rgba` when given.
bool libpng_decodes(const Bytes& png, Bytes* rgba = nullptr);

// The filter-type byte of every scanline of `png`, one list per Adam7 pass (seven lists) or one
// list; false when the image data does not inflate to the size the header implies.
bool oracle_filter_types(const Bytes& png, std::vector<Bytes>& lists);

}  // namespace png_bytes
