// The "-resize=" downscale and the Lanczos-3 resampler: target sizes (with the one-pixel clamp
// for very flat images), the memory limit, flat images staying flat, the colours given to fully
// transparent pixels, identical bytes from the SSE2 and portable kernels and from in-place and
// separate buffers, and pixels within a few levels of ImageMagick's Lanczos filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis_test_util.h"
#include "lanczos_resizer.h"
#include "resize_image.h"
#include "test_support.h"

namespace {

using analysis_test::context_for;
using analysis_test::image;
using analysis_test::rgba;

struct size_case {
    uint32_t w, h;
    uint16_t frames;
    uint16_t resize;
    uint32_t new_w, new_h;  // 0, 0: the resize does not apply
};

TEST(ResizeImage, TargetSizes) {
    const std::vector<size_case> cases = {
        {1000, 500, 0, 500, 500, 250},
        {1000, 500, 0, 1000, 0, 0},   // not smaller
        {1000, 500, 0, 1200, 0, 0},
        {1000, 500, 0, 23, 0, 0},     // below 24
        {5000, 500, 0, 4097, 0, 0},   // above 4096
        {333, 1000, 0, 100, 33, 100},  // 33.3 rounds down
        {300, 400, 0, 50, 38, 50},    // 37.5 rounds up
        {400, 400, 1, 100, 100, 100},
        {24, 24, 0, 24, 0, 0},
        {200, 1000, 10, 50, 100, 500},  // ten stacked frames of 200 x 100
        {1000, 600, 2, 100, 333, 200},  // two stacked frames wider than the stack is tall
        {1000, 600, 2, 400, 0, 0},      // 2 x 400 is not below 600
        // A side that would round to 0 keeps one pixel and the other side is still resized.
        {1000, 1, 0, 400, 400, 1},
        {1, 1000, 0, 400, 1, 400},
        {1000, 2, 0, 400, 400, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " frames " << c.frames << " at " << c.resize);
        image img(c.w, c.h, {10, 20, 30, 255});
        file_context ctx = context_for(img);
        ctx.frame_count = c.frames;
        ctx.resize = c.resize;
        ASSERT_EQ(resize_image(img.data(), ctx), result_ok);
        if (c.new_w == 0) {
            EXPECT_EQ(ctx.resize, 0);
            EXPECT_EQ(ctx.width, c.w);
            EXPECT_EQ(ctx.height, c.h);
        } else {
            EXPECT_EQ(ctx.resize, c.resize);
            EXPECT_EQ(ctx.width, c.new_w);
            EXPECT_EQ(ctx.height, c.new_h);
            EXPECT_EQ(ctx.pixel_count, c.new_w * c.new_h);
            // Flat in, flat out.
            for (uint32_t i = 0; i < c.new_w * c.new_h; ++i) ASSERT_EQ(img.at(i % c.new_w, i / c.new_w), (rgba{10, 20, 30, 255}));
        }
    }
}

// A flat image of any channel count stays exactly flat through every shrink factor.
TEST(LanczosResizer, FlatStaysFlat) {
    for (int c = 1; c <= 4; ++c) {
        for (auto [sw, sh, tw, th] : std::vector<std::array<int, 4>>{{97, 61, 24, 15}, {50, 50, 49, 3}, {300, 7, 31, 7}}) {
            std::vector<uint8_t> src(size_t(sw) * sh * c), dst(size_t(tw) * th * c);
            for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(37 + 50 * (i % c));
            lanczos_resizer r;
            ASSERT_TRUE(r.resize(src.data(), sw, sh, 0, dst.data(), tw, th, 0, c, 0, 0, 0, 0));
            for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], uint8_t(37 + 50 * (i % c))) << c << " " << i;
        }
    }
}

// Scale 1 is the identity (six taps, the unscaled kernel: zero at every other whole distance).
TEST(LanczosResizer, ScaleOneIsIdentity) {
    std::mt19937 rng(5);
    for (int c = 1; c <= 4; ++c) {
        std::vector<uint8_t> src(size_t(33) * 17 * c), dst(src.size());
        for (auto& v : src) v = uint8_t(rng());
        lanczos_resizer r;
        ASSERT_TRUE(r.resize(src.data(), 33, 17, 0, dst.data(), 33, 17, 0, c, 0, 0, 0, 0));
        EXPECT_EQ(dst, src) << c;
    }
}

