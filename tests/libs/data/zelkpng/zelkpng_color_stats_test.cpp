// The automatic colour mode: the smallest exact PNG colour mode for an image.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelkpng_internal.h"

using namespace zelkpng;

namespace {

// Cases that set only some mode fields leave the rest at PngColorMode's defaults, which the pixel
// layouts below treat as RGBA 8; height 1 makes most images a single row of width pixels.
struct Image {
    std::vector<uint8_t> pixels;
    PngColorMode mode;
    uint32_t width = 0, height = 1;
};

// An RGBA 8 image of `n` pixels, pixel i made by `fill`.
Image rgba(uint32_t n, const std::function<std::array<uint8_t, 4>(uint32_t)>& fill) {
    Image image;
    image.width = n;
    for (uint32_t i = 0; i < n; ++i) {
        auto p = fill(i);
        image.pixels.insert(image.pixels.end(), p.begin(), p.end());
    }
    return image;
}

// Red and green hold the low and high bytes of i, so every i up to 65535 gives its own opaque
// colour; for example 300 gives 44, 1, 77, 255.
std::array<uint8_t, 4> distinct_colour(uint32_t i) { return {uint8_t(i), uint8_t(i >> 8), 77, 255}; }

// The expected fields of the chosen mode: colour type, bit depth, palette size and whether a
// colour key is set.
struct Case {
    std::string name;
    Image image;
    uint32_t color_type, bit_depth;
    uint64_t palette_size;
    uint32_t key_defined;
};

}  // namespace

TEST(ZelkpngColorStats, AutomaticModeTable) {
    std::vector<Case> cases;
    {
        Image grey;
        grey.mode.color_type = 0;
        grey.mode.bit_depth = 8;
        grey.width = 10;
        grey.pixels = {0, 255, 0, 255, 0, 0, 255, 255, 0, 0};
        cases.push_back({"grey 0/255, 10 pixels: 1-bit palette", grey, 3, 1, 2, 0});
        Image grey9 = grey;
        grey9.width = 9;
        // 0, 85 and 170 are multiples of 85 = 255 / 3, so each is exact at 2 bits.
        grey9.pixels = {0, 85, 170, 0, 85, 170, 0, 85, 170};
        cases.push_back({"grey 0/85/170, 9 pixels: grey 2-bit", grey9, 0, 2, 0, 0});
        Image grey17 = grey9;
        // Multiples of 17 = 255 / 15 are exact at 4 bits.
        grey17.pixels = {0, 17, 34, 0, 17, 34, 0, 17, 34};
        cases.push_back({"grey multiples of 17, 9 pixels: grey 4-bit", grey17, 0, 4, 0, 0});
    }
    {
        Image rgb;
        rgb.mode.color_type = 2;
        rgb.width = 300;
        // 300 distinct colours are more than a palette's 256 entries.
        for (uint32_t i = 0; i < 300; ++i) rgb.pixels.insert(rgb.pixels.end(), {uint8_t(i), uint8_t(i >> 8), 5});
        cases.push_back({"RGB, 300 colours: RGB 8", rgb, 2, 8, 0, 0});
    }
    auto keyed = [](uint32_t i) -> std::array<uint8_t, 4> {
        // Odd pixels are fully transparent black; even pixels get distinct_colour(i + 1), which
        // for even i is never 0 and so never black.
        return i % 2 ? std::array<uint8_t, 4>{0, 0, 0, 0} : distinct_colour(i + 1);
    };
    // 300 opaque colours plus the transparent one rule out a palette, and since no opaque pixel is
    // black the transparent colour can serve as an RGB key.
    cases.push_back({"RGBA, transparent all 0,0,0,0: RGB with key", rgba(600, keyed), 2, 8, 0, 1});
    // An opaque pixel with the key's RGB would become transparent under a key, so an alpha channel
    // is needed wherever that pixel falls in the image.
    cases.push_back({"opaque black before the first transparent pixel: RGBA",
                     rgba(600, [&](uint32_t i) { return i == 0 ? std::array<uint8_t, 4>{0, 0, 0, 255} : keyed(i); }),
                     6, 8, 0, 0});
    cases.push_back({"opaque black after the transparent pixels: RGBA",
                     rgba(600, [&](uint32_t i) { return i == 599 ? std::array<uint8_t, 4>{0, 0, 0, 255} : keyed(i); }),
                     6, 8, 0, 0});
    {
        Image small = rgba(25, [](uint32_t i) {
            return i < 20 ? distinct_colour(i) : std::array<uint8_t, 4>{9, 9, 9, 0};
        });
        // rgba set the width to 25; these two lines reshape the same 25 pixels into 5 rows of 5.
        small.width = 5;
        small.height = 5;
        cases.push_back({"5x5, 20 colours and one transparent colour: RGBA", small, 6, 8, 0, 0});
    }
    // Alpha 128 on pixel 7 cannot be expressed by a key, and 300 colours rule out a palette.
    cases.push_back({"translucent pixel: RGBA",
                     rgba(300, [](uint32_t i) { return std::array<uint8_t, 4>{uint8_t(i), 1, 2, uint8_t(i == 7 ? 128 : 255)}; }),
                     6, 8, 0, 0});
    // i % 257 gives 257 colours, one more than a palette holds.
    cases.push_back({"257 colours: no palette", rgba(600, [](uint32_t i) { return distinct_colour(i % 257); }), 2, 8, 0, 0});
    cases.push_back({"256 colours in 512 pixels: 8-bit palette",
                     rgba(512, [](uint32_t i) { return distinct_colour(i % 256); }), 3, 8, 256, 0});
    // 128 colours would fit a palette, yet with only 255 pixels RGB 8 is expected, so the pixel
    // count counts as well as the colour count.
    cases.push_back({"128 colours in 255 pixels: no palette",
                     rgba(255, [](uint32_t i) { return distinct_colour(i % 128); }), 2, 8, 0, 0});
    cases.push_back({"3 colours in 20 pixels: 2-bit palette",
                     rgba(20, [](uint32_t i) { return distinct_colour(i % 3); }), 3, 2, 3, 0});
    cases.push_back({"grey with alpha colours: palette",
                     rgba(40, [](uint32_t i) { return std::array<uint8_t, 4>{uint8_t(i % 5 * 10), uint8_t(i % 5 * 10), uint8_t(i % 5 * 10), 200}; }),
                     3, 4, 5, 0});
    {
        Image equal16;
        equal16.mode.bit_depth = 16;
        equal16.width = 20;
        for (uint32_t i = 0; i < 20; ++i) {
            // Each 16-bit sample repeats its byte, so it equals an 8-bit value times 257 and the
            // image is handled as 8-bit with just two colours.
            uint8_t v = uint8_t(i % 2 ? 0x40 : 0x90);
            equal16.pixels.insert(equal16.pixels.end(), {v, v, 0x10, 0x10, v, v, 0xFF, 0xFF});
        }
        cases.push_back({"RGBA 16 with equal bytes: treated as 8-bit, palette", equal16, 3, 1, 2, 0});
        Image true16 = equal16;
        // Changing the low byte of the first red sample breaks that equality and forces 16 bits;
        // every alpha is 0xFFFF, so no alpha channel is kept.
        true16.pixels[1] = 0x41;
        cases.push_back({"RGBA 16 with one true 16-bit sample: RGB 16", true16, 2, 16, 0, 0});
        Image grey16;
        grey16.mode.color_type = 0;
        grey16.mode.bit_depth = 16;
        // The input key 0x1234 matches two pixels in three; the 0x1235 pixels differ only in the
        // low byte, so the key stays at 16 bits.
        grey16.mode.key_defined = 1;
        grey16.mode.key_red = 0x1234;
        grey16.width = 60;
        for (uint32_t i = 0; i < 60; ++i) grey16.pixels.insert(grey16.pixels.end(), {0x12, uint8_t(i % 3 ? 0x34 : 0x35)});
        cases.push_back({"grey 16 with its key: grey 16 with key", grey16, 0, 16, 0, 1});
    }

    for (const Case& c : cases) {
        PngColorMode chosen;
        ASSERT_EQ(choose_auto_color_mode(chosen, c.image.pixels.data(), c.image.width, c.image.height, c.image.mode), kOk)
            << c.name;
        EXPECT_EQ(chosen.color_type, c.color_type) << c.name;
        EXPECT_EQ(chosen.bit_depth, c.bit_depth) << c.name;
        EXPECT_EQ(chosen.palette_size, c.palette_size) << c.name;
        EXPECT_EQ(chosen.key_defined, c.key_defined) << c.name;
        // A chosen palette mode owns its palette, so each case releases it.
        palette_release(chosen);
    }
}

