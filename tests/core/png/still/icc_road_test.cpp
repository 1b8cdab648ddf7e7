// "-srgb" through the still-PNG road: a converted file carries no iCCP (and under "-nostrip" none
// of the chunks that describe the old colours); a profile that cannot be used gives the same file
// as the run without "-srgb", with the profile carried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icc_test_support.h"
#include "png/still/png_optimizer.h"

namespace {

std::vector<std::string> chunk_types(const std::vector<uint8_t>& png) {
    std::vector<std::string> types;
    size_t p = 8;
    while (p + 12 <= png.size()) {
        const uint32_t length = uint32_t(png[p]) << 24 | uint32_t(png[p + 1]) << 16 | uint32_t(png[p + 2]) << 8 | png[p + 3];
        types.emplace_back(png.begin() + long(p) + 4, png.begin() + long(p) + 8);
        p += 12 + size_t(length);
    }
    return types;
}

bool has_chunk(const std::vector<uint8_t>& png, const char* type) {
    for (const std::string& t : chunk_types(png))
        if (t == type) return true;
    return false;
}

// Runs the road on a copy of `input` and returns the file afterwards.
std::vector<uint8_t> road(const std::vector<uint8_t>& input, uint8_t to_srgb, uint8_t strip, file_context* seen = nullptr) {
    tavik_test::ScratchDir dir;
    const std::string path = dir.file("in.png");
    tavik_test::write_all(path, input);
    default_flags flags;
    flags.to_srgb = to_srgb;
    flags.strip = strip;
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(input.size()));
    EXPECT_EQ(optimize_png_file(path.c_str(), ctx), 0);
    if (seen) *seen = ctx;
    return tavik_test::read_all(path);
}

TEST(SrgbRoad, ConvertedFileCarriesNoProfileNorColourSpaceChunks) {
    const std::string path = icc_test::corpus_file("png-conformance/chunks/P3-sRGB-blue.png");
    if (path.empty()) GTEST_SKIP() << "corpus absent";
    const std::vector<uint8_t> input = tavik_test::read_all(path);
    ASSERT_TRUE(has_chunk(input, "iCCP"));
    ASSERT_TRUE(has_chunk(input, "cHRM"));
    struct Case {
        uint8_t to_srgb, strip;
        bool iccp, chrm;
    } cases[] = {
        {0, 1, true, false},   // default: the profile is carried
        {1, 1, false, false},  // converted
        {0, 0, true, true},    // "-nostrip": everything
        {1, 0, false, false},  // "-nostrip -srgb": neither the profile nor cHRM
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("srgb " + std::to_string(c.to_srgb) + " strip " + std::to_string(c.strip));
        if (tavik_test::sanitized_build() && !(c.to_srgb && c.strip == 0)) continue;  // a megapixel per run
        file_context ctx;
        const std::vector<uint8_t> out = road(input, c.to_srgb, c.strip, &ctx);
        ASSERT_LT(out.size(), input.size());
        EXPECT_EQ(has_chunk(out, "iCCP"), c.iccp);
        EXPECT_EQ(has_chunk(out, "cHRM"), c.chrm);
        EXPECT_EQ(ctx.to_srgb, c.to_srgb);
    }
}

// libpng drops a profile whose bytes are not a profile: nothing is converted, and the file comes
// out as it does without "-srgb", profile included.
TEST(SrgbRoad, UnusableProfileGivesTheRunWithoutSrgb) {
    const int w = 64, h = 48;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {  // a photo-like ramp, so that the run rewrites the file
        const int x = i % w, y = i / w;
        pixels[i * 4] = uint8_t(x * 3 + y);
        pixels[i * 4 + 1] = uint8_t(y * 5);
        pixels[i * 4 + 2] = uint8_t(200 - x - y);
        pixels[i * 4 + 3] = 255;
    }
    std::vector<uint8_t> wide = icc_test::wide_rgb_profile();
    std::vector<uint8_t> broken(wide.begin(), wide.begin() + 200);
    const std::vector<uint8_t> input = icc_test::make_rgba_png(w, h, pixels, broken);
    for (uint8_t strip : {0, 1}) {
        SCOPED_TRACE("strip " + std::to_string(strip));
        const std::vector<uint8_t> with = road(input, 1, strip);
        const std::vector<uint8_t> without = road(input, 0, strip);
        EXPECT_LT(with.size(), input.size());
        EXPECT_EQ(with, without);
        EXPECT_TRUE(has_chunk(with, "iCCP"));
    }
}

}  // namespace
