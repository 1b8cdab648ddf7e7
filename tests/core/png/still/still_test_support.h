// Helpers of the still-PNG road's tests: PNG files built sample by sample (any colour type,
// depth and interlacing, with chunks placed where a test wants them), the chunk list of a file,
// pixel comparisons that ignore the colour of fully transparent pixels, and runs of the tavik
// binary, pngcheck and Pillow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace still_test {

// An image as RGBA 8.
struct rgba_image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// Decodes with libpng to RGBA 8 (tRNS expanded to alpha, 16-bit samples to their high byte).
bool libpng_rgba(const std::vector<uint8_t>& png, rgba_image& out);

// Same size and every pixel equal; two fully transparent pixels are equal whatever their colour.
// `where` describes the first difference.
bool same_picture(const rgba_image& a, const rgba_image& b, std::string* where = nullptr);

// A chunk to place in a built file: before PLTE (0), between PLTE and the first IDAT (1), or
// after the IDAT (2).
struct extra_chunk {
    std::string type;
    std::vector<uint8_t> data;
    int place = 0;
};

// A PNG to build: `samples` holds width x height x channels sample values of the colour type
// and depth (palette indices for type 3), row by row.
struct png_recipe {
    uint32_t width = 0, height = 0;
    uint8_t bit_depth = 8, color_type = 6, interlace = 0;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> plte;  // RGB triples (written when not empty)
    std::vector<uint8_t> trns;  // tRNS data (written when not empty)
    std::vector<extra_chunk> chunks;
};
std::vector<uint8_t> build_png(const png_recipe& recipe);

// The bytes of a chunk with its length, type and CRC.
std::vector<uint8_t> chunk_bytes(const std::string& type, const std::vector<uint8_t>& data);

// Flips one bit of the `nth` chunk of `type` (counted from 0): of its first data byte, or of its
// stored CRC. A test failure when there is no such chunk.
std::vector<uint8_t> damage_chunk(std::vector<uint8_t> png, const char* type, bool in_crc, int nth = 0);

// The chunk types of a PNG in file order.
std::vector<std::string> chunk_types(const std::vector<uint8_t>& png);
// The data of the first chunk of a type (empty when there is none).
std::vector<uint8_t> chunk_data(const std::vector<uint8_t>& png, const std::string& type);
// IHDR's colour type, bit depth and interlace method.
uint8_t png_color_type(const std::vector<uint8_t>& png);
uint8_t png_bit_depth(const std::vector<uint8_t>& png);
uint8_t png_interlace(const std::vector<uint8_t>& png);

// An iCCP chunk's data holding a real ICC profile (made with Little CMS) of the grey ("GRAY") or
// RGB colour space.
std::vector<uint8_t> iccp_data(bool grey_profile);

// Runs the tavik binary with `arguments` (options and quoted paths); `environment` is put in front
// of the command (e.g. "LOCALAPPDATA=/x"). Returns the exit status (-1 for a crash).
int tavik(const std::string& arguments, const std::string& environment = "");
// Quotes a path for /bin/sh.
std::string quote(const std::string& path);

// pngcheck accepts every file; `report` gets its complaints.
bool pngcheck_accepts(const std::vector<std::string>& files, std::string* report);
// Pillow decodes every pair (input, output) to the same RGBA picture (fully transparent pixels
// equal whatever their colour); `report` names the pairs that differ or fail.
bool pillow_same_pictures(const std::vector<std::pair<std::string, std::string>>& pairs, std::string* report);

// Corpus files listed in INDEX.tsv as PNG: path relative to the corpus, and the malformed flag.
struct corpus_png {
    std::string path;
    bool malformed = false;
    uint64_t bytes = 0;
};
std::vector<corpus_png> corpus_png_files();

}  // namespace still_test