TEST(ZelkpngColorStats, KeyAndPaletteDetails) {
    // Transparent pixels of one colour with no opaque pixel of it: RGB with that key (16-bit form).
    Image image = rgba(600, [](uint32_t i) {
        // Every third pixel is the transparent (3, 4, 5); no distinct_colour pixel shares it
        // because their blue is always 77.
        return i % 3 == 0 ? std::array<uint8_t, 4>{3, 4, 5, 0} : distinct_colour(i);
    });
    ColorStats stats;
    ASSERT_EQ(gather_color_stats(stats, image.pixels.data(), image.width, image.height, image.mode), kOk);
    EXPECT_EQ(stats.key, 1u);
    EXPECT_EQ(stats.alpha, 0u);
    // Key samples are kept in 16-bit form, 8-bit value times 257.
    EXPECT_EQ(stats.key_red, 3 * 257);
    EXPECT_EQ(stats.key_blue, 5 * 257);
    EXPECT_EQ(stats.colored, 1u);
    // Counting stops at 257, one past what a palette can hold.
    EXPECT_EQ(stats.color_count, 257u);  // counting stops at the limit
    // The palette keeps the colours in order of first occurrence.
    EXPECT_EQ(stats.palette[0], 3);
    EXPECT_EQ(stats.palette[3], 0);
    EXPECT_EQ(stats.palette[4], 1);

    PngColorMode chosen;
    ASSERT_EQ(choose_auto_color_mode(chosen, image.pixels.data(), image.width, image.height, image.mode), kOk);
    // The chosen mode gives the key back in 8-bit values.
    EXPECT_EQ(chosen.key_red, 3u);
    EXPECT_EQ(chosen.key_green, 4u);
    EXPECT_EQ(chosen.key_blue, 5u);

    Image few = rgba(30, [](uint32_t i) { return std::array<uint8_t, 4>{uint8_t(i % 3), 9, 9, 255}; });
    ASSERT_EQ(choose_auto_color_mode(chosen, few.pixels.data(), few.width, few.height, few.mode), kOk);
    ASSERT_EQ(chosen.palette_size, 3u);
    // Reds cycle 0, 1, 2, so entry k, starting at byte 4 * k, has red k.
    EXPECT_EQ(chosen.palette[4], 1);
    EXPECT_EQ(chosen.palette[8], 2);
    palette_release(chosen);
}