// One target sample from 100 x 100 sits at 49.5 in both axes; the taps that reach past the
// edges read the edge samples, so on a ramp 2x + 2y the mirrored pairs always sum to the same
// value and the result is the ramp's value there.
TEST(LanczosResizer, OneSampleIsCentred) {
    std::vector<uint8_t> src(100 * 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) src[y * 100 + x] = uint8_t(x + y);
    uint8_t out = 0;
    lanczos_resizer r;
    ASSERT_TRUE(r.resize(src.data(), 100, 100, 0, &out, 1, 1, 0, 1, 0, 0, 0, 0));
    EXPECT_EQ(out, 99);
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// The SSE2 kernels and their portable twins give the same bytes; so do a resize in place and
// one into a separate buffer, and strides wider than the rows.
TEST(LanczosResizer, KernelsBuffersAndStridesAgree) {
    struct shape {
        int sw, sh, tw, th;
    };
    for (int c = 1; c <= 4; ++c) {
        for (shape s : {shape{157, 93, 61, 40}, shape{64, 64, 63, 5}, shape{9, 300, 4, 29}, shape{1000, 3, 24, 1}}) {
            SCOPED_TRACE(testing::Message() << c << " channels " << s.sw << "x" << s.sh << " to " << s.tw << "x" << s.th);
            const std::vector<uint8_t> src = noise(size_t(s.sw) * s.sh * c, s.sw * 31 + c);
            std::vector<uint8_t> fast(size_t(s.tw) * s.th * c), plain(fast.size());
            lanczos_resizer simd(false), portable(true);
            ASSERT_TRUE(simd.resize(src.data(), s.sw, s.sh, 0, fast.data(), s.tw, s.th, 0, c, 0, 0, 0, 0));
            ASSERT_TRUE(portable.resize(src.data(), s.sw, s.sh, 0, plain.data(), s.tw, s.th, 0, c, 0, 0, 0, 0));
            EXPECT_EQ(fast, plain);

            std::vector<uint8_t> in_place = src;
            lanczos_resizer again;
            ASSERT_TRUE(again.resize(in_place.data(), s.sw, s.sh, 0, in_place.data(), s.tw, s.th, 0, c, 0, 0, 0, 0));
            EXPECT_TRUE(std::equal(fast.begin(), fast.end(), in_place.begin()));

            // Rows padded by 5 and 3 bytes on either side.
            const int ss = s.sw * c + 5, ds = s.tw * c + 3;
            std::vector<uint8_t> padded(size_t(ss) * s.sh, 0xEE), out(size_t(ds) * s.th, 0xEE);
            for (int y = 0; y < s.sh; ++y)
                std::copy_n(src.begin() + size_t(y) * s.sw * c, s.sw * c, padded.begin() + size_t(y) * ss);
            ASSERT_TRUE(again.resize(padded.data(), s.sw, s.sh, ss, out.data(), s.tw, s.th, ds, c, 0, 0, 0, 0));
            for (int y = 0; y < s.th; ++y) {
                ASSERT_TRUE(std::equal(fast.begin() + size_t(y) * s.tw * c, fast.begin() + size_t(y + 1) * s.tw * c,
                                       out.begin() + size_t(y) * ds));
                for (int k = s.tw * c; k < ds; ++k) ASSERT_EQ(out[size_t(y) * ds + k], 0xEE);
            }
        }
    }
}

// Shrinking by one pixel in place, finished rows of a strip would overwrite source rows that the
// next strip still reads (2000 x 2000 to 1999 x 1999 runs in strips of a few hundred rows): they
// wait until those rows have been read, and the result equals a resize into a separate buffer.
TEST(LanczosResizer, InPlaceWithSmallShrink) {
    for (int c : {1, 3}) {
        const std::vector<uint8_t> src = noise(size_t(2000) * 2000 * c, 11 + c);
        std::vector<uint8_t> separate(size_t(1999) * 1999 * c), in_place = src;
        lanczos_resizer a, b;
        ASSERT_TRUE(a.resize(src.data(), 2000, 2000, 0, separate.data(), 1999, 1999, 0, c, 0, 0, 0, 0));
        ASSERT_TRUE(b.resize(in_place.data(), 2000, 2000, 0, in_place.data(), 1999, 1999, 0, c, 0, 0, 0, 0));
        EXPECT_TRUE(std::equal(separate.begin(), separate.end(), in_place.begin())) << c;
    }
}

// Transparent pixels first take the colour of their visible neighbours, so with keep_alpha the
// edge of a visible region keeps its colour and the transparent region to its left (before the
// first visible pixel of the first row) takes it too; without keep_alpha the black of the
// transparent pixels bleeds in. Alpha 0 and 1 of the result become 0 with keep_alpha only.
TEST(ResizeImage, TransparentPixelsTakeNeighbourColours) {
    image img(100, 50, {0, 0, 0, 0});
    for (uint32_t y = 0; y < 50; ++y)
        for (uint32_t x = 50; x < 100; ++x) img.set(x, y, {200, 30, 30, 255});
    for (uint8_t keep : {1, 0}) {
        SCOPED_TRACE(int(keep));
        image work = img;
        file_context ctx = context_for(work);
        ctx.keep_alpha = keep;
        ctx.resize = 40;
        ASSERT_EQ(resize_image(work.data(), ctx), result_ok);
        ASSERT_EQ(ctx.width, 40u);
        ASSERT_EQ(ctx.height, 20u);
        bool darker = false;
        for (uint32_t y = 0; y < 20; ++y) {
            for (uint32_t x = 0; x < 40; ++x) {
                const rgba p = work.at(x, y);
                if (keep) {
                    EXPECT_EQ((rgba{p.r, p.g, p.b, 0}), (rgba{200, 30, 30, 0})) << x << "," << y;
                    EXPECT_NE(p.a, 1);
                } else if (p.a != 0) {
                    darker |= p.r < 195;
                }
            }
        }
        if (!keep) {
            EXPECT_TRUE(darker);
        }
    }
}

// Very flat images: the filters are sized by the ones actually used (a million pixels across
// to 24 needs 24 filters of a million floats, not blocks of 256); past the resampler's limit
// (10,000,001 across: 24 different filters of 40 MB) the resize is refused and nothing changes.
TEST(ResizeImage, VeryFlatImages) {
    {
        image img(1000000, 2, {1, 2, 3, 255});
        img.set(0, 0, {0, 0, 0, 0});
        file_context ctx = context_for(img);
        ctx.resize = 24;
        ASSERT_EQ(resize_image(img.data(), ctx), result_ok);
        EXPECT_EQ(ctx.width, 24u);
        EXPECT_EQ(ctx.height, 1u);
        EXPECT_EQ(img.at(12, 0), (rgba{1, 2, 3, 255}));
    }
    {
        image img(10000001, 2, {1, 2, 3, 255});
        img.set(0, 0, {9, 9, 9, 0});
        const std::vector<uint8_t> before = img.px;
        file_context ctx = context_for(img);
        ctx.resize = 24;
        EXPECT_EQ(resize_image(img.data(), ctx), result_failed);
        EXPECT_EQ(ctx.width, 10000001u);
        EXPECT_EQ(ctx.height, 2u);
        EXPECT_EQ(ctx.pixel_count, 20000002u);
        EXPECT_TRUE(img.px == before);
    }
}

// An explicit target gives what resize_image gives for the same size, leaves ctx.resize alone,
// and refuses targets of 0 or larger than the image without touching anything.
TEST(ResizeImageTo, SameAsResizeImageAndRefusals) {
    image img(120, 90);
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = uint8_t(i * 31 + i / 480);
    image a = img, b = img;
    file_context ca = context_for(a), cb = context_for(b);
    ca.resize = 40;
    cb.resize = 77;
    ASSERT_EQ(resize_image(a.data(), ca), result_ok);
    ASSERT_EQ(resize_image_to(b.data(), ca.width, ca.height, cb), result_ok);
    EXPECT_EQ(cb.width, 40u);
    EXPECT_EQ(cb.height, 30u);
    EXPECT_EQ(cb.pixel_count, 1200u);
    EXPECT_EQ(cb.resize, 77);
    EXPECT_TRUE(std::equal(a.px.begin(), a.px.begin() + 4 * 1200, b.px.begin()));
    for (auto [tw, th] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}, {10, 0}, {121, 10}, {10, 91}}) {
        image c = img;
        file_context cc = context_for(c);
        EXPECT_EQ(resize_image_to(c.data(), tw, th, cc), result_failed);
        EXPECT_EQ(cc.width, 120u);
        EXPECT_TRUE(c.px == img.px);
    }
}

