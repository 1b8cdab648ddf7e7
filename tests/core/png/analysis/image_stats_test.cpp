// The image statistics on small images built here, with every expected field worked out by
// hand from the rules: percentages rounded down, translucent_pct 3 for a share below 1 %, the
// alpha 250/251 boundary of small_opaque, near at RGB-sum distance 3 but not 4, the reach of the
// neighbour search, 16 against 17 colours, the colour_limit stop, the signed difference of the
// noisy rule, and each row of the automatic mode table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "png/analysis/image_stats.h"
#include "png/analysis/neighbour_scan.h"
#include "test_support.h"

namespace {

using analysis_test::context_for;
using analysis_test::image;
using analysis_test::rgba;

constexpr rgba opaque(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

// An image of n pixels in one row, all opaque grey 100, with `k` pixels from the left replaced.
image row_with(uint32_t n, std::initializer_list<rgba> first) {
    image img(n, 1, opaque(100, 100, 100));
    uint32_t x = 0;
    for (const rgba& c : first) img.set(x++, 0, c);
    return img;
}

struct alpha_case {
    std::string name;
    std::function<image()> make;
    uint64_t translucent_count;
    uint8_t has_transparent;
    uint64_t transparent_pct;
    uint64_t faint_color_pct;
    uint8_t single_alpha;
    uint8_t translucent_pct;
    uint8_t small_opaque;
};

TEST(AnalyseAlpha, Table) {
    const std::vector<alpha_case> cases = {
        {"opaque 100 pixels", [] { return image(10, 10); }, 0, 0, 0, 0, 0, 0, 1},
        {"opaque 101 pixels", [] { return image(101, 1); }, 0, 0, 0, 0, 0, 0, 0},
        // 0.1 % rounds to 0, stored as 3.
        {"one translucent in 1000", [] { return row_with(1000, {{1, 2, 3, 128}}); }, 1, 0, 0, 0, 1, 3, 0},
        {"one transparent in 50", [] { return row_with(50, {{1, 2, 3, 0}}); }, 1, 1, 2, 0, 1, 2, 0},
        {"alpha 251 keeps small_opaque", [] { return row_with(100, {{1, 2, 3, 251}}); }, 1, 0, 0, 0, 1, 1, 1},
        {"alpha 250 clears it", [] { return row_with(100, {{1, 2, 3, 250}}); }, 1, 0, 0, 0, 1, 1, 0},
        // Alpha 1 with R, G, B not all equal is faint; grey alpha 1 is not.
        {"faint colours",
         [] { return image::rows({{{10, 20, 30, 1}, {5, 5, 5, 1}, {0, 0, 0, 0}, opaque(1, 2, 3)}}); }, 3, 1, 25, 25,
         0, 75, 0},
        {"one shared alpha", [] { return image::rows({{{1, 1, 1, 7}, {9, 9, 9, 7}, opaque(1, 1, 1)}}); }, 2, 0, 0, 0, 1,
         66, 0},
        {"alpha differs late", [] { return image::rows({{{1, 1, 1, 7}, {9, 9, 9, 7}, {9, 9, 9, 8}}}); }, 3, 0, 0, 0, 0,
         100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image img = c.make();
        file_context ctx = context_for(img);
        analyse_alpha(img.data(), ctx);
        EXPECT_EQ(ctx.translucent_count, c.translucent_count);
        EXPECT_EQ(ctx.has_transparent, c.has_transparent);
        EXPECT_EQ(ctx.transparent_pct, c.transparent_pct);
        EXPECT_EQ(ctx.faint_color_pct, c.faint_color_pct);
        EXPECT_EQ(ctx.single_alpha, c.single_alpha);
        EXPECT_EQ(ctx.translucent_pct, c.translucent_pct);
        EXPECT_EQ(ctx.small_opaque, c.small_opaque);
    }
}

TEST(TestGreyscale, VisiblePixelsOnlyUnlessNoAlpha) {
    struct grey_case {
        std::string name;
        image img;
        uint8_t no_alpha;
        uint8_t all_grey;
    };
    const std::vector<grey_case> cases = {
        {"grey", image::rows({{opaque(7, 7, 7), {200, 200, 200, 3}}}), 0, 1},
        {"colour hidden at alpha 0", image::rows({{opaque(7, 7, 7), {200, 0, 0, 0}}}), 0, 1},
        {"colour hidden, no_alpha", image::rows({{opaque(7, 7, 7), {200, 0, 0, 0}}}), 1, 0},
        {"colour at alpha 1", image::rows({{opaque(7, 7, 7), {7, 7, 8, 1}}}), 0, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = context_for(c.img);
        ctx.all_grey = 1;
        ctx.no_alpha = c.no_alpha;
        test_greyscale(c.img.data(), ctx);
        EXPECT_EQ(ctx.all_grey, c.all_grey);
    }
}

// An image of `n` distinct opaque colours in one row.
image distinct_colors(uint32_t n, uint8_t alpha = 255) {
    image img(n, 1);
    for (uint32_t i = 0; i < n; ++i) img.set(i, 0, {uint8_t(i), uint8_t(i >> 8), 7, alpha});
    return img;
}

TEST(CountColors, Table) {
    struct count_case {
        std::string name;
        image img;
        uint32_t color_limit;
        uint8_t mode;
        uint32_t unique_colors;
    };
    const std::vector<count_case> cases = {
        {"empty", image(0, 0), 8192, mode_lossless, 0},
        {"one colour", image(5, 3), 8192, mode_lossless, 1},
        // The 257th distinct colour stops the count; only the first map holds it.
        {"limit stop, lossless", distinct_colors(300), 256, mode_lossless, 257},
        {"limit stop, automatic", distinct_colors(300), 256, mode_undecided, 256},
        {"exactly the limit", distinct_colors(256), 256, mode_lossless, 256},
        // Alpha 40 or less counts only in lossless mode; transparent black is a colour too.
        {"faint colours, lossless",
         image::rows({{{1, 2, 3, 40}, {1, 2, 3, 41}, {0, 0, 0, 0}, {0, 0, 0, 255}}}), 8192, mode_lossless, 4},
        {"faint colours, automatic",
         image::rows({{{1, 2, 3, 40}, {1, 2, 3, 41}, {0, 0, 0, 0}, {0, 0, 0, 255}}}), 8192, mode_undecided, 2},
        {"runs and repeats",
         image::rows({{opaque(1, 1, 1), opaque(1, 1, 1), opaque(2, 2, 2), opaque(1, 1, 1), opaque(2, 2, 2)}}), 8192,
         mode_lossless, 2},
        {"limit above the pixel count", distinct_colors(40), 0xFFFFFFFFu, mode_lossless, 40},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = context_for(c.img);
        ctx.color_limit = c.color_limit;
        ctx.mode = c.mode;
        ASSERT_EQ(count_colors(c.img.data(), ctx), result_ok);
        EXPECT_EQ(ctx.unique_colors, c.unique_colors);
    }
}

struct neighbour_expect {
    uint64_t near_pct, equal_pct, diff_right_pct, near_first_pct, red_edge_count;
    rgba background;  // alpha unused
};

// A 10 x 10 image of 100 distinct colours whose neighbours all differ by far more than 3.
image busy_10x10() {
    image img(10, 10);
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 10; ++x) img.set(x, y, opaque(uint8_t(x * 25), uint8_t(y * 25), uint8_t((x * y) % 7)));
    return img;
}

TEST(AnalyseNeighbours, Table) {
    struct case_t {
        std::string name;
        image img;
        neighbour_expect want;
    };
    const rgba white = {255, 255, 255, 0};
    const std::vector<case_t> cases = {
        // Sums 30, 30, 30, 32, 150: pixels 0 to 2 have a near pixel to the right; pixel 0 is
        // right-equal; four sums lie within 9 of the first.
        {"single row",
         image::rows({{opaque(10, 10, 10), opaque(10, 10, 10), opaque(11, 10, 9), opaque(12, 10, 10),
                       opaque(50, 50, 50)}}),
         {60, 20, 0, 80, 0, {10, 10, 10, 0}}},
        {"sum distance 3 is near", image::rows({{opaque(10, 10, 10), opaque(13, 10, 10)}}), {50, 0, 0, 100, 0, {10, 10, 10, 0}}},
        {"sum distance 4 is not", image::rows({{opaque(10, 10, 10), opaque(14, 10, 10)}}), {0, 0, 0, 100, 0, {10, 10, 10, 0}}},
        {"same sum, other channels", image::rows({{opaque(10, 10, 10), opaque(12, 10, 8)}}), {50, 0, 0, 100, 0, {10, 10, 10, 0}}},
        // Column: the first pixel is equal to the one below and near the one after it.
        {"near below", image::rows({{opaque(0, 0, 0)}, {opaque(0, 0, 0)}, {opaque(1, 1, 1)}}), {66, 33, 0, 100, 0, {0, 0, 0, 0}}},
        {"near four rows below",
         image::rows({{opaque(0, 0, 0)}, {opaque(99, 99, 99)}, {opaque(99, 99, 99)}, {opaque(99, 99, 99)}, {opaque(1, 0, 0)}}),
         {20, 40, 0, 40, 0, {0, 0, 0, 0}}},
        {"five rows below is out of reach",
         image::rows({{opaque(0, 0, 0)}, {opaque(99, 99, 99)}, {opaque(99, 99, 99)}, {opaque(99, 99, 99)}, {opaque(99, 99, 99)},
                      {opaque(1, 0, 0)}}),
         {0, 50, 0, 33, 0, {0, 0, 0, 0}}},
        {"near four to the right",
         image::rows({{opaque(0, 0, 0), opaque(99, 0, 0), opaque(0, 150, 0), opaque(0, 0, 200), opaque(0, 1, 0)}}),
         {20, 0, 0, 40, 1, {0, 0, 0, 0}}},  // the red pixel before the green one is a red edge
        // Only the top-left pixel has both neighbours and differs from both.
        {"differing from both",
         image::rows({{opaque(0, 0, 0), opaque(50, 0, 0)}, {opaque(0, 50, 0), opaque(0, 0, 50)}}),
         {50, 0, 25, 25, 0, {0, 0, 0, 0}}},
        // Background from the first visible pixel; a faint visible pixel is near it.
        {"background after transparent pixels",
         image::rows({{{5, 5, 5, 0}, opaque(100, 100, 100), {105, 100, 100, 10}, {0, 0, 0, 0}}}),
         {0, 0, 0, 50, 0, {100, 100, 100, 0}}},
        {"no visible pixel", image::rows({{{5, 5, 5, 0}, {9, 9, 9, 0}}}), {0, 0, 0, 0, 0, white}},
        {"no rows", image(3, 0), {0, 0, 0, 0, 0, white}},
        {"busy", busy_10x10(), {0, 0, 81, 1, 0, {0, 0, 0, 0}}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = context_for(c.img);
        analyse_neighbours(c.img.data(), ctx);
        EXPECT_EQ(ctx.near_pct, c.want.near_pct);
        EXPECT_EQ(ctx.equal_pct, c.want.equal_pct);
        EXPECT_EQ(ctx.diff_right_pct, c.want.diff_right_pct);
        EXPECT_EQ(ctx.near_first_pct, c.want.near_first_pct);
        EXPECT_EQ(ctx.red_edge_count, c.want.red_edge_count);
        EXPECT_EQ((rgba{ctx.background[0], ctx.background[1], ctx.background[2], 0}), c.want.background);
    }
}

TEST(AnalyseNeighbours, RedEdges) {
    struct red_case {
        rgba left, right;
        uint64_t count;
    };
    const std::vector<red_case> cases = {
        {opaque(200, 10, 10), opaque(10, 10, 200), 1},      // blue neighbour
        {opaque(200, 10, 10), opaque(10, 200, 10), 1},      // green neighbour
        {opaque(200, 10, 10), opaque(50, 50, 50), 1},       // red above the neighbour's sum
        {opaque(200, 10, 10), opaque(100, 100, 100), 0},    // grey neighbour, sum 300
        {{200, 10, 10, 128}, opaque(10, 10, 200), 1},       // alpha 128 counts
        {{200, 10, 10, 127}, opaque(10, 10, 200), 0},       // alpha 127 does not
        {opaque(72, 10, 10), opaque(10, 10, 200), 1},       // R - G - B = 52
        {opaque(71, 10, 10), opaque(10, 10, 200), 0},       // R - G - B = 51
        {opaque(10, 10, 200), opaque(200, 10, 10), 0},      // only the right pixel is red
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.right);
        image img = image::rows({{c.left, c.right}});
        file_context ctx = context_for(img);
        analyse_neighbours(img.data(), ctx);
        EXPECT_EQ(ctx.red_edge_count, c.count);
    }
}

TEST(AnalyseNeighbours, Flags) {
    // few_colors for 1 to 16 colours.
    for (uint32_t u : {0u, 1u, 16u, 17u}) {
        image img(2, 2);
        file_context ctx = context_for(img);
        ctx.unique_colors = u;
        analyse_neighbours(img.data(), ctx);
        EXPECT_EQ(ctx.few_colors, u >= 1 && u <= 16 ? 1 : 0) << u;
    }
    // noisy: diff_right_pct 81, equal 0, colours at the limit; the transparent share is
    // subtracted as a signed number.
    struct noisy_case {
        uint32_t unique_colors, color_limit;
        uint64_t transparent_pct;
        uint8_t noisy;
    };
    for (const noisy_case& c : std::vector<noisy_case>{{100, 100, 0, 1},
                                                       {100, 100, 8, 1},
                                                       {100, 100, 9, 0},   // 81 - 9 = 72
                                                       {100, 100, 90, 0},  // -9, not a huge unsigned number
                                                       {99, 100, 0, 0},
                                                       {0, 0, 0, 0}}) {
        image img = busy_10x10();
        file_context ctx = context_for(img);
        ctx.unique_colors = c.unique_colors;
        ctx.color_limit = c.color_limit;
        ctx.transparent_pct = c.transparent_pct;
        analyse_neighbours(img.data(), ctx);
        EXPECT_EQ(ctx.noisy, c.noisy) << c.unique_colors << " " << c.transparent_pct;
    }
    // Near neighbours everywhere: a ramp whose sums step by 1; n - 1 of n pixels are near.
    for (uint32_t n : {20u, 21u, 25u}) {
        image img(n, 1);
        for (uint32_t x = 0; x < n; ++x) img.set(x, 0, opaque(uint8_t(x), 0, 0));
        file_context ctx = context_for(img);
        ctx.keep_alpha = 1;
        ctx.no_alpha = 0;
        analyse_neighbours(img.data(), ctx);
        const bool above_95 = (n - 1) * 100 / n > 95;
        EXPECT_EQ(ctx.no_alpha, above_95 ? 1 : 0) << n;
        EXPECT_EQ(ctx.keep_alpha, above_95 ? 0 : 1) << n;
    }
}

// The neighbour rules as written, pixel by pixel in raster order, for the differential check.
struct reference_counts {
    uint64_t near = 0, equal = 0, differ = 0, near_first = 0, red_edge = 0;
    rgba background = {255, 255, 255, 0};
};
reference_counts reference_neighbours(const image& img) {
    reference_counts out;
    const int w = int(img.width), h = int(img.height);
    auto sum = [](rgba c) { return c.r + c.g + c.b; };
    auto same = [](rgba a, rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    bool have_bg = false;
    int bg_sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const rgba p = img.at(x, y);
            const int s = sum(p);
            if (p.a != 0) {
                if (!have_bg) have_bg = true, bg_sum = s, out.background = {p.r, p.g, p.b, 0};
                if (std::abs(s - bg_sum) <= 9) ++out.near_first;
            }
            bool found = false;
            for (int k = 1; k <= 4 && x + k < w && !found; ++k) {
                rgba q = img.at(x + k, y);
                found = !same(p, q) && std::abs(sum(q) - s) <= 3;
            }
            for (int k = 1; k <= 4 && y + k < h && !found; ++k) {
                rgba q = img.at(x, y + k);
                found = !same(p, q) && std::abs(sum(q) - s) <= 3;
            }
            out.near += found;
            const bool below = y + 1 < h, right = x + 1 < w;
            if (below && same(img.at(x, y + 1), p)) {
                ++out.equal;
            } else if (right) {
                if (same(img.at(x + 1, y), p)) {
                    ++out.equal;
                } else if (below) {
                    ++out.differ;
                }
            }
            if (right && p.a >= 128 && p.r > p.g && p.r > p.b && p.r - p.g - p.b > 51) {
                rgba q = img.at(x + 1, y);
                if ((q.b > q.r && q.b > q.g) || (q.g > q.r && q.g > q.b) || p.r > q.r + q.g + q.b) ++out.red_edge;
            }
        }
    }
    return out;
}

// The tiled walk of analyse_neighbours (both kernels) against the plain rules, on pictures of few colours with
// small steps (many equal and near neighbours), some transparent, with widths across the tile
// size so every tile edge is crossed.
TEST(AnalyseNeighbours, MatchesPlainRules) {
    std::mt19937 rng(99);
    const int rounds = tavik_test::sanitized_build() ? 20 : 80;
    for (int round = 0; round < rounds; ++round) {
        const uint32_t w = 1 + rng() % (round % 4 == 0 ? 2100 : 40), h = 1 + rng() % (round % 4 == 0 ? 12 : 40);
        image img(w, h);
        const int spread = 1 + rng() % 12;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                rgba c = {uint8_t(100 + rng() % spread), uint8_t(100 + rng() % spread), uint8_t(100 + rng() % spread),
                          uint8_t(rng() % 6 == 0 ? 0 : 255)};
                if (rng() % 9 == 0) c = {uint8_t(200 + rng() % 50), uint8_t(rng() % 40), uint8_t(rng() % 200), 255};
                if (x > 0 && rng() % 3 == 0) c = img.at(x - 1, y);
                img.set(x, y, c);
            }
        }
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const reference_counts want = reference_neighbours(img);
        file_context ctx = context_for(img);
        analyse_neighbours(img.data(), ctx);
        const uint32_t n = w * h;
        EXPECT_EQ(ctx.near_pct, want.near * 100 / n);
        EXPECT_EQ(ctx.equal_pct, want.equal * 100 / n);
        EXPECT_EQ(ctx.diff_right_pct, want.differ * 100 / n);
        EXPECT_EQ(ctx.near_first_pct, want.near_first * 100 / n);
        EXPECT_EQ(ctx.red_edge_count, want.red_edge);
        EXPECT_EQ((rgba{ctx.background[0], ctx.background[1], ctx.background[2], 0}), want.background);
        // The portable kernel counts exactly what the SSE2 one does.
        const int bg_sum = want.background.r + want.background.g + want.background.b;
        const bool have_bg = want.near_first != 0;
        for (bool portable : {false, true}) {
            const neighbour_counts got = count_neighbours(img.data(), w, h, have_bg, bg_sum, portable);
            EXPECT_EQ(got.near, want.near) << portable;
            EXPECT_EQ(got.equal, want.equal) << portable;
            EXPECT_EQ(got.differ, want.differ) << portable;
            EXPECT_EQ(got.near_first, want.near_first) << portable;
            EXPECT_EQ(got.red_edge, want.red_edge) << portable;
        }
    }
}

