// The colour key for fully transparent pixels: the searches in order (the candidate itself,
// larger red, larger green, larger blue with green 254, seeded random colours), checked on hand
// cases and against a plain reference that scans every pixel for every candidate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "png/analysis/color_key.h"
#include "test_support.h"

namespace {

using analysis_test::context_for;
using analysis_test::image;
using analysis_test::rgba;

constexpr rgba opaque(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

// The rule as written, one scan of the image per candidate, with its own copy of the C
// runtime's generator. Returns false when no candidate is free.
bool reference_key(const image& img, bool grey, std::array<int, 3>& key) {
    if (grey) {
        key = {0, 0, 0};
        return true;
    }
    auto used = [&](int r, int g, int b) {
        for (size_t i = 0; i < img.px.size(); i += 4)
            if (img.px[i + 3] == 255 && img.px[i] == r && img.px[i + 1] == g && img.px[i + 2] == b) return true;
        return false;
    };
    int r = 0, g = 0, b = 0;
    for (size_t i = 0; i < img.px.size(); i += 4) {
        if (img.px[i + 3] != 0) {
            r = img.px[i], g = img.px[i + 1], b = img.px[i + 2];
            break;
        }
    }
    if (!used(r, g, b)) return key = {r, g, b}, true;
    if (r >= 1 && r <= 254)
        for (int v = r + 1; v <= 254; ++v)
            if (!used(v, g, b)) return key = {v, g, b}, true;
    if (g >= 1 && g <= 254)
        for (int v = g + 1; v <= 254; ++v)
            if (!used(r, v, b)) return key = {r, v, b}, true;
    if (b >= 1 && b <= 254) {
        int green = (g >= 1 && g <= 254) ? 254 : g;
        for (int v = b + 1; v <= 254; ++v)
            if (!used(r, green, v)) return key = {r, green, v}, true;
    }
    uint32_t x = 1;
    auto rand15 = [&] {
        x = x * 214013u + 2531011u;
        return static_cast<int>((x >> 16) & 0x7FFF);
    };
    for (int i = 0; i < 65535; ++i) {
        int rr = rand15() % 255;
        int gg = rand15() % 255;
        int bb = rand15() % 255;
        if (!used(rr, gg, bb)) return key = {rr, gg, bb}, true;
    }
    return false;
}

// Runs the routine and returns the colour of the transparent pixel at (x, y).
rgba key_of(image img, uint32_t x, uint32_t y, bool grey = false) {
    file_context ctx = context_for(img);
    ctx.all_grey = grey ? 1 : 0;
    EXPECT_EQ(pick_transparent_color_key(img.data(), ctx), result_ok);
    return img.at(x, y);
}

// An image whose first pixel is `first`, followed by opaque pixels of `used` colours and one
// transparent pixel at the end.
image with_used(rgba first, const std::vector<rgba>& used) {
    image img(static_cast<uint32_t>(used.size() + 2), 1);
    img.set(0, 0, first);
    for (size_t i = 0; i < used.size(); ++i) img.set(static_cast<uint32_t>(i + 1), 0, used[i]);
    img.set(static_cast<uint32_t>(used.size() + 1), 0, {77, 77, 77, 0});
    return img;
}

std::vector<rgba> run(rgba from, int channel, int first, int last) {
    std::vector<rgba> out;
    for (int v = first; v <= last; ++v) {
        rgba c = from;
        (channel == 0 ? c.r : channel == 1 ? c.g : c.b) = static_cast<uint8_t>(v);
        out.push_back(c);
    }
    return out;
}

std::vector<rgba> concat(std::vector<rgba> a, const std::vector<rgba>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PickTransparentColorKey, Table) {
    struct key_case {
        std::string name;
        image img;
        bool grey;
        rgba key;  // alpha 0
    };
    const rgba k = opaque(10, 20, 30);
    const std::vector<key_case> cases = {
        {"first visible colour is free", image::rows({{{7, 8, 9, 128}, opaque(1, 1, 1), {0, 0, 0, 0}}}), false, {7, 8, 9, 0}},
        {"red search", image::rows({{opaque(10, 10, 10), opaque(11, 10, 10), {0, 0, 0, 0}}}), false, {12, 10, 10, 0}},
        {"translucent pixels do not use a colour",
         image::rows({{opaque(10, 10, 10), {11, 10, 10, 254}, {0, 0, 0, 0}}}), false, {11, 10, 10, 0}},
        {"green search after a full red search", with_used(k, concat({k}, run(k, 0, 11, 254))), false, {10, 21, 30, 0}},
        {"blue search with green 254",
         with_used(k, concat(concat({k}, run(k, 0, 11, 254)), run(k, 1, 21, 254))), false, {10, 254, 31, 0}},
        {"blue search skips used",
         with_used(k, concat(concat(concat({k}, run(k, 0, 11, 254)), run(k, 1, 21, 254)), {opaque(10, 254, 31)})), false,
         {10, 254, 32, 0}},
        {"red 255 is not searched", image::rows({{opaque(255, 5, 5), {0, 0, 0, 0}}}), false, {255, 6, 5, 0}},
        {"green 0 keeps blue's green",
         with_used(opaque(255, 0, 9), {opaque(255, 0, 9)}), false, {255, 0, 10, 0}},
        // Extremes everywhere: the first random candidate of seed 1 is (41, 107, 214).
        {"random candidate", image::rows({{opaque(0, 0, 0), {0, 0, 0, 0}}}), false, {41, 107, 214, 0}},
        {"nothing visible", image::rows({{{3, 4, 5, 0}, {6, 7, 8, 0}}}), false, {0, 0, 0, 0}},
        {"grey image takes black", image::rows({{opaque(0, 0, 0), {9, 9, 9, 0}}}), true, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t last = c.img.width - 1;
        EXPECT_EQ(key_of(c.img, last, 0, c.grey), c.key);
        std::array<int, 3> want;
        ASSERT_TRUE(reference_key(c.img, c.grey, want));
        EXPECT_EQ((rgba{uint8_t(want[0]), uint8_t(want[1]), uint8_t(want[2]), 0}), c.key);
    }
}

// Opaque pixels keep their colours and the key is the same on a second call: the generator is
// seeded afresh, whatever was drawn before on this thread.
TEST(PickTransparentColorKey, OnlyTransparentPixelsChangeAndRepeatable) {
    image img = image::rows({{opaque(0, 0, 0), {0, 0, 0, 0}, {1, 2, 3, 100}, {9, 9, 9, 0}}});
    image again = img;
    file_context ctx = context_for(img);
    ASSERT_EQ(pick_transparent_color_key(img.data(), ctx), result_ok);
    ASSERT_EQ(pick_transparent_color_key(again.data(), ctx), result_ok);
    EXPECT_EQ(img.px, again.px);
    EXPECT_EQ(img.at(0, 0), opaque(0, 0, 0));
    EXPECT_EQ(img.at(2, 0), (rgba{1, 2, 3, 100}));
    EXPECT_EQ(img.at(1, 0), img.at(3, 0));
}

// Random images built to reach every stage of the search: a few extreme or middle values per
// channel, colours next to the first one, translucent pixels with used-looking colours.
TEST(PickTransparentColorKey, MatchesScanningReference) {
    std::mt19937 rng(1234);
    const uint8_t values[] = {0, 1, 2, 127, 128, 253, 254, 255};
    const int rounds = tavik_test::sanitized_build() ? 100 : 600;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        rgba first = {values[rng() % 8], values[rng() % 8], values[rng() % 8], 255};
        const uint32_t w = 1 + rng() % 40, h = 1 + rng() % 12;
        image img(w, h, first);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = (y == 0 ? 1 : 0); x < w; ++x) {
                rgba c = first;
                switch (rng() % 6) {
                    case 0: c.r = uint8_t(std::min(255, c.r + 1 + int(rng() % 3))); break;
                    case 1: c.g = uint8_t(std::min(255, c.g + 1 + int(rng() % 3))); break;
                    case 2: c = {c.r, 254, uint8_t(std::min(255, c.b + 1 + int(rng() % 3))), 255}; break;
                    case 3: c = {values[rng() % 8], values[rng() % 8], values[rng() % 8], 255}; break;
                    case 4: c.a = uint8_t(rng() % 255); break;
                    default: c.a = 0; break;
                }
                img.set(x, y, c);
            }
        }
        std::array<int, 3> want;
        const bool found = reference_key(img, false, want);
        image got = img;
        file_context ctx = context_for(got);
        ASSERT_EQ(pick_transparent_color_key(got.data(), ctx), result_ok);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                rgba before = img.at(x, y), after = got.at(x, y);
                if (before.a != 0 || !found) {
                    ASSERT_EQ(after, before);
                } else {
                    ASSERT_EQ(after, (rgba{uint8_t(want[0]), uint8_t(want[1]), uint8_t(want[2]), 0}));
                }
            }
        }
    }
}

