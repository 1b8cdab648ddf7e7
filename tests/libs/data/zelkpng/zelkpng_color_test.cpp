// Pixel reading, colour conversion and the colour lookup tree.
#include <gtest/gtest.h>

#include <vector>

#include "zelkpng_internal.h"

using namespace zelkpng;

namespace {

// Sets only colour type and depth; other fields keep their defaults.
PngColorMode mode(uint32_t type, uint32_t depth) {
    PngColorMode m;
    m.color_type = type;
    m.bit_depth = depth;
    return m;
}

std::vector<uint8_t> to_rgba8(const std::vector<uint8_t>& in, const PngColorMode& in_mode, uint32_t w, uint32_t h) {
    // The 0xEE fill shows any output byte the conversion leaves unwritten.
    std::vector<uint8_t> out(size_t(w) * h * 4, 0xEE);
    // convert_pixels takes the output before the input, and the output mode before the input mode.
    EXPECT_EQ(convert_pixels(out.data(), in.data(), mode(6, 8), in_mode, w, h), kOk);
    return out;
}

}  // namespace

TEST(ZelkpngColor, EqualModesCopyEveryByteIncludingTrailingBits) {
    PngColorMode grey1 = mode(0, 1);
    std::vector<uint8_t> in = {0xA5, 0xFF}, out(2, 0);
    // 3 x 3 pixels at 1 bit are 9 bits in 2 bytes; equal modes copy both bytes whole, keeping the
    // 7 unused bits of 0xFF.
    ASSERT_EQ(convert_pixels(out.data(), in.data(), grey1, grey1, 3, 3), kOk);  // 9 bits, 2 bytes
    EXPECT_EQ(out, in);
}

TEST(ZelkpngColor, GreyTwoBitScalesAndKeyComparesUnscaled) {
    PngColorMode grey2 = mode(0, 2);
    grey2.key_defined = 1;
    grey2.key_red = 1;
    // 0x1B is 00 01 10 11, high bits first; each 2-bit sample scales by 85 to 8 bits.
    std::vector<uint8_t> in = {0x1B};  // samples 0, 1, 2, 3
    auto out = to_rgba8(in, grey2, 4, 1);
    // The key 1 matches the raw sample 1, not its scaled value 85, so the second pixel gets alpha
    // 0.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 85, 85, 85, 0, 170, 170, 170, 255, 255, 255, 255, 255}));
    uint8_t r, g, b, a;
    pixel_to_rgba8(r, g, b, a, in.data(), 3, grey2);
    EXPECT_EQ(r, 255);
    pixel_to_rgba8(r, g, b, a, in.data(), 1, grey2);
    EXPECT_EQ(r, 85);
    EXPECT_EQ(a, 0);
}

TEST(ZelkpngColor, Grey16KeyComparesAllSixteenBits) {
    PngColorMode grey16 = mode(0, 16);
    grey16.key_defined = 1;
    grey16.key_red = 0x0102;
    // The samples are 0x0102 and 0x0103; both give grey 1 in 8 bits, so only a full 16-bit
    // comparison makes just the first transparent.
    std::vector<uint8_t> in = {0x01, 0x02, 0x01, 0x03};
    auto out = to_rgba8(in, grey16, 2, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 255}));
    uint16_t r, g, b, a;
    pixel_to_rgba16(r, g, b, a, in.data(), 0, grey16);
    EXPECT_EQ(r, 0x0102);
    EXPECT_EQ(a, 0);
}

TEST(ZelkpngColor, PaletteIndexPastThePalette) {
    PngColorMode pal8 = mode(3, 8);
    // The palette has one entry, so index 5 in the input lies past it.
    ASSERT_EQ(palette_push(pal8, 10, 20, 30, 40), kOk);
    std::vector<uint8_t> in = {0, 5};
    // A run into RGBA 8 reads an index past the palette as 0, 0, 0, 0...
    EXPECT_EQ(to_rgba8(in, pal8, 2, 1), (std::vector<uint8_t>{10, 20, 30, 40, 0, 0, 0, 0}));
    // ...one pixel at a time, and into RGB, as opaque black.
    uint8_t r, g, b, a;
    pixel_to_rgba8(r, g, b, a, in.data(), 1, pal8);
    EXPECT_EQ(a, 255);
    EXPECT_EQ(r, 0);
    std::vector<uint8_t> rgb(6);
    // With false the output is 3 bytes per pixel, RGB with no alpha.
    pixels_to_rgba8(rgb.data(), 2, false, in.data(), pal8);
    EXPECT_EQ(rgb, (std::vector<uint8_t>{10, 20, 30, 0, 0, 0}));
    PngColorMode pal1 = mode(3, 1);
    ASSERT_EQ(copy_color_mode(pal1, pal8), kOk);
    // The copy brings over depth 8 along with the palette, so the depth is set back to 1.
    pal1.bit_depth = 1;
    // 0x40 holds indices 0 and 1 in its top two bits; at 1 bit an index past the palette gives
    // alpha 255, unlike the 8-bit run above.
    EXPECT_EQ(to_rgba8({0x40}, pal1, 2, 1), (std::vector<uint8_t>{10, 20, 30, 40, 0, 0, 0, 255}));
    palette_release(pal1);
    palette_release(pal8);
}

