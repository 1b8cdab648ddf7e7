// Real photos from the shared corpus (decoded by libjpeg-turbo), encoded in every layout with the
// optimiser's methods and decoded again: clean streams whose PSNR tracks the quality.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_test_util.h"
#include "test_support.h"

namespace {

// Skips when corpus_dir is empty. Each photo is decoded, then re-encoded with trellis on for every
// mode, method and quality, and decoded again. The decode must be warning-free and keep the size.
// Within one mode and method, PSNR and output size must both rise strictly from quality 50 to 80
// to 95, and PSNR must stay above 28 dB.
TEST(Corpus, SmallPhotosRoundTrip) {
    const std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "shared corpus not present";
    const char* photos[] = {"photos/flower.jpg", "photos/endless-sky-beach0.jpg", "photos/endless-sky-canyon1.jpg",
                            "photos/Nikon_D5000.jpg"};
    // Sanitized builds run only the first two photos.
    const size_t count = tavik_test::sanitized_build() ? 2 : 4;
    for (size_t p = 0; p < count; ++p) {
        std::string source = jpgenc_test::ReadFile(corpus + "/" + photos[p]);
        auto picture = jpgenc_test::Decode(source);
        ASSERT_TRUE(picture.ok) << photos[p];
        ASSERT_EQ(picture.components, 3);
        const int w = picture.width, h = picture.height;
        for (int mode : {1, 2, 3, 4}) {
            for (int method : {3, 7}) {
                // Starting at zero means the first quality, 50, only has to beat 28 dB and an
                // empty size.
                double previous = 0;
                size_t previous_size = 0;
                for (float quality : {50.f, 80.f, 95.f}) {
                    SCOPED_TRACE(std::string(photos[p]) + " mode " + std::to_string(mode) + " method " +
                                 std::to_string(method) + " q " + std::to_string(quality));
                    jpgenc::EncodeSettings s(quality);
                    s.yuv_mode = mode;
                    // Method 7 selects huffman_mode 1; method 3 selects 0.
                    s.huffman_mode = method == 7 ? 1 : 0;
                    s.use_trellis = true;
                    std::string out;
                    ASSERT_TRUE(jpgenc::EncodeToString(picture.pixels.data(), w, h, 3 * w, s, &out));
                    auto d = jpgenc_test::Decode(out);
                    ASSERT_TRUE(d.ok);
                    EXPECT_EQ(d.warnings, 0);
                    EXPECT_EQ(d.width, w);
                    EXPECT_EQ(d.height, h);
                    // Mode 4 decodes to a single component, so the comparison is against the
                    // source's Luma rather than its RGB bytes.
                    const double psnr = mode == 4 ? jpgenc_test::Psnr(d.pixels, jpgenc_test::Luma(picture.pixels))
                                                  : jpgenc_test::Psnr(d.pixels, picture.pixels);
                    EXPECT_GT(psnr, previous);
                    EXPECT_GT(out.size(), previous_size);
                    EXPECT_GT(psnr, 28.0);
                    previous = psnr;
                    previous_size = out.size();
                }
            }
        }
    }
}

}  // namespace
