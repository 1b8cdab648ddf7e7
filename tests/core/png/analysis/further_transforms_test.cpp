// The transforms no road calls, as library routines: the grey conversion's choice of weights, the
// blurs beside a true Gaussian, the sharpening on flat and spiky images, the RGB forms that have
// no alpha byte to read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "lossy_test_support.h"
#include "png/analysis/further_transforms.h"

namespace {

file_context image_context(uint32_t width, uint32_t height) { return lossy_test::default_context(width, height); }

uint8_t grey_of(const uint8_t* p, float wr, float wg, float wb) {
    float v = wr * float(p[0]) + wg * float(p[1]) + wb * float(p[2]);
    return uint8_t(std::min(255.0f, std::max(0.0f, v)));
}

// Three small images, each with one channel carrying most of the colour: that channel gets the
// weight 0.587. A fourth has red within 5 % below both others, which still counts as red.
TEST(ToGreyscale, WeightsFollowTheDominantChannel) {
    struct Case {
        const char* name;
        std::vector<uint8_t> rgba;
        float wr, wg, wb;
    } cases[] = {
        {"red", {200, 10, 30, 255, 180, 40, 20, 255, 90, 60, 70, 255, 250, 0, 5, 128, 5, 5, 5, 255},
         0.587f, 0.299f, 0.114f},
        {"green", {10, 200, 30, 255, 40, 180, 20, 255, 60, 90, 70, 255, 0, 250, 5, 128, 9, 9, 9, 255},
         0.299f, 0.587f, 0.114f},
        {"blue", {10, 30, 200, 255, 40, 20, 180, 255, 60, 70, 90, 255, 5, 0, 250, 128, 7, 7, 7, 255},
         0.114f, 0.299f, 0.587f},
        {"red just below both", {97, 100, 99, 255, 97, 99, 100, 255, 96, 100, 100, 255}, 0.587f, 0.299f, 0.114f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels = c.rgba;
        file_context ctx = image_context(uint32_t(pixels.size() / 4), 1);
        to_greyscale(pixels.data(), ctx, 0);
        for (size_t i = 0; i < pixels.size() / 4; ++i) {
            const uint8_t* in = &c.rgba[i * 4];
            const uint8_t* out = &pixels[i * 4];
            uint8_t expected = (in[0] == in[1] && in[1] == in[2]) ? in[0] : grey_of(in, c.wr, c.wg, c.wb);
            EXPECT_EQ(out[0], expected) << "pixel " << i;
            EXPECT_EQ(out[1], expected);
            EXPECT_EQ(out[2], expected);
            EXPECT_EQ(out[3], in[3]);
        }
        EXPECT_EQ(ctx.keep_icc, 0);
    }
}

// Seven pixels: the four ranges are [0,1), [1,2), [2,3), [3,7) and every pixel is converted.
// Grey pixels stay, transparent ones become black with alpha 0.
TEST(ToGreyscale, SevenPixelsAndTransparentOnes) {
    std::vector<uint8_t> pixels = {200, 10, 30, 255, 180, 40, 20, 255, 77, 77, 77, 255, 99, 5, 200, 0,
                                   120, 30, 60, 255, 250, 0, 5, 255, 13, 200, 40, 200};
    const std::vector<uint8_t> before = pixels;
    file_context ctx = image_context(7, 1);
    to_greyscale(pixels.data(), ctx, 0);
    for (size_t i = 0; i < 7; ++i) {
        const uint8_t* in = &before[i * 4];
        const uint8_t* out = &pixels[i * 4];
        if (in[3] == 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>({0, 0, 0, 0}));
        } else if (in[0] == in[1] && in[1] == in[2]) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(in, in + 4));
        } else {
            EXPECT_EQ(out[0], grey_of(in, 0.587f, 0.299f, 0.114f)) << "pixel " << i;
            EXPECT_TRUE(out[0] == out[1] && out[1] == out[2]);
        }
    }
}