TEST(ResizeImage, ExtremeShapes) {
    struct shape {
        uint32_t w, h, new_w, new_h;
    };
    for (shape s : {shape{1, 1, 1, 1}, shape{1, 65535, 1, 100}, shape{65535, 1, 100, 1}}) {
        image img(s.w, s.h);
        for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = uint8_t(i * 13);
        file_context ctx = context_for(img);
        ctx.resize = 100;
        ASSERT_EQ(resize_image(img.data(), ctx), result_ok);
        EXPECT_EQ(ctx.width, s.new_w);
        EXPECT_EQ(ctx.height, s.new_h);
    }
}

// Raw RGBA of a PNG through ImageMagick, optionally resized by its Lanczos filter.
bool magick_rgba(const std::string& png, const std::string& geometry, const std::string& out,
                 std::vector<uint8_t>& pixels) {
    std::string cmd = "MAGICK_THREAD_LIMIT=1 convert-im6.q16 '" + png + "' -alpha set";
    if (!geometry.empty()) cmd += " -filter Lanczos -resize " + geometry + "!";
    cmd += " -depth 8 rgba:'" + out + "' 2>/dev/null";
    if (tavik_test::run_shell(cmd) != 0) return false;
    pixels = tavik_test::read_all(out);
    return true;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Opaque images beside ImageMagick's one-thread Lanczos at the same target size.
TEST(ResizeImage, CloseToImageMagickLanczos) {
    if (tavik_test::run_shell("command -v convert-im6.q16 >/dev/null") != 0) GTEST_SKIP() << "no ImageMagick";
    struct fixture {
        std::string file;
        uint32_t w, h;
        uint16_t resize;
    };
    const std::string dir = tavik_test::data_dir() + "/deflate/";
    tavik_test::ScratchDir scratch;
    for (const fixture& f : {fixture{"gimp-duck_orig.png", 300, 300, 97},
                             fixture{"gnome-help-input-methods-switcher.png", 632, 197, 250}}) {
        SCOPED_TRACE(f.file);
        std::vector<uint8_t> src, want;
        ASSERT_TRUE(magick_rgba(dir + f.file, "", scratch.file("in.raw"), src));
        ASSERT_EQ(src.size(), size_t(4) * f.w * f.h);
        image img(f.w, f.h);
        img.px = src;
        file_context ctx = context_for(img);
        ctx.resize = f.resize;
        ctx.keep_alpha = 0;
        ASSERT_EQ(resize_image(img.data(), ctx), result_ok);
        const std::string geometry = std::to_string(ctx.width) + "x" + std::to_string(ctx.height);
        ASSERT_TRUE(magick_rgba(dir + f.file, geometry, scratch.file("out.raw"), want));
        ASSERT_EQ(want.size(), size_t(4) * ctx.pixel_count);
        const std::vector<uint8_t> got(img.px.begin(), img.px.begin() + want.size());
        const double p = psnr(got, want);
        int worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        std::printf("%s %ux%u: PSNR %.2f dB beside ImageMagick, largest difference %d\n", f.file.c_str(), ctx.width,
                    ctx.height, p, worst);
        EXPECT_GT(p, 40.0);
    }
}

}  // namespace
