// Every filter strategy and every palette ordering, encoded and checked by independent readers:
// pngcheck accepts the file and libpng decodes the pixels that went in.
#include <gtest/gtest.h>

#include <cstring>

#include "encode_test_helpers.h"
#include "png_builders.h"
#include "test_support.h"

namespace {

using encode_test::Bytes;
using encode_test::EncodeRequest;

// One test image: its pixels as RGBA 8 (four bytes per pixel, row by row) and the file colour mode
// the encoder is told to write.
struct Picture {
    const char* name;
    uint32_t w, h;
    Bytes rgba;
    zelkpng::PngColorMode mode;  // the file mode requested (auto colour mode off)
};

// Builds a colour mode from a PNG colour type and bit depth; every other field keeps its default.
zelkpng::PngColorMode mode_of(uint32_t color_type, uint32_t depth) {
    zelkpng::PngColorMode m;
    m.color_type = color_type;
    m.bit_depth = depth;
    return m;
}

// Deterministic position hash in 0..250 that gives the synthetic images irregular detail; unsigned
// arithmetic may wrap, which changes the value but not the range.
uint32_t noise(uint32_t x, uint32_t y) { return (x * 7919u + y * 104729u + x * y * 31u) % 251u; }

// One picture per requested mode (PNG colour types 6, 2, 0 and 4, plus grey at 2 bits and RGBA at
// 16 bits), all with odd widths and heights.
std::vector<Picture> filter_pictures() {
    std::vector<Picture> p;
    p.push_back({"rgba8 with transparent areas", 37, 23, encode_test::make_rgba(37, 23, [](uint32_t x, uint32_t y) {
                     // Alpha is 0 where x + y is a multiple of 5, else 128 on columns that are
                     // multiples of 7, else 255, so the picture mixes transparent, translucent and
                     // opaque pixels.
                     uint32_t a = (x + y) % 5 == 0 ? 0 : (x % 7 == 0 ? 128 : 255);
                     // Red, x * 9, passes 255 for x above 28, but the shift by 24 drops the high
                     // bits, so it stays one byte and does not spill into green.
                     return (x * 9) << 24 | (y * 11) << 16 | noise(x, y) << 8 | a;
                 }), mode_of(6, 8)});
    p.push_back({"rgb8", 29, 17, encode_test::make_rgba(29, 17, [](uint32_t x, uint32_t y) {
                     return (x * 8) << 24 | (noise(x, y)) << 16 | ((x ^ y) * 5 & 255) << 8 | 255u;
                 }), mode_of(2, 8)});
    p.push_back({"grey8", 31, 13, encode_test::make_rgba(31, 13, [](uint32_t x, uint32_t y) {
                     uint32_t g = (x * y + noise(x, y)) & 255;
                     return g << 24 | g << 16 | g << 8 | 255u;
                 }), mode_of(0, 8)});
    p.push_back({"grey2", 19, 11, encode_test::make_rgba(19, 11, [](uint32_t x, uint32_t y) {
                     // Grey levels are multiples of 85 (0, 85, 170, 255), the four values a 2-bit
                     // sample scales to, so the 2-bit file can hold every pixel exactly.
                     uint32_t g = 85 * ((x / 2 + y) % 4);
                     return g << 24 | g << 16 | g << 8 | 255u;
                 }), mode_of(0, 2)});
    p.push_back({"grey-alpha8", 21, 9, encode_test::make_rgba(21, 9, [](uint32_t x, uint32_t y) {
                     uint32_t g = noise(x, y);
                     return g << 24 | g << 16 | g << 8 | ((x * 40 + y) & 255);
                 }), mode_of(4, 8)});
    p.push_back({"rgba16", 13, 7, encode_test::make_rgba(13, 7, [](uint32_t x, uint32_t y) {
                     // Alpha is 0 on the diagonal x == y and 200 elsewhere.
                     return noise(x, y) << 24 | (x * 19) << 16 | (y * 33) << 8 | (x == y ? 0u : 200u);
                 }), mode_of(6, 16)});
    return p;
}

// True when the encoder may rewrite the colour of fully transparent pixels: only RGBA 8 requests
// under strategy 5 or 7 and above; strategies 0 to 4 and 6 keep every byte.
bool cleaning_applies(uint32_t strategy, const zelkpng::PngColorMode& mode) {
    return strategy != 6 && strategy > 4 && mode.color_type == 6 && mode.bit_depth == 8;
}

// Pixels equal, fully transparent pixels compared on alpha alone when `alpha_only_transparent`.
::testing::AssertionResult same_pixels(const Bytes& expected, const Bytes& actual, bool alpha_only_transparent) {
    // A length mismatch fails before any byte is read, so the loop below never indexes past either
    // buffer.
    if (expected.size() != actual.size()) return ::testing::AssertionFailure() << "size " << actual.size();
    for (size_t i = 0; i < expected.size(); i += 4) {
        // For a pixel whose expected alpha is 0, starting at channel 3 checks alpha alone.
        bool skip_colour = alpha_only_transparent && expected[i + 3] == 0;
        for (size_t ch = skip_colour ? 3 : 0; ch < 4; ++ch)
            if (expected[i + ch] != actual[i + ch])
                return ::testing::AssertionFailure() << "pixel " << i / 4 << " channel " << ch << ": "
                                                     << int(expected[i + ch]) << " vs " << int(actual[i + ch]);
    }
    return ::testing::AssertionSuccess();
}

// Every picture under filter strategies 0 to 14, plain and Adam7, must decode with libpng to the
// exact input and then pass pngcheck; 6 pictures x 15 strategies x 2 gives 180 files.
TEST(EncodeRoundTrip, EveryFilterStrategyInterlacedOrNotDecodesToTheInput) {
    std::vector<Bytes> files;
    for (const Picture& pic : filter_pictures()) {
        for (uint32_t strategy = 0; strategy <= 14; ++strategy) {
            for (uint32_t interlace : {0u, 1u}) {
                EncodeRequest req;
                req.filter_strategy = strategy;
                req.interlace = interlace;
                // With the automatic colour mode off the encoder must write the requested mode,
                // which the colour type and bit depth checks below confirm.
                req.auto_color = 0;
                req.requested = pic.mode;
                // A caller row list of 64 filter types cycling 0, 3, 1, 4, 2 (i * 3 % 5), all
                // valid and more than the 23 rows of the tallest picture; strategy 6 takes its row
                // filters from this list.
                Bytes rows(64);
                for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 3 % 5);
                req.row_filters = &rows;
                Bytes png;
                ASSERT_EQ(encode_test::encode(req, pic.rgba, pic.w, pic.h, png), 0u)
                    << pic.name << " strategy " << strategy << " interlace " << interlace;
                zelkpng_test::ReferenceImage d;
                ASSERT_TRUE(zelkpng_test::libpng_decode(png, false, d)) << pic.name << " strategy " << strategy;
                EXPECT_EQ(d.color_type, int(pic.mode.color_type));
                EXPECT_EQ(d.bit_depth, int(pic.mode.bit_depth));
                // The PNG signature is 8 bytes and the IHDR length and type another 8, so IHDR
                // data starts at byte 16: width, height, then bit depth at 24, colour type 25,
                // compression 26, filter 27 and interlace at 28.
                EXPECT_EQ(png[28], interlace);  // IHDR interlace method
                // Where cleaning applies, transparent pixels are compared on alpha only, since the
                // encoder may change their colour.
                EXPECT_TRUE(same_pixels(pic.rgba, d.pixels, cleaning_applies(strategy, pic.mode)))
                    << pic.name << " strategy " << strategy << " interlace " << interlace;
                files.push_back(std::move(png));
            }
        }
    }
    // pngcheck runs once over the whole batch after all decodes, so a failure here does not say
    // which file failed.
    EXPECT_TRUE(encode_test::pngcheck_passes(files));
}

