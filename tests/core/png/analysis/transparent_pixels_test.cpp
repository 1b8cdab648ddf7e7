// Colouring and bleeding of fully transparent pixels and blending onto the background.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "png/analysis/transparent_pixels.h"

namespace {

using analysis_test::context_for;
using analysis_test::image;
using analysis_test::rgba;

constexpr rgba opaque(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

// Collects a row through img.at so that a whole row can be compared in one assertion.
std::vector<rgba> row_of(const image& img, uint32_t y) {
    std::vector<rgba> out;
    for (uint32_t x = 0; x < img.width; ++x) out.push_back(img.at(x, y));
    return out;
}

// The fourth pixel shows that any old RGB under alpha 0 is replaced. Alpha 1 and opaque pixels
// keep their colour.
TEST(SetTransparentRgb, OnlyAlphaZero) {
    image img = image::rows({{{9, 9, 9, 0}, {9, 9, 9, 1}, opaque(9, 9, 9), {200, 100, 50, 0}}});
    file_context ctx = context_for(img);
    set_transparent_rgb(img.data(), 1, 2, 3, ctx);
    EXPECT_EQ(row_of(img, 0), (std::vector<rgba>{{1, 2, 3, 0}, {9, 9, 9, 1}, opaque(9, 9, 9), {1, 2, 3, 0}}));
    // Buffers of other pixel sizes have no alpha to look at.
    image other = image::rows({{{9, 9, 9, 0}}});
    // The buffer is still RGBA, but with channels set to 3 the call must leave the alpha-0 pixel
    // as it was.
    ctx = context_for(other);
    ctx.channels = 3;
    set_transparent_rgb(other.data(), 1, 2, 3, ctx);
    EXPECT_EQ(other.at(0, 0), (rgba{9, 9, 9, 0}));
}

// The pixel {1,2,3,9} counts as visible because its alpha is non-zero, so its neighbours take
// 1,2,3. Every pixel that was transparent keeps alpha 0.
TEST(BleedTransparentRgb, RowsAndCarriedColour) {
    const rgba t = {0, 0, 0, 0};
    const rgba red = opaque(255, 0, 0), blue = opaque(0, 0, 255), green = opaque(0, 200, 0);
    // Row 0: transparent pixels take the visible colour to their right; the right end keeps the
    // last visible colour. Row 1 has nothing visible and takes row 0's first colour. Row 2
    // starts transparent.
    image img = image::rows({{t, red, t, t, blue, t},
                             {{7, 7, 7, 0}, t, t, t, t, t},
                             {t, t, green, t, {1, 2, 3, 9}, t}});
    file_context ctx = context_for(img);
    bleed_transparent_rgb(img.data(), ctx);
    auto with_alpha = [](rgba c, uint8_t a) { return rgba{c.r, c.g, c.b, a}; };
    EXPECT_EQ(row_of(img, 0), (std::vector<rgba>{with_alpha(red, 0), red, with_alpha(blue, 0), with_alpha(blue, 0),
                                                 blue, with_alpha(blue, 0)}));
    EXPECT_EQ(row_of(img, 1), std::vector<rgba>(6, with_alpha(red, 0)));
    EXPECT_EQ(row_of(img, 2), (std::vector<rgba>{with_alpha(green, 0), with_alpha(green, 0), green,
                                                 {1, 2, 3, 0}, {1, 2, 3, 9}, {1, 2, 3, 0}}));

    // Leading rows without a visible pixel stay black until one is met.
    image top = image::rows({{{5, 5, 5, 0}}, {{6, 6, 6, 0}}, {green}, {{8, 8, 8, 0}}});
    ctx = context_for(top);
    bleed_transparent_rgb(top.data(), ctx);
    EXPECT_EQ(top.at(0, 0), t);
    EXPECT_EQ(top.at(0, 1), t);
    EXPECT_EQ(top.at(0, 3), with_alpha(green, 0));
}

// p is the alpha as a percentage, and each channel mixes the pixel by p and the background by the
// rest. For example, alpha 251 gives p = 98, and 50 × 98 / 100 = 49. Alphas 1 and 2 give p = 0,
// which is the background alone.
TEST(BlendOnBackground, Table) {
    struct blend_case {
        rgba in;
        uint8_t bg[3];
        rgba out;
    };
    const std::vector<blend_case> cases = {
        {{200, 100, 50, 128}, {0, 0, 0}, opaque(100, 50, 25)},     // p = 50
        {{200, 100, 50, 254}, {0, 0, 0}, opaque(198, 99, 50)},     // p = 99, 49.5 rounds up
        {{200, 100, 50, 251}, {0, 0, 0}, opaque(196, 98, 49)},     // p = 98
        {{200, 100, 50, 1}, {10, 20, 30}, opaque(10, 20, 30)},     // p = 0: the background
        {{200, 100, 50, 2}, {10, 20, 30}, opaque(10, 20, 30)},
        {{0, 0, 0, 128}, {255, 255, 255}, opaque(128, 128, 128)},  // (255 * 50 + 50) / 100
        {{200, 100, 50, 0}, {10, 20, 30}, opaque(255, 255, 255)},  // transparent becomes white
        {{200, 100, 50, 255}, {10, 20, 30}, opaque(200, 100, 50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in);
        image img = image::rows({{c.in}});
        file_context ctx = context_for(img);
        for (int i = 0; i < 3; ++i) ctx.background[i] = c.bg[i];
        blend_on_background(img.data(), ctx);
        EXPECT_EQ(img.at(0, 0), c.out);
    }
}

// Every fifth pixel, including pixel 0, is transparent and the rest have alpha 200. Red 77 sits
// under a transparent first pixel, so the bleed has something to overwrite.
TEST(TransparentTransforms, ExtremeShapes) {
    for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 65535}, {65535, 1}}) {
        image img(w, h);
        for (uint32_t i = 0; i < w * h; ++i) img.px[4 * i + 3] = uint8_t(i % 5 == 0 ? 0 : 200);
        img.px[0] = 77;
        file_context ctx = context_for(img);
        bleed_transparent_rgb(img.data(), ctx);
        set_transparent_rgb(img.data(), 4, 5, 6, ctx);
        blend_on_background(img.data(), ctx);
        // After the blend, no pixel keeps alpha 0 or 200: alpha 0 becomes white and a partial
        // alpha is blended, so every alpha must be 255.
        for (uint32_t i = 0; i < w * h; ++i) ASSERT_EQ(img.px[4 * i + 3], 255);
    }
}

}  // namespace
