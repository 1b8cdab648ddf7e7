// Posterisation: the step and offset of every quality on pixels without neighbours, the
// diffused error reaching the next pixel, samples 0 and 255 left alone, the colours given to
// transparent pixels afterwards, and nothing carried from one call to the next.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "png/analysis/posterize.h"
#include "test_support.h"

namespace {

using analysis_test::context_for;
using analysis_test::image;
using analysis_test::rgba;

struct params {
    int step, offset, divisor, rounding;
};

// The quality table, typed in from the rules.
params table_row(int q) {
    static const struct {
        int low;
        params p;
    } rows[] = {{96, {2, 1, 32, 16}}, {91, {3, 1, 32, 16}}, {86, {4, 2, 32, 16}}, {81, {5, 2, 8, 4}},
                {76, {6, 3, 8, 4}},   {71, {7, 3, 8, 4}},   {66, {8, 4, 8, 4}},   {61, {9, 4, 8, 4}},
                {56, {10, 5, 8, 4}},  {51, {11, 5, 8, 4}},  {46, {12, 6, 8, 4}},  {0, {13, 6, 8, 4}}};
    for (const auto& r : rows)
        if (q >= r.low) return r.p;
    return rows[11].p;
}

file_context plain_context(const image& img, int quality) {
    file_context ctx = context_for(img);
    ctx.quality = uint8_t(quality);
    ctx.auto_quality = 0;
    ctx.single_alpha = 0;
    ctx.keep_alpha = 0;
    return ctx;
}

// A row of two pixels whose red samples are n0 and n1 (other samples 0, alpha 255).
std::pair<int, int> two_reds(int quality, int n0, int n1) {
    image img = image::rows({{{uint8_t(n0), 0, 0, 255}, {uint8_t(n1), 0, 0, 255}}});
    file_context ctx = plain_context(img, quality);
    EXPECT_EQ(posterize_dither(img.data(), ctx), result_ok);
    return {img.at(0, 0).r, img.at(1, 0).r};
}

// The first pixel has no neighbours: its grid is anchored at 0, so it becomes
// (n + t) - (n + t) mod m. The second is anchored at half the first's output and receives 5/32
// of the first one's error (through the divisor and rounding of the quality).
TEST(PosterizeDither, EveryQualityOnTwoPixels) {
    for (int q = 1; q <= 100; ++q) {
        SCOPED_TRACE(q);
        const params p = table_row(q);
        for (int n0 = 1; n0 <= 254; n0 += 7) {
            const int n1 = 255 - n0 / 2;
            const int v0 = n0 + p.offset;
            int o0 = v0 - v0 % p.step;
            int err = 256 * (n0 - o0);
            if (o0 > 255) o0 = n0, err = 0;
            int d = 5 * err;
            d = d >= 0 ? d + p.rounding : d - p.rounding;
            const int e = (d / p.divisor) / 256;
            const int anchor = o0 / 2;
            const int v1 = n1 + e - anchor + p.offset;
            int o1 = anchor + v1 - v1 % p.step;
            if (n1 == 255 || o1 < 0 || o1 > 255) o1 = n1;
            const auto got = two_reds(q, n0, n1);
            ASSERT_EQ(got.first, o0) << n0;
            ASSERT_EQ(got.second, o1) << n0 << " " << n1;
        }
    }
}

TEST(PosterizeDither, HandWorkedCases) {
    // Quality 86..90 (step 4, offset 2): 130 becomes 132.
    EXPECT_EQ(two_reds(88, 130, 0).first, 132);
    // 46 uses step 12, 45 step 13: 100 + 6 = 106 becomes 96 and 104.
    EXPECT_EQ(two_reds(46, 100, 0).first, 96);
    EXPECT_EQ(two_reds(45, 100, 0).first, 104);
    // Quality 85: 132 -> 130 leaves 2 x 256; 5 x 512 + 4 = 2564, / 8 / 256 = 1 reaches the
    // next pixel, whose 67 (anchored at 65) then goes up to 70.
    EXPECT_EQ(two_reds(85, 132, 67), std::make_pair(130, 70));
    // Quality 86: 132 stays 132; no error; 67 anchored at 66 becomes 66.
    EXPECT_EQ(two_reds(86, 132, 67), std::make_pair(132, 66));
}

TEST(PosterizeDither, AutomaticQualityIs80) {
    image img(3, 3, {100, 100, 100, 255});
    file_context ctx = plain_context(img, 17);
    ctx.auto_quality = 1;
    ASSERT_EQ(posterize_dither(img.data(), ctx), result_ok);
    EXPECT_EQ(ctx.quality, 80);
    // Step 6, offset 3 for the first pixel: 103 - 103 mod 6 = 102.
    EXPECT_EQ(img.at(0, 0).r, 102);
}

image noise_image(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    image img(w, h);
    for (auto& b : img.px) {
        const uint32_t r = rng() % 8;
        b = r == 0 ? 0 : r == 1 ? 255 : uint8_t(rng());
    }
    return img;
}

// Samples of 0 and 255 (colour and alpha) pass unchanged, and the result does not depend on
// what ran before (the error rows belong to one call).
TEST(PosterizeDither, ExtremesStayAndCallsAreIndependent) {
    const image a = noise_image(61, 37, 1), b = noise_image(40, 23, 2);
    for (int q : {100, 90, 80, 50, 10}) {
        SCOPED_TRACE(q);
        image out = a;
        file_context ctx = plain_context(out, q);
        ASSERT_EQ(posterize_dither(out.data(), ctx), result_ok);
        for (size_t i = 0; i < a.px.size(); ++i) {
            if (a.px[i] == 0 || a.px[i] == 255) {
                ASSERT_EQ(out.px[i], a.px[i]) << i;
            }
        }
        image again = a;
        ASSERT_EQ(posterize_dither(again.data(), ctx), result_ok);
        EXPECT_EQ(again.px, out.px);

        // b alone and b after a give the same result.
        image b_alone = b, b_after = b;
        file_context cb = plain_context(b_alone, q);
        ASSERT_EQ(posterize_dither(b_alone.data(), cb), result_ok);
        image first = a;
        file_context ca = plain_context(first, q);
        ASSERT_EQ(posterize_dither(first.data(), ca), result_ok);
        ASSERT_EQ(posterize_dither(b_after.data(), cb), result_ok);
        EXPECT_EQ(b_alone.px, b_after.px);
    }
}

TEST(PosterizeDither, TransparentPixelsAfterwards) {
    const rgba t = {9, 9, 9, 0};
    // keep_alpha: a run at the right of the first row fades to black, half each time; in later
    // rows the average of the pixel above and the carried colour.
    image img = image::rows({{{255, 0, 255, 255}, t, t, t}, {t, t, {0, 255, 0, 255}, t}});
    file_context ctx = plain_context(img, 90);
    ctx.keep_alpha = 1;
    ASSERT_EQ(posterize_dither(img.data(), ctx), result_ok);
    EXPECT_EQ(img.at(1, 0), (rgba{127, 0, 127, 0}));
    EXPECT_EQ(img.at(2, 0), (rgba{63, 0, 63, 0}));
    EXPECT_EQ(img.at(3, 0), (rgba{31, 0, 31, 0}));
    EXPECT_EQ(img.at(0, 1), (rgba{127, 0, 127, 0}));  // (255 + 0) / 2
    EXPECT_EQ(img.at(1, 1), (rgba{127, 0, 127, 0}));  // (127 + 127) / 2
    EXPECT_EQ(img.at(3, 1), (rgba{15, 127, 15, 0}));  // (31 + 0) / 2, (0 + 255) / 2

    // single_alpha: one colour key whatever keep_alpha says (first visible colour is free).
    for (uint8_t keep : {0, 1}) {
        image key = image::rows({{{255, 0, 255, 255}, t, {0, 0, 0, 255}, t}});
        file_context kc = plain_context(key, 90);
        kc.single_alpha = 1;
        kc.keep_alpha = keep;
        ASSERT_EQ(posterize_dither(key.data(), kc), result_ok);
        EXPECT_EQ(key.at(1, 0), key.at(3, 0));
        EXPECT_NE((rgba{key.at(1, 0).r, key.at(1, 0).g, key.at(1, 0).b, 255}), key.at(0, 0));
        EXPECT_NE((rgba{key.at(1, 0).r, key.at(1, 0).g, key.at(1, 0).b, 255}), key.at(2, 0));
    }
}

TEST(PosterizeDither, ExtremeShapes) {
    for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 65535}, {65535, 1}}) {
        image img = noise_image(w, h, w + h);
        file_context ctx = plain_context(img, 70);
        ctx.keep_alpha = 1;
        ASSERT_EQ(posterize_dither(img.data(), ctx), result_ok);
        ctx.single_alpha = 1;
        ASSERT_EQ(posterize_dither(img.data(), ctx), result_ok);
    }
}

}  // namespace
