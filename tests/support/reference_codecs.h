// Independent implementations that the tests, the benchmark tool and the fuzz harnesses check
// tavik's own codecs against: inflate with the system zlib and decoding with libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik_test {

// What one inflate of the system zlib did: the bytes it produced, its last return code and how
// much input it used.
struct ZlibInflateRun {
    std::vector<uint8_t> out;
    int code = 0;
    size_t used = 0;
};

// Inflates one stream from `data` with the system zlib (window_bits as inflateInit2 takes them:
// -8..-15 raw, 8..15 zlib, 31 gzip, 47 either, 0 from the header). Without `max_out` the output
// grows as needed; with it, room for max_out + 1 bytes is taken at once and the run stops when
// it is full. The run ends at the end of the stream, at an error, or when no further progress is
// possible (a truncated stream).
ZlibInflateRun zlib_inflate_run(const uint8_t* data, size_t size, int window_bits, size_t max_out = SIZE_MAX);

// True when `in` is one complete stream that ends exactly at its last byte; `out` then holds its
// bytes (on failure, whatever was produced).
bool zlib_inflate(const std::vector<uint8_t>& in, int window_bits, std::vector<uint8_t>& out);

// The IDAT data of a PNG file, all chunks concatenated (walking stops at a chunk that does not
// fit in the file).
std::vector<uint8_t> png_idat_data(const std::vector<uint8_t>& png);
// The filtered scanlines of a PNG file: its IDAT data inflated; empty when the data does not
// inflate to the end of a stream.
std::vector<uint8_t> png_filtered_rows(const std::vector<uint8_t>& png);

// A picture decoded by libpng.
struct ReferenceImage {
    uint32_t width = 0, height = 0;
    int color_type = 0, bit_depth = 0;       // as the file's header gives them
    std::vector<uint8_t> pixels;  // RGBA 8, or the file's own mode without row padding
};

// Pictures of more pixels than this are refused by default (the tests use small ones, and a
// mutated header must not make libpng allocate gigabytes); 0 lifts the limit.
constexpr uint64_t kReferencePixelLimit = uint64_t(1) << 24;

// Decodes with libpng: to RGBA 8 (expand, tRNS to alpha, grey to RGB, strip 16, filler) or, with
// own_mode, the raw samples of the file's own mode. False when libpng reports an error (the end
// of the file is read too, so a broken tail is an error as well) or the picture is above
// `pixel_limit`.
bool libpng_decode(const uint8_t* png, size_t size, bool own_mode, ReferenceImage& out,
                   uint64_t pixel_limit = kReferencePixelLimit);
inline bool libpng_decode(const std::vector<uint8_t>& png, bool own_mode, ReferenceImage& out,
                          uint64_t pixel_limit = kReferencePixelLimit) {
    return libpng_decode(png.data(), png.size(), own_mode, out, pixel_limit);
}

}  // namespace tavik_test