// Every colour the random candidates can take is used: the transparent pixels keep theirs.
TEST(PickTransparentColorKey, NoFreeColourChangesNothing) {
    if (tavik_test::sanitized_build()) GTEST_SKIP() << "64 MB image; the release build covers it";
    image img(255 * 255, 256);
    for (uint32_t i = 0; i < 255u * 255 * 255; ++i) {
        img.px[4 * i] = uint8_t(i / (255 * 255));
        img.px[4 * i + 1] = uint8_t((i / 255) % 255);
        img.px[4 * i + 2] = uint8_t(i % 255);
        img.px[4 * i + 3] = 255;
    }
    // The first pixel (0, 0, 0) leaves no channel to search; the last row holds transparent
    // pixels after the opaque ones.
    for (uint32_t i = 255u * 255 * 255; i < img.width * img.height; ++i) {
        img.px[4 * i] = 5;
        img.px[4 * i + 1] = 6;
        img.px[4 * i + 2] = 7;
        img.px[4 * i + 3] = 0;
    }
    file_context ctx = context_for(img);
    ASSERT_EQ(pick_transparent_color_key(img.data(), ctx), result_ok);
    EXPECT_EQ(img.at(img.width - 1, img.height - 1), (rgba{5, 6, 7, 0}));
}

TEST(PickTransparentColorKey, ExtremeShapes) {
    for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 65535}, {65535, 1}}) {
        image img(w, h, opaque(0, 0, 0));
        img.set(w - 1, h - 1, {1, 1, 1, 0});
        const rgba want = w * h == 1 ? rgba{0, 0, 0, 0} : rgba{41, 107, 214, 0};
        EXPECT_EQ(key_of(img, w - 1, h - 1), want);
    }
}

}  // namespace