// RGB pixels have no alpha: a pixel followed by one whose red is 0 is still converted, and the
// last pixel is converted without reading past the buffer (the sanitizer build checks).
TEST(ToGreyscale, RgbPixelsAreAllVisible) {
    std::vector<uint8_t> pixels = {200, 10, 30, 0, 180, 40, 120, 30, 60};
    const std::vector<uint8_t> before = pixels;
    file_context ctx = image_context(3, 1);
    to_greyscale(pixels.data(), ctx, 1);
    for (size_t i = 0; i < 3; ++i) {
        uint8_t expected = grey_of(&before[i * 3], 0.587f, 0.299f, 0.114f);
        EXPECT_EQ(pixels[i * 3], expected) << "pixel " << i;
        EXPECT_EQ(pixels[i * 3 + 1], expected);
        EXPECT_EQ(pixels[i * 3 + 2], expected);
    }
}

// Each recursion keeps a constant line constant up to rounding; the stored value is truncated.
TEST(GaussianBlur, FlatImagesComeBackWithinOneLevel) {
    for (float sigma : {0.5f, 1.0f, 2.0f, 2.5f, 6.0f}) {
        for (int level : {0, 1, 77, 128, 254, 255}) {
            std::vector<uint8_t> pixels(17 * 11 * 3, uint8_t(level));
            ASSERT_TRUE(gaussian_blur_recursive(17, 11, 3, pixels.data(), sigma));
            for (uint8_t v : pixels) ASSERT_LE(std::abs(int(v) - level), 1) << "sigma " << sigma << " level " << level;
        }
    }
}

TEST(GaussianBlur, SigmaBelowHalfChangesNothing) {
    std::vector<uint8_t> pixels(9 * 7 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37);
    const std::vector<uint8_t> before = pixels;
    ASSERT_TRUE(gaussian_blur_recursive(9, 7, 4, pixels.data(), 0.4f));
    EXPECT_EQ(pixels, before);
}

// A vertical step edge, blurred: the forward and backward recursions make a zero-phase filter
// of unit gain, so the edge stays centred (values mirror each other around it, up to the
// truncation), rises monotonically, and spreads wider as sigma grows. (The coefficients are this
// system's own, not the published ones, so the spread is not that of a true Gaussian of sigma.)
TEST(GaussianBlur, StepEdgeStaysCentredAndMonotone) {
    const uint32_t w = 256, h = 4;  // wide enough for the rows' ends to settle
    int previous_spread = 0;
    for (float sigma : {1.0f, 2.0f, 3.0f, 5.0f}) {
        std::vector<uint8_t> pixels(w * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) pixels[y * w + x] = x < w / 2 ? 20 : 220;
        ASSERT_TRUE(gaussian_blur_recursive(w, h, 1, pixels.data(), sigma));
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = &pixels[y * w];
            EXPECT_EQ(std::vector<uint8_t>(row, row + w), std::vector<uint8_t>(pixels.begin(), pixels.begin() + w));
            for (uint32_t x = 1; x < w; ++x) ASSERT_GE(row[x], row[x - 1]) << "sigma " << sigma << " x " << x;
            for (uint32_t k = 0; k < w / 2; ++k)
                ASSERT_NEAR(int(row[w / 2 - 1 - k]) + int(row[w / 2 + k]), 239, 1) << "sigma " << sigma << " k " << k;
        }
        int spread = 0;  // pixels between the 5 % and 95 % points of the rise
        for (uint32_t x = 0; x < w; ++x) spread += pixels[x] > 30 && pixels[x] < 210;
        EXPECT_GT(spread, previous_spread) << "sigma " << sigma;
        previous_spread = spread;
    }
}

TEST(SharpenImage, FlatImagesStayFlat) {
    for (int level = 0; level < 256; ++level) {
        std::vector<uint8_t> pixels(5 * 4 * 4, uint8_t(level));
        for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = uint8_t(i);
        const std::vector<uint8_t> before = pixels;
        file_context ctx = image_context(5, 4);
        ASSERT_TRUE(sharpen_image(pixels.data(), ctx, 0));
        ASSERT_EQ(pixels, before) << "level " << level;
    }
}

