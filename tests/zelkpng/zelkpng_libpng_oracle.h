// libpng as the reference decoder of the codec's tests, and small PNG builders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelkpng_test {

struct ReferenceImage {
    uint32_t width = 0, height = 0;
    int color_type = 0, bit_depth = 0;
    std::vector<uint8_t> pixels;  // RGBA 8, or the file's own mode without row padding
};

// Decodes with libpng: to RGBA 8 (expand, tRNS to alpha, grey to RGB, strip 16, filler) or, with
// own_mode, the raw samples of the file's own mode. False when libpng reports an error (the end
// of the file is read too, so a broken tail is an error as well).
bool libpng_decode(const std::vector<uint8_t>& png, bool own_mode, ReferenceImage& out);

// Builds PNG data: signature, IHDR, then each given chunk (type and data) with its CRC.
struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> ihdr_data(uint32_t width, uint32_t height, uint8_t depth, uint8_t color_type,
                               uint8_t interlace = 0);
std::vector<uint8_t> make_png(const std::vector<Chunk>& chunks);
// zlib stream (system zlib) of the given scanline data.
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data, int level = 6);

// Every .png below a folder of the corpus, sorted ("" when the corpus is absent).
std::vector<std::string> corpus_pngs(const std::string& folder);

}  // namespace zelkpng_test
