// "-srgb" on PNG pixels: the corpus's wide-gamut files beside Pillow's ImageCms, and every way
// the conversion can fail leaving the pixels as they were and the profile to be carried.
#include <gtest/gtest.h>

#include "icc_test_support.h"
#include "png/lossy/png_icc_srgb.h"
#include "zelkpng.h"

namespace {

using icc_test::corpus_file;
using icc_test::make_rgba_png;
using icc_test::max_rgb_difference;
using icc_test::sample_pixels;

// The road's context at the point of the conversion: the option rules have cleared keep_icc
// because "-srgb" promised a conversion.
file_context srgb_context(uint32_t width, uint32_t height, uint8_t strip) {
    default_flags flags{};
    flags.to_srgb = 1;
    flags.strip = strip;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.width = width;
    ctx.height = height;
    ctx.pixel_count = width * height;
    ctx.channels = 4;
    ctx.has_icc = 1;
    ctx.keep_icc = 0;
    return ctx;
}

std::vector<uint8_t> decode_rgba(const std::vector<uint8_t>& png, uint32_t& width, uint32_t& height) {
    std::vector<uint8_t> pixels;
    EXPECT_EQ(zelkpng::decode_png_vector_with_mode(pixels, width, height, png, 6, 8), 0u);
    return pixels;
}

class PngIccCorpus : public ::testing::TestWithParam<const char*> {};

// Decoded by the codec and converted here; decoded and converted by Pillow on its own.
TEST_P(PngIccCorpus, ConvertsLikePillow) {
    std::string path = corpus_file(GetParam());
    if (path.empty()) GTEST_SKIP() << "corpus file absent: " << GetParam();
    std::vector<uint8_t> png = tavik_test::read_all(path);
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels = decode_rgba(png, width, height);
    ASSERT_FALSE(pixels.empty());
    const std::vector<uint8_t> before = pixels;
    file_context ctx = srgb_context(width, height, 1);

    ASSERT_TRUE(convert_png_icc_to_srgb(png, pixels, ctx));
    EXPECT_EQ(ctx.keep_icc, 0);
    EXPECT_EQ(ctx.to_srgb, 1);
    EXPECT_NE(pixels, before);
    std::vector<uint8_t> expected = icc_test::pillow_image_to_srgb(path);
    ASSERT_EQ(expected.size(), size_t(ctx.pixel_count) * 3);
    EXPECT_LE(max_rgb_difference(pixels, 4, expected), 1);
    for (size_t i = 0; i < ctx.pixel_count; ++i) ASSERT_EQ(pixels[i * 4 + 3], before[i * 4 + 3]) << "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(WideGamut, PngIccCorpus,
                         ::testing::Values("png-conformance/chunks/P3-sRGB-blue.png",
                                           "png-conformance/chunks/rgb-to-gbr-test.png",
                                           "screenshots/gimp-duck_orig.png"));

// A profile made here, in a PNG made here: the same comparison without the corpus.
TEST(PngIccSrgb, ConvertsAnEmbeddedWideGamutProfile) {
    const int width = 80, height = 60;
    std::vector<uint8_t> pixels = sample_pixels(size_t(width) * height, 4);
    const std::vector<uint8_t> before = pixels;
    std::vector<uint8_t> profile = icc_test::wide_rgb_profile();
    std::vector<uint8_t> png = make_rgba_png(width, height, pixels, profile);
    file_context ctx = srgb_context(width, height, 1);
    ASSERT_TRUE(convert_png_icc_to_srgb(png, pixels, ctx));
    EXPECT_EQ(ctx.keep_icc, 0);
    std::vector<uint8_t> expected = icc_test::pillow_to_srgb(profile, "RGBA", width, height, before);
    ASSERT_EQ(expected.size(), size_t(width) * height * 3);
    EXPECT_LE(max_rgb_difference(pixels, 4, expected), 1);
}

// Every case in which nothing is converted: pixels as they were, to_srgb cleared, and the profile
// carried again unless "-strip" was given.
TEST(PngIccSrgb, FailuresKeepPixelsAndProfile) {
    const int width = 40, height = 30;
    const std::vector<uint8_t> pixels = sample_pixels(size_t(width) * height, 4);
    std::vector<uint8_t> wide = icc_test::wide_rgb_profile();
    std::vector<uint8_t> short_header(wide.begin(), wide.begin() + 100);
    std::vector<uint8_t> bad_length = wide;  // the header's length field disagrees with the data
    bad_length[2] = uint8_t(bad_length[2] + 1);
    std::vector<uint8_t> garbage(wide.size(), 0xA5);

    std::vector<uint8_t> good_file = make_rgba_png(width, height, pixels, wide);
    std::vector<uint8_t> cut_in_iccp(good_file.begin(), good_file.begin() + 33 + 40);
    std::vector<uint8_t> bad_signature = good_file;
    bad_signature[1] = 'X';
    std::vector<uint8_t> bad_iccp_crc = good_file;
    bad_iccp_crc[33 + 8 + 20] ^= 0x55;  // a byte of the iCCP data: its CRC no longer fits

    struct Case {
        const char* name;
        std::vector<uint8_t> png;
    } cases[] = {
        {"no iCCP", make_rgba_png(width, height, pixels, {})},
        {"profile too short", make_rgba_png(width, height, pixels, short_header)},
        {"profile length field wrong", make_rgba_png(width, height, pixels, bad_length)},
        {"profile of garbage", make_rgba_png(width, height, pixels, garbage)},
        {"grey profile on colour pixels", make_rgba_png(width, height, pixels, icc_test::grey_profile())},
        {"file cut inside iCCP", cut_in_iccp},
        {"bad signature", bad_signature},
        {"iCCP CRC mismatch", bad_iccp_crc},
        {"empty file", {}},
    };
    for (const Case& c : cases) {
        for (uint8_t strip : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", strip " + std::to_string(strip));
            std::vector<uint8_t> work = pixels;
            file_context ctx = srgb_context(width, height, strip);
            EXPECT_FALSE(convert_png_icc_to_srgb(c.png, work, ctx));
            EXPECT_EQ(work, pixels);
            EXPECT_EQ(ctx.to_srgb, 0);
            EXPECT_EQ(ctx.keep_icc, strip == 2 ? 0 : 1);
        }
    }
}

// A pixel buffer shorter than the context says is never read past its end.
TEST(PngIccSrgb, ShortPixelBufferIsLeftAlone) {
    const int width = 16, height = 16;
    std::vector<uint8_t> pixels = sample_pixels(size_t(width) * height, 4);
    std::vector<uint8_t> png = make_rgba_png(width, height, pixels, icc_test::wide_rgb_profile());
    pixels.resize(pixels.size() - 4);
    const std::vector<uint8_t> before = pixels;
    file_context ctx = srgb_context(width, height, 1);
    EXPECT_FALSE(convert_png_icc_to_srgb(png, pixels, ctx));
    EXPECT_EQ(pixels, before);
    EXPECT_EQ(ctx.keep_icc, 1);
}

// The profile libpng hands out is the one that was embedded.
TEST(PngIccSrgb, ReadsTheEmbeddedProfileBytes) {
    std::vector<uint8_t> profile = icc_test::wide_rgb_profile();
    std::vector<uint8_t> pixels = sample_pixels(4, 4);
    std::vector<uint8_t> read;
    ASSERT_TRUE(read_png_icc_profile(make_rgba_png(2, 2, pixels, profile), read));
    EXPECT_EQ(read, profile);
    EXPECT_FALSE(read_png_icc_profile(make_rgba_png(2, 2, pixels, {}), read));
    EXPECT_TRUE(read.empty());
}

}  // namespace
