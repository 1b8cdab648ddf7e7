// Small PNG builders for the codec's tests, the corpus PNGs they sweep, and the reference decoder
// (libpng, from the shared helpers) under the names the tests use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reference_codecs.h"

namespace zelkpng_test {

// The reference decoder lives with the shared test helpers.
using tavik_test::libpng_decode;
using tavik_test::ReferenceImage;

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