// A bright dot on grey: the dot grows brighter, its four neighbours darker (0.85 of themselves
// when the weighted sum clamps at 0), diagonal pixels stay; RGB stride, no alpha read.
TEST(SharpenImage, SpikeIsEnhanced) {
    const uint32_t w = 5, h = 5;
    std::vector<uint8_t> pixels(w * h * 3, 100);
    for (int c = 0; c < 3; ++c) pixels[(2 * w + 2) * 3 + c] = 160;
    file_context ctx = image_context(w, h);
    ASSERT_TRUE(sharpen_image(pixels.data(), ctx, 1));
    auto at = [&](uint32_t x, uint32_t y) { return int(pixels[(y * w + x) * 3]); };
    // Centre: g = 5 x 160 - 400 = 400 -> 255; 0.15 x 255 + 0.85 x 160 = 174.25.
    EXPECT_EQ(at(2, 2), 174);
    // Neighbour: g = 500 - 160 - 300 = 40; 0.15 x 40 + 85 = 91.
    EXPECT_EQ(at(1, 2), 91);
    EXPECT_EQ(at(2, 1), 91);
    EXPECT_EQ(at(1, 1), 100);
    EXPECT_EQ(at(0, 0), 100);
}

}  // namespace

namespace {

// Alpha above 24 keeps its colour; alpha 1..254 moves to steps of 3 around the mean of the upper
// and left alpha (as already changed), 0 and 255 stay.
TEST(BlurRgbRecursive, ColoursOfVisiblePixelsStayAndAlphaIsPosterised) {
    const uint32_t w = 6, h = 2;
    const uint8_t alphas[12] = {100, 50, 200, 255, 0, 30, 10, 40, 254, 1, 25, 24};
    std::vector<uint8_t> pixels(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
        pixels[i * 4] = uint8_t(20 * i);
        pixels[i * 4 + 1] = uint8_t(200 - 10 * i);
        pixels[i * 4 + 2] = uint8_t(7 * i);
        pixels[i * 4 + 3] = alphas[i];
    }
    const std::vector<uint8_t> before = pixels;
    file_context ctx = image_context(w, h);
    ASSERT_TRUE(blur_rgb_recursive(pixels.data(), ctx));
    // Row 0: 100 -> 99 (anchor 0); 50 -> 49 (anchor 49); 200 -> 198 (anchor 24); 255; 0; 30 (anchor 0).
    // Row 1: 10 -> 10 (anchor 49, 49 + 3 x -13); 40 -> 38 (anchor 29); 254 -> 253 (anchor 118);
    //        1 -> 2 (anchor 254, 254 + 3 x -84, the division truncating toward zero);
    //        25 -> 25 (anchor 1); 24 -> 24 (anchor 27).
    const uint8_t expected_alpha[12] = {99, 49, 198, 255, 0, 30, 10, 38, 253, 2, 25, 24};
    uint8_t got[12];
    for (uint32_t i = 0; i < w * h; ++i) got[i] = pixels[i * 4 + 3];
    for (uint32_t i = 0; i < w * h; ++i) EXPECT_EQ(int(got[i]), int(expected_alpha[i])) << "pixel " << i;
    for (uint32_t i = 0; i < w * h; ++i) {
        if (before[i * 4 + 3] <= 24) continue;
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + i * 4, pixels.begin() + i * 4 + 3),
                  std::vector<uint8_t>(before.begin() + i * 4, before.begin() + i * 4 + 3))
            << "pixel " << i;
    }
}

// Faint pixels among one visible colour take that colour back from the blur (within the blur's
// truncation), whatever colour they had.
TEST(BlurRgbRecursive, FaintPixelsTakeTheBlurredSurroundings) {
    const uint32_t w = 20, h = 20;
    std::vector<uint8_t> pixels(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
        const bool faint = (i % 7) == 3;
        pixels[i * 4] = faint ? 255 : 40;
        pixels[i * 4 + 1] = faint ? 0 : 90;
        pixels[i * 4 + 2] = faint ? 255 : 160;
        pixels[i * 4 + 3] = faint ? 0 : 255;
    }
    file_context ctx = image_context(w, h);
    ASSERT_TRUE(blur_rgb_recursive(pixels.data(), ctx));
    for (uint32_t i = 0; i < w * h; ++i) {
        ASSERT_NEAR(pixels[i * 4], 40, 1) << "pixel " << i;
        ASSERT_NEAR(pixels[i * 4 + 1], 90, 1);
        ASSERT_NEAR(pixels[i * 4 + 2], 160, 1);
    }
}

}  // namespace

