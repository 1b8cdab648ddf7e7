// Helpers of the encoder tests: a deflate hook over system zlib (test oracle only), pngcheck over a
// batch of files, small synthetic images and an encode call. The reference decodes (libpng, and
// the filtered scanlines through system zlib) are in reference_codecs.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelkpng.h"

namespace encode_test {

using Bytes = std::vector<uint8_t>;

// RawDeflateHook over system zlib, raw deflate at level 6.
uint32_t system_zlib_hook(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                          const zelkpng::PngCompressSettings* settings);

// Writes the files into a scratch folder and runs pngcheck once over all of them.
bool pngcheck_passes(const std::vector<Bytes>& files);

// An RGBA 8 image from a function of (x, y) returning 0xRRGGBBAA.
template <typename F>
Bytes make_rgba(uint32_t w, uint32_t h, F f) {
    Bytes out(4ull * w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t c = f(x, y);
            uint8_t* p = &out[4ull * (y * w + x)];
            p[0] = c >> 24, p[1] = c >> 16, p[2] = c >> 8, p[3] = c;
        }
    return out;
}

// Encodes with the given settings (IDAT through the system zlib hook unless stored is asked).
struct EncodeRequest {
    uint32_t filter_strategy = 8;
    uint32_t interlace = 0;
    uint32_t auto_color = 1;
    bool stored = false;
    int palette_strategy = 0;
    float weights[4] = {0, 0, 0, 0};
    zelkpng::PngColorMode requested;  // used when auto_color is 0 (palette copied)
    const Bytes* row_filters = nullptr;
};
uint32_t encode(const EncodeRequest& request, const Bytes& rgba, uint32_t w, uint32_t h, Bytes& png);

}  // namespace encode_test