TEST(ChooseReduction, Table) {
    struct mode_case {
        std::string name;
        uint64_t near_first_pct, equal_pct, near_pct, diff_right_pct, transparent_pct;
        uint32_t unique_colors;
        uint8_t all_grey;
        uint16_t resize;
        uint8_t mode;
        uint64_t near_after, diff_after;
    };
    // color_limit is 8192: many = 8192 and more, plenty = 6145..8191, fewer = 6144 and less.
    const std::vector<mode_case> cases = {
        {"nf 40, many, s 0", 40, 10, 20, 20, 0, 9000, 0, 0, mode_posterize, 20, 20},
        {"nf 50, fewer, s 2", 50, 90, 10, 10, 0, 1000, 0, 0, mode_quantize, 10, 10},
        {"nf 50, fewer, s 1", 50, 61, 5, 5, 0, 1000, 0, 0, mode_posterize, 5, 5},
        {"nf 50, plenty, s 2", 50, 90, 10, 10, 0, 7000, 0, 0, mode_posterize, 10, 10},
        {"nf 51, many, s 2", 51, 90, 10, 10, 0, 8192, 0, 0, mode_posterize, 10, 10},
        {"nf 59, many, s 2", 59, 90, 10, 10, 0, 8192, 0, 0, mode_posterize, 10, 10},
        {"nf 60, many, s 2", 60, 90, 10, 10, 0, 8192, 0, 0, mode_quantize, 10, 10},
        {"nf 65, many, s 1", 65, 66, 30, 30, 0, 8192, 0, 0, mode_posterize, 30, 30},
        {"nf 51, plenty, s 2", 51, 90, 10, 10, 0, 6145, 0, 0, mode_quantize, 10, 10},
        {"nf 51, plenty, s 1", 51, 66, 30, 30, 0, 6145, 0, 0, mode_posterize, 30, 30},
        {"nf 51, fewer, s 1", 51, 61, 5, 5, 0, 6144, 0, 0, mode_quantize, 5, 5},
        {"nf 65, fewer, s 0", 65, 60, 5, 5, 0, 6144, 0, 0, mode_posterize, 5, 5},
        {"nf 66, eq 50, many", 66, 50, 0, 0, 0, 9000, 0, 0, mode_posterize, 0, 0},
        {"nf 66, eq 50, plenty", 66, 50, 0, 0, 0, 7000, 0, 0, mode_posterize, 0, 0},
        {"nf 66, eq 50, fewer", 66, 50, 0, 0, 0, 1000, 0, 0, mode_quantize, 0, 0},
        {"nf 66, eq 51, many, s 0", 66, 51, 30, 30, 0, 9000, 0, 0, mode_quantize, 30, 30},
        // Step 1: percentages of 1 to 69 lose the transparent share, not below 0.
        {"near and diff lowered", 40, 10, 30, 60, 40, 9000, 0, 0, mode_posterize, 0, 20},
        {"70 is kept", 40, 10, 70, 70, 40, 9000, 0, 0, mode_posterize, 70, 70},
        // The lowered values raise the flatness score: 90 - 1 - 1 > 50 and 90 > 65.
        {"lowered values count", 50, 90, 41, 41, 40, 1000, 0, 0, mode_quantize, 1, 1},
        {"near above 95", 66, 90, 96, 0, 0, 9000, 0, 0, mode_lossless, 96, 0},
        {"grey", 40, 10, 20, 20, 0, 9000, 1, 0, mode_lossless, 20, 20},
        {"grey with resize", 40, 10, 20, 20, 0, 9000, 1, 100, mode_posterize, 20, 20},
        {"256 colours", 40, 10, 20, 20, 0, 256, 0, 0, mode_lossless, 20, 20},
        {"257 colours", 40, 10, 20, 20, 0, 257, 0, 0, mode_posterize, 20, 20},
        {"1 colour with resize", 66, 90, 0, 0, 0, 1, 0, 100, mode_quantize, 0, 0},
    };
    image none(1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = context_for(none);
        ctx.mode = mode_undecided;
        ctx.near_first_pct = c.near_first_pct;
        ctx.equal_pct = c.equal_pct;
        ctx.near_pct = c.near_pct;
        ctx.diff_right_pct = c.diff_right_pct;
        ctx.transparent_pct = c.transparent_pct;
        ctx.unique_colors = c.unique_colors;
        ctx.all_grey = c.all_grey;
        ctx.resize = c.resize;
        choose_reduction(nullptr, ctx);
        EXPECT_EQ(ctx.mode, c.mode);
        EXPECT_EQ(ctx.near_pct, c.near_after);
        EXPECT_EQ(ctx.diff_right_pct, c.diff_after);
    }
}

// The extreme shapes the codec allows through the whole sequence (the sanitizer build checks
// every access).
TEST(ImageStats, ExtremeShapes) {
    for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 65535}, {65535, 1}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        image img(w, h);
        for (uint32_t i = 0; i < w * h; ++i) {
            img.px[4 * i] = uint8_t(i * 7);
            img.px[4 * i + 1] = uint8_t(i >> 3);
            img.px[4 * i + 3] = uint8_t(i % 3 == 0 ? 0 : 255);
        }
        file_context ctx = context_for(img);
        analyse_alpha(img.data(), ctx);
        test_greyscale(img.data(), ctx);
        ASSERT_EQ(count_colors(img.data(), ctx), result_ok);
        analyse_neighbours(img.data(), ctx);
        choose_reduction(img.data(), ctx);
        EXPECT_LE(ctx.translucent_count, uint64_t{w} * h);
        EXPECT_LE(ctx.near_pct + ctx.equal_pct, 200u);
        EXPECT_LE(ctx.unique_colors, ctx.color_limit + 1);
        EXPECT_GE(ctx.mode, mode_lossless);
        EXPECT_LE(ctx.mode, mode_quantize);
    }
}

}  // namespace
