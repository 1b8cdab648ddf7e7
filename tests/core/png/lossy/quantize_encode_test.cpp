// quantize_and_encode: the palette PNG it writes decodes (libpng) to colours of the image, the
// refusal of a collapsed colourful image writes nothing, fully transparent entries are written
// black, and the stored-blocks switch gives an IDAT of stored blocks only.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lossy_test_support.h"
#include "png/lossy/quantize_encode.h"
#include "reference_codecs.h"
#include "zelkpng.h"

namespace {

using lossy_test::default_context;
using lossy_test::libpng_decode_rgba;

// `colors` distinct opaque colours in bands across a width x height image.
std::vector<uint8_t> banded_image(uint32_t width, uint32_t height, uint32_t colors) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (uint32_t i = 0; i < width * height; ++i) {
        const uint32_t c = (i * colors) / (width * height);
        pixels[i * 4] = uint8_t(c * 5);
        pixels[i * 4 + 1] = uint8_t(255 - c * 3);
        pixels[i * 4 + 2] = uint8_t(c * 7 / 3);
        pixels[i * 4 + 3] = 255;
    }
    return pixels;
}

file_context quantize_context(uint32_t width, uint32_t height, uint32_t colors) {
    file_context ctx = default_context(width, height);
    ctx.mode = mode_quantize;
    ctx.unique_colors = colors;
    return ctx;
}

// True when a zlib stream holds nothing but stored blocks (RFC 1951, 3.2.4) up to a final one.
bool only_stored_blocks(const std::vector<uint8_t>& zlib) {
    size_t p = 2;
    for (;;) {
        if (p + 5 > zlib.size()) return false;
        const uint8_t header = zlib[p];
        if ((header & 6) != 0) return false;  // BTYPE not 00
        const uint32_t len = zlib[p + 1] | uint32_t(zlib[p + 2]) << 8;
        const uint32_t nlen = zlib[p + 3] | uint32_t(zlib[p + 4]) << 8;
        if ((len ^ 0xFFFF) != nlen) return false;
        p += 5 + len;
        if (header & 1) return p + 4 == zlib.size();  // Adler-32 follows
    }
}

TEST(QuantizeAndEncode, PaletteImageOfTheImageColours) {
    const uint32_t w = 64, h = 48;
    std::vector<uint8_t> pixels = banded_image(w, h, 30);
    const std::vector<uint8_t> before = pixels;
    file_context ctx = quantize_context(w, h, 30);
    std::vector<uint8_t> out = {1, 2, 3};
    quantize_and_encode(out, pixels, 0, ctx);
    ASSERT_EQ(ctx.result, 0);
    std::vector<uint8_t> decoded;
    uint32_t dw = 0, dh = 0;
    ASSERT_TRUE(libpng_decode_rgba(out, decoded, dw, dh));
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    EXPECT_EQ(out[25], 3) << "colour type";
    EXPECT_EQ(out[24], 8) << "bit depth";
    // Every decoded colour is one of the image's own (the quantiser never averages).
    std::set<uint32_t> own;
    for (size_t i = 0; i < before.size(); i += 4)
        own.insert(uint32_t(before[i]) << 16 | uint32_t(before[i + 1]) << 8 | before[i + 2]);
    for (size_t i = 0; i < decoded.size(); i += 4)
        ASSERT_TRUE(own.count(uint32_t(decoded[i]) << 16 | uint32_t(decoded[i + 1]) << 8 | decoded[i + 2]));
    EXPECT_GT(lossy_test::psnr_premultiplied(before, decoded), 40.0);
}

// A colourful image (as counted) collapsed to 48 colours or fewer is refused: the output and the
// result keep what they held. 49 colours, or 40 from an image of 1,500, are encoded.
TEST(QuantizeAndEncode, CollapsedColourfulImageWritesNothing) {
    struct Case {
        uint32_t real_colors;
        uint32_t counted_colors;
        bool refused;
    } cases[] = {{40, 3000, true}, {48, 3000, true}, {49, 3000, false}, {40, 1500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.real_colors) + " of " + std::to_string(c.counted_colors));
        std::vector<uint8_t> pixels = banded_image(256, 64, c.real_colors);
        file_context ctx = quantize_context(256, 64, c.counted_colors);
        ctx.result = 7;
        std::vector<uint8_t> out = {9, 9};
        quantize_and_encode(out, pixels, 0, ctx);
        if (c.refused) {
            EXPECT_EQ(ctx.result, 7);
            EXPECT_EQ(out, std::vector<uint8_t>({9, 9}));
        } else {
            EXPECT_EQ(ctx.result, 0);
            EXPECT_GT(out.size(), 38u);
        }
    }
}