// A test image for the palette orderings: only RGBA 8 pixels, as the encoder is left on its
// automatic colour mode and the test expects a palette file.
struct PalettePicture {
    const char* name;
    uint32_t w, h;
    Bytes rgba;
};

std::vector<PalettePicture> palette_pictures() {
    std::vector<PalettePicture> p;
    // band(n) yields a generator whose index k runs over n values in diagonal bands with a 0 or 1
    // offset; red k * 37 % 256 differs for every k below 256 because 37 is odd, so each index is
    // its own colour.
    auto band = [](uint32_t n) {
        return [n](uint32_t x, uint32_t y) {
            uint32_t k = (x / 3 + y / 2 + noise(x, y) % 2) % n;
            uint32_t a = k % 5 == 1 ? 0 : (k % 7 == 3 ? 90 : 255);
            return (k * 37 % 256) << 24 | (k * 91 % 256) << 16 | (k * 13 % 256) << 8 | a;
        };
    };
    // Six colours (y % 6) down a single column; k == 2 is transparent.
    p.push_back({"one pixel wide", 1, 40, encode_test::make_rgba(1, 40, [](uint32_t, uint32_t y) {
                     uint32_t k = y % 6;
                     return (k * 40) << 24 | (200 - k * 30) << 16 | 7u << 8 | (k == 2 ? 0u : 255u);
                 })});
    // Eight opaque colours along a single row, each two pixels wide.
    p.push_back({"one row", 50, 1, encode_test::make_rgba(50, 1, [](uint32_t x, uint32_t) {
                     uint32_t k = (x / 2) % 8;
                     return (k * 30) << 24 | (k * 5) << 16 | (255 - k * 20) << 8 | 255u;
                 })});
    p.push_back({"banded", 64, 48, encode_test::make_rgba(64, 48, band(40))});
    p.push_back({"two colours", 12, 10, encode_test::make_rgba(12, 10, [](uint32_t x, uint32_t y) {
                     // The first colour has alpha 0 but non-zero RGB, which must survive unless
                     // the ordering recolours transparent entries.
                     return (x + y) % 3 == 0 ? 0x10203000u : 0xF0E0D0FFu;
                 })});
    p.push_back({"256 colours", 32, 32, encode_test::make_rgba(32, 32, [](uint32_t x, uint32_t y) {
                     // k runs through 0..255 four times over the 1024 pixels and red equals k, so
                     // the image has exactly 256 colours, the most a PNG palette can hold.
                     uint32_t k = (y * 32 + x) % 256;
                     return k << 24 | (255 - k) << 16 | (k * 7 % 256) << 8 | (k % 9 == 0 ? 0u : 255u);
                 })});
    return p;
}

