// The palette quantiser: on random pictures every index addresses the palette, the palette has
// at most N entries, each taken from a colour of the picture, every pixel gets an entry nearest
// to it in premultiplied colour and alpha, and the result repeats; plus the seeding rules, the
// single transparent colour and the refused inputs.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "png/analysis/palette_quantizer.h"
#include "test_support.h"

namespace {

using analysis_test::image;
using analysis_test::rgba;

struct quantized {
    uint32_t bytes = 0;
    std::vector<uint8_t> indices;
    std::vector<uint8_t> palette;
};

quantized run(const image& img, uint16_t n) {
    quantized q;
    q.palette.assign(4 * size_t(n), 0xCD);
    q.bytes = quantize_to_palette(img.px.data(), q.indices, q.palette.data(), img.width, img.height, n);
    return q;
}

int distance(rgba x, rgba y) {
    auto pm = [](int v, int a) { return (v * a) >> 8; };
    const int dr = pm(x.r, x.a) - pm(y.r, y.a), dg = pm(x.g, x.a) - pm(y.g, y.a), db = pm(x.b, x.a) - pm(y.b, y.a);
    const int da = int(x.a) - int(y.a);
    return dr * dr + dg * dg + db * db + da * da;
}

// Pictures with a chosen number of base colours, some near each other, some translucent, some
// fully transparent with assorted RGB.
image random_picture(std::mt19937& rng, uint32_t w, uint32_t h, int colours) {
    std::vector<rgba> base;
    for (int i = 0; i < colours; ++i) {
        uint8_t a = rng() % 4 == 0 ? uint8_t(rng()) : 255;
        base.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), a});
    }
    image img(w, h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            rgba c = base[rng() % base.size()];
            if (rng() % 5 == 0) c.r = uint8_t(c.r + rng() % 5);
            if (rng() % 17 == 0) c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
            img.set(x, y, c);
        }
    }
    return img;
}

TEST(QuantizeToPalette, PropertiesOnRandomPictures) {
    std::mt19937 rng(77);
    const int rounds = tavik_test::sanitized_build() ? 12 : 60;
    for (int round = 0; round < rounds; ++round) {
        const uint32_t w = 1 + rng() % 90, h = 1 + rng() % 60;
        const int colours = 1 + int(rng() % 600);
        const uint16_t n = uint16_t(1 + rng() % 256);
        SCOPED_TRACE(testing::Message() << w << "x" << h << " colours " << colours << " N " << n);
        const image img = random_picture(rng, w, h, colours);
        const quantized q = run(img, n);
        ASSERT_GT(q.bytes, 0u);
        ASSERT_EQ(q.bytes % 4, 0u);
        const uint32_t entries = q.bytes / 4;
        ASSERT_LE(entries, n);
        ASSERT_EQ(q.indices.size(), size_t(w) * h);

        // The colours a palette entry may be: every colour of the picture, with fully
        // transparent pixels as one colour carrying the first one's RGB.
        std::set<uint32_t> allowed;
        bool have_transparent = false;
        for (uint32_t i = 0; i < w * h; ++i) {
            rgba c = img.at(i % w, i / w);
            if (c.a == 0) {
                if (have_transparent) continue;
                have_transparent = true;
            }
            allowed.insert(uint32_t(c.r) << 24 | uint32_t(c.g) << 16 | uint32_t(c.b) << 8 | c.a);
        }
        std::vector<rgba> pal;
        for (uint32_t p = 0; p < entries; ++p) {
            rgba e = {q.palette[4 * p], q.palette[4 * p + 1], q.palette[4 * p + 2], q.palette[4 * p + 3]};
            EXPECT_TRUE(allowed.count(uint32_t(e.r) << 24 | uint32_t(e.g) << 16 | uint32_t(e.b) << 8 | e.a)) << e;
            pal.push_back(e);
        }
        // Each pixel's entry is a nearest one.
        for (uint32_t i = 0; i < w * h; ++i) {
            ASSERT_LT(q.indices[i], entries);
            const rgba c = img.at(i % w, i / w);
            int best = INT32_MAX;
            for (const rgba& e : pal) best = std::min(best, distance(c, e));
            ASSERT_EQ(distance(c, pal[q.indices[i]]), best) << "pixel " << i << " " << c;
        }
        // Deterministic.
        const quantized again = run(img, n);
        EXPECT_EQ(again.bytes, q.bytes);
        EXPECT_EQ(again.indices, q.indices);
        EXPECT_EQ(again.palette, q.palette);
    }
}

