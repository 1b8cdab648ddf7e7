// The Little CMS adapter beside Pillow's ImageCms: the same profiles and pixels must give the
// same sRGB colours (within one level), alpha must pass unchanged, and every profile the library
// cannot use must leave the pixels untouched.
#include <gtest/gtest.h>

#include <lcms2.h>

#include "icc_test_support.h"
#include "icc_transform.h"

namespace {

using icc_test::corpus_file;
using icc_test::embedded_profile;
using icc_test::max_rgb_difference;
using icc_test::pillow_to_srgb;
using icc_test::grey_profile;
using icc_test::sample_pixels;
using icc_test::wide_rgb_profile;

// More pixels than one conversion block, so the block seams are crossed.
constexpr int sample_width = 96;
constexpr int sample_height = 64;
constexpr size_t sample_count = size_t(sample_width) * sample_height;

// Converts sample pixels with the adapter and with Pillow and compares them.
void expect_like_pillow(const std::vector<uint8_t>& profile, icc_pixels layout, bool must_change) {
    const size_t stride = icc_input_bytes(layout);
    std::vector<uint8_t> pixels = sample_pixels(sample_count, stride);
    const std::vector<uint8_t> before = pixels;

    std::vector<uint8_t> oracle_input = before;
    std::string mode = layout == icc_pixels::rgb8 ? "RGB" : layout == icc_pixels::rgba8 ? "RGBA" : "CMYK";
    if (layout == icc_pixels::cmyk8_inverted)
        for (uint8_t& v : oracle_input) v = uint8_t(255 - v);  // Pillow takes CMYK the plain way round
    std::vector<uint8_t> expected = pillow_to_srgb(profile, mode, sample_width, sample_height, oracle_input);
    ASSERT_EQ(expected.size(), sample_count * 3) << "Pillow could not convert";

    ASSERT_TRUE(icc_convert_to_srgb(profile.data(), profile.size(), pixels.data(), sample_count, layout));
    const size_t out_stride = icc_output_bytes(layout);
    std::vector<uint8_t> converted(pixels.begin(), pixels.begin() + long(sample_count * out_stride));
    EXPECT_LE(max_rgb_difference(converted, out_stride, expected), 1);
    if (layout == icc_pixels::rgba8) {
        for (size_t i = 0; i < sample_count; ++i) ASSERT_EQ(pixels[i * 4 + 3], before[i * 4 + 3]) << "pixel " << i;
    }
    if (must_change) {
        EXPECT_NE(converted, std::vector<uint8_t>(before.begin(), before.begin() + long(converted.size())));
    }
}

TEST(IccTransform, WideGamutProfileMatchesPillowInEveryRgbLayout) {
    std::vector<uint8_t> profile = wide_rgb_profile();
    ASSERT_FALSE(profile.empty());
    expect_like_pillow(profile, icc_pixels::rgba8, true);
    expect_like_pillow(profile, icc_pixels::rgb8, true);
}

// The corpus's embedded profiles: wide gamut, a channel-rotating test profile, a profile of half
// a megabyte, and a CMYK press profile for inverted CMYK samples.
struct CorpusProfileCase {
    const char* file;
    icc_pixels layout;
};

class IccTransformCorpus : public ::testing::TestWithParam<CorpusProfileCase> {};

TEST_P(IccTransformCorpus, MatchesPillow) {
    std::string path = corpus_file(GetParam().file);
    if (path.empty()) GTEST_SKIP() << "corpus file absent: " << GetParam().file;
    std::vector<uint8_t> profile = embedded_profile(path);
    ASSERT_FALSE(profile.empty()) << "no profile read from " << path;
    expect_like_pillow(profile, GetParam().layout, true);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, IccTransformCorpus,
    ::testing::Values(CorpusProfileCase{"png-conformance/chunks/P3-sRGB-blue.png", icc_pixels::rgba8},
                      CorpusProfileCase{"jpeg/icc/P3-sRGB-color-ring.jpg", icc_pixels::rgb8},
                      CorpusProfileCase{"jpeg/icc/R2020-sRGB-color-bars.jpg", icc_pixels::rgb8},
                      CorpusProfileCase{"jpeg/icc/R2020-sRGB-color-bars.jpg", icc_pixels::rgba8},
                      CorpusProfileCase{"png-conformance/chunks/rgb-to-gbr-test.png", icc_pixels::rgba8},
                      CorpusProfileCase{"screenshots/gimp-duck_orig.png", icc_pixels::rgb8},
                      CorpusProfileCase{"jpeg/icc/icc_profile_big.jpg", icc_pixels::rgb8},
                      CorpusProfileCase{"jpeg/cmyk/Multiple_ICC_segments.jpg", icc_pixels::cmyk8_inverted}));

// Profiles the library cannot use for the layout: no conversion, pixels untouched, no handle left
// open (the sanitizer build checks for leaks).
TEST(IccTransform, UnusableProfilesLeaveThePixelsAlone) {
    std::vector<uint8_t> wide = wide_rgb_profile();
    std::vector<uint8_t> truncated(wide.begin(), wide.begin() + long(wide.size() / 2));
    std::vector<uint8_t> header_only(wide.begin(), wide.begin() + 128);
    std::vector<uint8_t> garbage(600, 0x5A);
    std::vector<uint8_t> wrong_length = wide;  // header says one byte more than there is
    wrong_length[3] = uint8_t(wrong_length[3] + 1);
    std::vector<uint8_t> grey = grey_profile();
    ASSERT_FALSE(grey.empty());

    struct Case {
        const char* name;
        const std::vector<uint8_t>* profile;
        icc_pixels layout;
    } cases[] = {
        {"empty", nullptr, icc_pixels::rgba8},
        {"garbage", &garbage, icc_pixels::rgba8},
        {"header only", &header_only, icc_pixels::rgb8},
        {"truncated", &truncated, icc_pixels::rgba8},
        {"grey profile for RGBA pixels", &grey, icc_pixels::rgba8},
        {"grey profile for RGB pixels", &grey, icc_pixels::rgb8},
        {"RGB profile for CMYK pixels", &wide, icc_pixels::cmyk8_inverted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels = sample_pixels(sample_count, icc_input_bytes(c.layout));
        const std::vector<uint8_t> before = pixels;
        const uint8_t* data = c.profile ? c.profile->data() : nullptr;
        const size_t size = c.profile ? c.profile->size() : 0;
        EXPECT_FALSE(icc_convert_to_srgb(data, size, pixels.data(), sample_count, c.layout));
        EXPECT_EQ(pixels, before);
    }
    // A length field that overstates the data by one byte is refused or read in full; either
    // way the call returns and nothing outside the buffer is read (the sanitizer build checks).
    std::vector<uint8_t> pixels = sample_pixels(sample_count, 4);
    icc_convert_to_srgb(wrong_length.data(), wrong_length.size(), pixels.data(), sample_count, icc_pixels::rgba8);
}

TEST(IccTransform, CmykProfileRefusesRgbPixels) {
    std::string path = corpus_file("jpeg/cmyk/Multiple_ICC_segments.jpg");
    if (path.empty()) GTEST_SKIP() << "corpus absent";
    std::vector<uint8_t> cmyk = embedded_profile(path);
    ASSERT_FALSE(cmyk.empty());
    for (icc_pixels layout : {icc_pixels::rgb8, icc_pixels::rgba8}) {
        std::vector<uint8_t> pixels = sample_pixels(sample_count, icc_input_bytes(layout));
        const std::vector<uint8_t> before = pixels;
        EXPECT_FALSE(icc_convert_to_srgb(cmyk.data(), cmyk.size(), pixels.data(), sample_count, layout));
        EXPECT_EQ(pixels, before);
    }
}

// The records own their handles: moved, reassigned and destroyed, they close each one once.
TEST(IccTransform, HandlesMoveAndCloseOnce) {
    std::vector<uint8_t> wide = wide_rgb_profile();
    icc_profile a = icc_profile::from_memory(wide.data(), wide.size());
    ASSERT_TRUE(a.valid());
    icc_profile b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.valid());
    b = icc_profile::srgb();
    EXPECT_TRUE(b.valid());
    icc_profile source = icc_profile::from_memory(wide.data(), wide.size());
    icc_transform t = icc_transform::perceptual(source, b, icc_pixels::rgb8);
    ASSERT_TRUE(t.valid());
    icc_transform u = std::move(t);
    EXPECT_FALSE(t.valid());
    EXPECT_TRUE(u.valid());
    EXPECT_FALSE(icc_transform::perceptual(icc_profile(), b, icc_pixels::rgb8).valid());
    // An empty transform does nothing.
    std::vector<uint8_t> pixels = sample_pixels(16, 3);
    const std::vector<uint8_t> before = pixels;
    t.apply_in_place(pixels.data(), 16);
    EXPECT_EQ(pixels, before);
}

// sRGB to sRGB changes (almost) nothing: the built-in target is the same space.
TEST(IccTransform, SrgbSourceKeepsColours) {
    cmsHPROFILE library_srgb = cmsCreate_sRGBProfile();
    ASSERT_NE(library_srgb, nullptr);
    cmsUInt32Number size = 0;
    ASSERT_TRUE(cmsSaveProfileToMem(library_srgb, nullptr, &size));
    std::vector<uint8_t> srgb(size);
    ASSERT_TRUE(cmsSaveProfileToMem(library_srgb, srgb.data(), &size));
    cmsCloseProfile(library_srgb);
    std::vector<uint8_t> pixels = sample_pixels(sample_count, 4);
    const std::vector<uint8_t> before = pixels;
    ASSERT_TRUE(icc_convert_to_srgb(srgb.data(), srgb.size(), pixels.data(), sample_count, icc_pixels::rgba8));
    std::vector<uint8_t> before_rgb;
    for (size_t i = 0; i < sample_count; ++i)
        before_rgb.insert(before_rgb.end(), before.begin() + long(i * 4), before.begin() + long(i * 4 + 3));
    EXPECT_LE(max_rgb_difference(pixels, 4, before_rgb), 1);
}

}  // namespace