namespace {

// Palette write-back: every pixel takes a colour of the image (no averaging); a transparent
// entry writes black; a colourful image collapsed to 48 colours or fewer stays as the background
// snap left it.
TEST(QuantizeWithAlpha, PixelsTakeTheirPaletteEntries) {
    const uint32_t w = 40, h = 30;
    std::vector<uint8_t> pixels(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
        const uint32_t c = i % 300;  // 300 colours, some fully transparent
        pixels[i * 4] = uint8_t(c);
        pixels[i * 4 + 1] = uint8_t(c * 3);
        pixels[i * 4 + 2] = uint8_t(255 - c);
        pixels[i * 4 + 3] = c % 10 == 0 ? 0 : 255;
    }
    const std::vector<uint8_t> before = pixels;
    file_context ctx = image_context(w, h);
    ctx.unique_colors = 300;
    ASSERT_TRUE(quantize_with_alpha(pixels.data(), ctx));
    std::vector<uint32_t> own;
    for (size_t i = 0; i < before.size(); i += 4)
        own.push_back(before[i + 3] == 0 ? 0u : uint32_t(before[i]) << 24 | uint32_t(before[i + 1]) << 16 |
                                                    uint32_t(before[i + 2]) << 8 | before[i + 3]);
    std::set<uint32_t> colours;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        const uint32_t key = uint32_t(pixels[i]) << 24 | uint32_t(pixels[i + 1]) << 16 | uint32_t(pixels[i + 2]) << 8 |
                             pixels[i + 3];
        colours.insert(key);
        ASSERT_NE(std::find(own.begin(), own.end(), key), own.end()) << "pixel " << i / 4;
    }
    EXPECT_LE(colours.size(), 256u);
    EXPECT_GT(lossy_test::psnr_premultiplied(before, pixels), 30.0);
}

TEST(QuantizeWithAlpha, CollapsedColourfulImageKeepsItsPixels) {
    const uint32_t w = 64, h = 64;
    std::vector<uint8_t> pixels(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {  // 40 colours in bands
        const uint32_t c = i * 40 / (w * h);
        pixels[i * 4] = uint8_t(c * 6);
        pixels[i * 4 + 1] = uint8_t(c * 2);
        pixels[i * 4 + 2] = 90;
        pixels[i * 4 + 3] = 255;
    }
    const std::vector<uint8_t> before = pixels;
    file_context ctx = image_context(w, h);
    ctx.unique_colors = 3000;  // as counted before some other transform
    ASSERT_TRUE(quantize_with_alpha(pixels.data(), ctx));
    EXPECT_EQ(pixels, before);
}

// Quantised as if opaque: alpha comes back from the input; fully transparent pixels get black,
// or their own colour under "-noalpha".
TEST(QuantizeOpaque, AlphaRestoredAndTransparentColours) {
    const uint32_t w = 16, h = 16;
    std::vector<uint8_t> input(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
        input[i * 4] = uint8_t(i % 5 * 50);
        input[i * 4 + 1] = uint8_t(i % 3 * 100);
        input[i * 4 + 2] = 33;
        input[i * 4 + 3] = i % 4 == 0 ? 0 : i % 4 == 1 ? 128 : 255;
    }
    for (uint8_t no_alpha : {0, 1}) {
        std::vector<uint8_t> pixels = input;
        file_context ctx = image_context(w, h);
        ctx.unique_colors = 15;
        ctx.no_alpha = no_alpha;
        ASSERT_TRUE(quantize_opaque(pixels.data(), ctx));
        for (uint32_t i = 0; i < w * h; ++i) {
            const uint8_t* p = &pixels[i * 4];
            const uint8_t* o = &input[i * 4];
            ASSERT_EQ(p[3], o[3]) << "pixel " << i;
            if (o[3] == 0) {
                const uint8_t expected[3] = {no_alpha ? o[0] : uint8_t(0), no_alpha ? o[1] : uint8_t(0),
                                             no_alpha ? o[2] : uint8_t(0)};
                ASSERT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(expected, expected + 3));
            } else {
                // 15 opaque colours fit the palette: every visible colour comes back exactly.
                ASSERT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(o, o + 3)) << "pixel " << i;
            }
        }
    }
}

}  // namespace