TEST(EncodeRoundTrip, EveryPaletteOrderingDecodesToTheInput) {
    std::vector<Bytes> files;
    for (const PalettePicture& pic : palette_pictures()) {
        for (int strategy = 0; strategy <= 36; ++strategy) {
            EncodeRequest req;
            static const uint32_t filters[] = {0, 5, 7, 8, 9, 10, 11, 12, 13, 14};
            // strategy % 10 walks the ten filter strategies, so each is paired with several
            // orderings.
            req.filter_strategy = filters[strategy % 10];
            req.palette_strategy = strategy;
            req.weights[0] = 0.5f;
            req.weights[1] = 1.0f;
            req.weights[2] = 2.0f;
            // The fourth weight cycles 22, 23, 24 across the orderings.
            req.weights[3] = 22.0f + float(strategy % 3);
            // True for orderings 0, 4, ..., 36, which converts to interlace method 1.
            req.interlace = strategy % 4 == 0;
            Bytes png;
            ASSERT_EQ(encode_test::encode(req, pic.rgba, pic.w, pic.h, png), 0u) << pic.name << " strategy " << strategy;
            zelkpng_test::ReferenceImage d;
            ASSERT_TRUE(zelkpng_test::libpng_decode(png, false, d)) << pic.name << " strategy " << strategy;
            // Type 3 is the PNG palette colour type.
            EXPECT_EQ(d.color_type, 3) << pic.name;
            // Ordering 36 recolours fully transparent pixels; their colour is not kept.
            EXPECT_TRUE(same_pixels(pic.rgba, d.pixels, strategy == 36)) << pic.name << " strategy " << strategy;
            files.push_back(std::move(png));
        }
    }
    EXPECT_TRUE(encode_test::pngcheck_passes(files));
}

// Real images (libpng decodes them to RGBA): the automatic colour mode with a spread of filter
// strategies and orderings gives back every pixel (transparent ones on alpha where cleaned).
TEST(EncodeRoundTrip, SampleImages) {
    const char* names[] = {"adwaita-image-x-generic-48x48.png", "endless-sky-effect-afterburner+0.png",
                           "gimp-path-examples.png"};
    std::vector<Bytes> files;
    for (const char* name : names) {
        zelkpng_test::ReferenceImage in;
        // The sample is read from the test data folder and decoded with libpng to RGBA, which
        // becomes the encoder's input.
        ASSERT_TRUE(zelkpng_test::libpng_decode(tavik_test::read_all(tavik_test::data_dir() + "/samples/" + name), false, in))
            << name;
        for (uint32_t strategy : {0u, 5u, 8u, 9u, 11u}) {
            EncodeRequest req;
            req.filter_strategy = strategy;
            // Ordering 23 goes with strategy 5 and ordering 1 with strategy 9; the rest use
            // ordering 0, all with the automatic colour mode on.
            req.palette_strategy = strategy == 5 ? 23 : strategy == 9 ? 1 : 0;
            Bytes png;
            ASSERT_EQ(encode_test::encode(req, in.pixels, in.width, in.height, png), 0u) << name << " strategy " << strategy;
            zelkpng_test::ReferenceImage out;
            ASSERT_TRUE(zelkpng_test::libpng_decode(png, false, out)) << name;
            // Only strategy 0 is held to every byte; the other listed strategies may clean
            // transparent pixels.
            EXPECT_TRUE(same_pixels(in.pixels, out.pixels, strategy != 0)) << name << " strategy " << strategy;
            files.push_back(std::move(png));
        }
    }
    EXPECT_TRUE(encode_test::pngcheck_passes(files));
}

}  // namespace