TEST(ZelkpngColor, RgbaToPaletteTakesTheLaterOfEqualEntriesAnd255ForMissingColours) {
    PngColorMode pal = mode(3, 8);
    ASSERT_EQ(palette_push(pal, 1, 1, 1, 255), kOk);
    ASSERT_EQ(palette_push(pal, 2, 2, 2, 255), kOk);
    // This entry repeats entry 0, so colour 1, 1, 1 is now found at index 2.
    ASSERT_EQ(palette_push(pal, 1, 1, 1, 255), kOk);
    std::vector<uint8_t> in = {1, 1, 1, 255, 1, 1, 1, 255, 2, 2, 2, 255, 9, 9, 9, 9};
    std::vector<uint8_t> out(4);
    ASSERT_EQ(convert_pixels(out.data(), in.data(), pal, mode(6, 8), 4, 1), kOk);
    // Colour 9, 9, 9, 9 is in no entry and becomes index 255.
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 2, 1, 255}));
    // The same through the general path (RGB input), packed at 2 bits.
    pal.bit_depth = 2;
    std::vector<uint8_t> rgb = {2, 2, 2, 1, 1, 1, 9, 9, 9};
    std::vector<uint8_t> packed(1, 0xFF);
    ASSERT_EQ(convert_pixels(packed.data(), rgb.data(), pal, mode(2, 8), 3, 1), kOk);
    // Indices 1, 2 and the missing colour's 255, shown as 3, pack high bits first at 2 bits each,
    // and the unused bits at the end are zero rather than the 0xFF fill.
    EXPECT_EQ(packed[0], uint8_t(1 << 6 | 2 << 4 | 3 << 2));
    palette_release(pal);
}

TEST(ZelkpngColor, SixteenBitConversions) {
    std::vector<uint8_t> rgba16 = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    std::vector<uint8_t> rgb16(6), ga8(2), rgba8(4);
    ASSERT_EQ(convert_pixels(rgb16.data(), rgba16.data(), mode(2, 16), mode(6, 16), 1, 1), kOk);
    EXPECT_EQ(rgb16, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
    ASSERT_EQ(convert_pixels(rgba8.data(), rgba16.data(), mode(6, 8), mode(6, 16), 1, 1), kOk);
    // Going from 16 to 8 bits keeps the high byte of each sample.
    EXPECT_EQ(rgba8, (std::vector<uint8_t>{0x12, 0x56, 0x9A, 0xDE}));
    ASSERT_EQ(convert_pixels(ga8.data(), rgba16.data(), mode(4, 8), mode(6, 16), 1, 1), kOk);
    // Here the grey sample equals red's high byte and alpha keeps its high byte.
    EXPECT_EQ(ga8, (std::vector<uint8_t>{0x12, 0xDE}));
    // 8-bit input to 16-bit output repeats each byte.
    std::vector<uint8_t> back(8);
    ASSERT_EQ(convert_pixels(back.data(), rgba8.data(), mode(6, 16), mode(6, 8), 1, 1), kOk);
    // Repeating the byte multiplies the value by 257, so 0x12 becomes 0x1212.
    EXPECT_EQ(back, (std::vector<uint8_t>{0x12, 0x12, 0x56, 0x56, 0x9A, 0x9A, 0xDE, 0xDE}));
    std::vector<uint8_t> grey4(1);
    std::vector<uint8_t> greys = {0xF0, 0x1F};
    ASSERT_EQ(convert_pixels(grey4.data(), greys.data(), mode(0, 4), mode(0, 8), 2, 1), kOk);
    // 0xF0 and 0x1F become 0xF and 0x1, their high nibbles, packed first pixel high.
    EXPECT_EQ(grey4[0], 0xF1);
}

TEST(ZelkpngColor, ColorTree) {
    ColorIndexTree root;
    // A colour that is not in the tree gives -1.
    EXPECT_EQ(color_tree_get(root, 1, 2, 3, 4), -1);
    ASSERT_EQ(color_tree_add(root, 1, 2, 3, 4, 7), kOk);
    // Colours that differ only in alpha are stored as separate entries.
    ASSERT_EQ(color_tree_add(root, 1, 2, 3, 5, 8), kOk);
    EXPECT_EQ(color_tree_get(root, 1, 2, 3, 4), 7);
    EXPECT_EQ(color_tree_get(root, 1, 2, 3, 5), 8);
    EXPECT_EQ(color_tree_get(root, 255, 2, 3, 5), -1);
    free_color_tree(root);
    // After freeing, the tree behaves as empty again.
    EXPECT_EQ(color_tree_get(root, 1, 2, 3, 4), -1);
}