TEST(QuantizeToPalette, SeedingAndSingleColours) {
    // One colour: one entry, every index 0.
    {
        image img(7, 5, {1, 2, 3, 255});
        quantized q = run(img, 256);
        EXPECT_EQ(q.bytes, 4u);
        EXPECT_EQ(q.indices, std::vector<uint8_t>(35, 0));
        EXPECT_EQ(std::vector<uint8_t>(q.palette.begin(), q.palette.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 255}));
    }
    // Fully transparent pixels of different RGB are one colour with the first one's RGB.
    {
        image img = image::rows({{{5, 6, 7, 0}, {200, 0, 0, 0}, {9, 9, 9, 0}}});
        quantized q = run(img, 4);
        EXPECT_EQ(q.bytes, 4u);
        EXPECT_EQ(std::vector<uint8_t>(q.palette.begin(), q.palette.begin() + 4), (std::vector<uint8_t>{5, 6, 7, 0}));
    }
    // 10 x 10, N = 16: a colour of 30 pixels (more than 4 x 100 / 16 = 25) that appears after
    // three others becomes entry 0 before any priority is computed.
    {
        image img(10, 10, {50, 50, 50, 255});
        img.set(0, 0, {1, 1, 1, 255});
        img.set(1, 0, {2, 2, 2, 255});
        img.set(2, 0, {3, 3, 3, 255});
        for (uint32_t i = 3; i < 33; ++i) img.set(i % 10, i / 10, {200, 10, 10, 255});
        quantized q = run(img, 16);
        EXPECT_EQ(std::vector<uint8_t>(q.palette.begin(), q.palette.begin() + 4), (std::vector<uint8_t>{200, 10, 10, 255}));
        EXPECT_EQ(std::vector<uint8_t>(q.palette.begin() + 4, q.palette.begin() + 8), (std::vector<uint8_t>{50, 50, 50, 255}));
    }
    // No colour above 4 x 100 / 2 = 200 pixels: the largest count, the first on a tie, is entry 0.
    {
        image img(10, 10, {9, 9, 9, 255});
        for (uint32_t i = 50; i < 100; ++i) img.set(i % 10, i / 10, {7, 7, 7, 255});
        quantized q = run(img, 2);
        ASSERT_GE(q.bytes, 4u);
        EXPECT_EQ(std::vector<uint8_t>(q.palette.begin(), q.palette.begin() + 4), (std::vector<uint8_t>{9, 9, 9, 255}));
    }
    // N = 1: the most frequent colour serves every pixel.
    {
        image img = image::rows({{{1, 1, 1, 255}, {8, 8, 8, 255}, {8, 8, 8, 255}}});
        quantized q = run(img, 1);
        EXPECT_EQ(q.bytes, 4u);
        EXPECT_EQ(q.palette, (std::vector<uint8_t>{8, 8, 8, 255}));
        EXPECT_EQ(q.indices, (std::vector<uint8_t>{0, 0, 0}));
    }
}

TEST(QuantizeToPalette, RefusedInputs) {
    image one(1, 1);
    std::vector<uint8_t> indices, palette(4 * 257);
    EXPECT_EQ(quantize_to_palette(one.px.data(), indices, palette.data(), 0, 5, 16), 0u);
    EXPECT_EQ(quantize_to_palette(one.px.data(), indices, palette.data(), 5, 0, 16), 0u);
    EXPECT_EQ(quantize_to_palette(one.px.data(), indices, palette.data(), 1, 1, 0), 0u);
    EXPECT_EQ(quantize_to_palette(one.px.data(), indices, palette.data(), 1, 1, 257), 0u);
    EXPECT_EQ(quantize_to_palette(one.px.data(), indices, palette.data(), 1, 1, 256), 4u);
}

TEST(QuantizeToPalette, ExtremeShapes) {
    std::mt19937 rng(3);
    for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 65535}, {65535, 1}}) {
        const image img = random_picture(rng, w, h, 300);
        const quantized q = run(img, 256);
        ASSERT_GT(q.bytes, 0u);
        for (uint8_t i : q.indices) ASSERT_LT(i, q.bytes / 4);
    }
}

}  // namespace