// Fully transparent pixels of any colour make one palette entry, written as 0, 0, 0, 0.
TEST(QuantizeAndEncode, TransparentEntryIsBlack) {
    const uint32_t w = 32, h = 32;
    std::vector<uint8_t> pixels = banded_image(w, h, 8);
    for (uint32_t i = 0; i < w * h; i += 3) {
        pixels[i * 4] = 200;
        pixels[i * 4 + 1] = uint8_t(i);
        pixels[i * 4 + 2] = 50;
        pixels[i * 4 + 3] = 0;
    }
    file_context ctx = quantize_context(w, h, 9);
    std::vector<uint8_t> out;
    quantize_and_encode(out, pixels, 0, ctx);
    ASSERT_EQ(ctx.result, 0);
    zelkpng::State state;
    state.decoder_settings.convert_to_raw = 0;
    std::vector<uint8_t> indices;
    uint32_t dw = 0, dh = 0;
    ASSERT_EQ(zelkpng::decode_png_to_vector(indices, dw, dh, state, out), 0u);
    const zelkpng::PngColorMode& mode = state.png_info.color_mode;
    ASSERT_EQ(mode.color_type, 3u);
    int transparent = 0;
    for (uint64_t e = 0; e < mode.palette_size; ++e) {
        const uint8_t* entry = mode.palette + e * 4;
        if (entry[3] == 0) {
            ++transparent;
            EXPECT_EQ(entry[0] | entry[1] | entry[2], 0);
        }
    }
    EXPECT_EQ(transparent, 1);
}

TEST(QuantizeAndEncode, StoredBlocksSwitch) {
    const uint32_t w = 300, h = 300;  // 90,300 bytes of rows: two stored blocks
    for (uint8_t stored : {0, 1}) {
        std::vector<uint8_t> pixels = banded_image(w, h, 60);
        file_context ctx = quantize_context(w, h, 60);
        std::vector<uint8_t> out;
        quantize_and_encode(out, pixels, stored, ctx);
        ASSERT_EQ(ctx.result, 0);
        EXPECT_EQ(only_stored_blocks(tavik_test::png_idat_data(out)), stored == 1);
        std::vector<uint8_t> decoded;
        uint32_t dw = 0, dh = 0;
        EXPECT_TRUE(libpng_decode_rgba(out, decoded, dw, dh));
    }
}

// The background snap runs first: with near_first_pct above 50, a colour 9 away from the
// background (by R + G + B) comes out as the background.
TEST(QuantizeAndEncode, BackgroundSnapComesFirst) {
    const uint32_t w = 16, h = 16;
    std::vector<uint8_t> pixels(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
        const bool odd = i % 5 == 0;
        pixels[i * 4] = odd ? 103 : 100;
        pixels[i * 4 + 1] = odd ? 103 : 100;
        pixels[i * 4 + 2] = odd ? 103 : 100;
        pixels[i * 4 + 3] = 255;
    }
    file_context ctx = quantize_context(w, h, 2);
    ctx.near_first_pct = 100;
    ctx.background[0] = ctx.background[1] = ctx.background[2] = 100;
    std::vector<uint8_t> out;
    quantize_and_encode(out, pixels, 0, ctx);
    ASSERT_EQ(ctx.result, 0);
    std::vector<uint8_t> decoded;
    uint32_t dw = 0, dh = 0;
    ASSERT_TRUE(libpng_decode_rgba(out, decoded, dw, dh));
    for (size_t i = 0; i < decoded.size(); i += 4) ASSERT_EQ(decoded[i], 100);
}

}  // namespace
