// "-srgb" for JPEG: the conversion routine on the corpus's ICC files against Pillow's ImageCms
// (perceptual intent), and the road's output, which carries no profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "file_context.h"
#include "jpg/jpeg_icc.h"
#include "jpg/jpeg_pixels.h"
#include "jpg_test_support.h"
#include "run_options.h"

using jpg_test::quote;
using tavik_test::read_all;
using tavik_test::ScratchDir;

namespace {

// Pillow's sRGB version of a JPEG through its embedded profile, as raw RGB bytes.
std::vector<uint8_t> pillow_srgb(const ScratchDir& dir, const std::string& jpeg) {
    // Pillow writes its converted pixels here as bare bytes, with no header, so the file length
    // alone tells the caller whether the size matches.
    const std::string out = dir.file("pillow.rgb");
    // Builds the source profile from the embedded bytes Pillow exposes as info['icc_profile'],
    // then converts to Pillow's built-in sRGB with intent 0 (perceptual); outputMode 'RGB' makes a
    // CMYK input come out as three channels too.
    const std::string script =
        "import io, sys\n"
        "from PIL import Image, ImageCms\n"
        "im = Image.open(sys.argv[1])\n"
        "src = ImageCms.ImageCmsProfile(io.BytesIO(im.info['icc_profile']))\n"
        "out = ImageCms.profileToProfile(im, src, ImageCms.createProfile('sRGB'), renderingIntent=0, outputMode='RGB')\n"
        "open(sys.argv[2], 'wb').write(out.tobytes())\n";
    // stderr is discarded; a missing interpreter, a missing Pillow or a file without a profile all
    // end in a nonzero exit and an empty result, which then fails the caller's size assertion
    // instead of being compared.
    if (tavik_test::run_shell("/usr/bin/python3 -c " + quote(script) + " " + quote(jpeg) + " " + quote(out) +
                              " 2>/dev/null") != 0) {
        return {};
    }
    return read_all(out);
}

}  // namespace

TEST(JpegIcc, ConversionMatchesPillowImageCms) {
    const std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    ScratchDir dir;
    std::vector<std::string> files = {"jpeg/icc/rgb-to-gbr-test.jpg", "jpeg/icc/Canon_EOS_7D.jpg",
                                      "jpeg/icc/Issue_614.jpg", "jpeg/cmyk/Multiple_ICC_segments.jpg"};
    // The last three corpus files are checked only outside sanitizer builds.
    if (!tavik_test::sanitized_build()) {
        files.insert(files.end(), {"jpeg/icc/P3-sRGB-color-ring.jpg", "jpeg/icc/R2020-sRGB-color-bars.jpg",
                                   "jpeg/icc/icc_profile_big.jpg"});
    }
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::string path = corpus + "/" + name;
        std::vector<uint8_t> bytes = read_all(path);
        jpeg_pixel_reader reader;
        ASSERT_TRUE(read_jpeg_header(reader, bytes.data(), bytes.size(), true));
        decoded_pixels picture;
        ASSERT_TRUE(decode_jpeg_pixels(reader, 1, picture));
        default_flags flags;
        file_context ctx;
        // The context is set up from default flags and the file size; its channel count is then
        // taken from the decoded picture, so the CMYK file enters the conversion with its own
        // channel count.
        init_file_context(&ctx, flags, uint32_t(bytes.size()));
        ctx.channels = uint8_t(picture.channels);
        ASSERT_TRUE(convert_jpeg_icc_to_srgb(reader.segments(), picture, ctx));
        // After conversion the picture is always three-channel, and keep_icc is cleared so the
        // profile is not written again beside sRGB pixels.
        EXPECT_EQ(picture.channels, 3);
        EXPECT_EQ(ctx.keep_icc, 0);
        const std::vector<uint8_t> expected = pillow_srgb(dir, path);
        // Pillow's output must be exactly width x height x 3 bytes, e.g. 100 x 50 gives 15000,
        // before any byte is compared.
        const size_t n = size_t(picture.width) * picture.height * 3;
        ASSERT_EQ(expected.size(), n);
        int worst = 0;
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(picture.pixels[i]) - int(expected[i])));
        EXPECT_LE(worst, 1);
        // The tail after the RGB pixels is zero (the statistics read into it).
        EXPECT_TRUE(std::all_of(picture.pixels.begin() + long(n), picture.pixels.end(), [](uint8_t b) { return b == 0; }));
    }
}

// Runs the whole command-line road with -srgb and checks the rewritten file rather than the
// routine.
TEST(JpegIcc, SrgbOutputCarriesNoProfile) {
    const std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    ScratchDir dir;
    for (const std::string name : {"jpeg/icc/Issue_614.jpg", "jpeg/cmyk/Multiple_ICC_segments.jpg"}) {
        SCOPED_TRACE(name);
        const std::string in = corpus + "/" + name, path = dir.file("run.jpg");
        // The corpus file is copied and made writable because the run rewrites the file in place.
        ASSERT_TRUE(tavik_test::copy_file(in, path));
        tavik_test::run_shell("chmod u+w " + quote(path));
        ASSERT_EQ(jpg_test::tavik("-quiet -srgb -q=80", path), 0);
        std::vector<uint8_t> out = read_all(path);
        // The output must be smaller than the input: the profile is dropped and the pixels
        // re-encoded at quality 80.
        ASSERT_LT(out.size(), read_all(in).size());
        EXPECT_EQ(jpg_test::frame_components(out), 3);
        EXPECT_FALSE(jpg_test::djpeg("-strict", path).empty());
        std::vector<int> markers = jpg_test::segment_markers(out);
        // 0xE2 is APP2, the marker that carries ICC chunks, so no such segment may remain.
        EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE2), 0);
    }
}
