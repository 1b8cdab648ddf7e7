// The two lossy encodes called directly on corpus photos, screenshots, icons and sprites: the
// PNG they write decodes (libpng), pngcheck accepts it, and its picture stays close to the
// input (PSNR of RGBA with colour premultiplied by alpha).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lossy_test_support.h"
#include "option_rules.h"
#include "png/analysis/image_stats.h"
#include "png/lossy/lossy_paths.h"
#include "zelkpng.h"

namespace {

using lossy_test::default_context;
using lossy_test::libpng_decode_rgba;
using lossy_test::psnr_premultiplied;

const char* const corpus_images[] = {
    "photos/Sway_Wallpaper_Blue_1920x1080.png",
    "screenshots/gimp-duck_orig.png",
    "screenshots/gimp-curves-lighten-2.png",
    "screenshots/gimp-noise-reduction-ex1.png",
    "screenshots/gnome-help-shell-exit-expanded.png",
    "screenshots/gnome-help-color-camera.png",
    "screenshots/gimp-single-window-mode.png",
    "png-conformance/chunks/P3-sRGB-blue.png",
    "sprites/endless-sky-effect-afterburner+0.png",
};

// Decodes `path` and runs the statistics the lossy encodes read, as the road does.
bool prepare(const std::string& path, std::vector<uint8_t>& pixels, file_context& ctx, uint8_t mode) {
    std::vector<uint8_t> png = tavik_test::read_all(path);
    uint32_t w = 0, h = 0;
    if (zelkpng::decode_png_vector_with_mode(pixels, w, h, png, 6, 8) != 0) return false;
    ctx = default_context(w, h);
    ctx.mode = mode;
    analyse_alpha(pixels.data(), ctx);
    test_greyscale(pixels.data(), ctx);
    if (count_colors(pixels.data(), ctx) != result_ok) return false;
    analyse_neighbours(pixels.data(), ctx);
    decide_keep_alpha(ctx);
    reconcile_flags(ctx);
    return true;
}

void check_encode(uint8_t mode, double floor) {
    if (tavik_test::corpus_dir().empty()) GTEST_SKIP() << "corpus absent";
    tavik_test::ScratchDir dir;
    for (const char* name : corpus_images) {
        SCOPED_TRACE(name);
        if (tavik_test::sanitized_build() && std::string(name).find("1920x1080") != std::string::npos) continue;
        const std::string path = tavik_test::corpus_dir() + "/" + name;
        std::vector<uint8_t> pixels;
        file_context ctx;
        ASSERT_TRUE(prepare(path, pixels, ctx, mode));
        const std::vector<uint8_t> input = pixels;
        std::vector<uint8_t> out;
        const uint8_t code = mode == mode_posterize ? encode_posterized(out, pixels, ctx) : encode_quantized(out, pixels, ctx);
        ASSERT_EQ(code, 0);
        ASSERT_EQ(ctx.result, 0);
        if (out.empty()) continue;  // the quantiser refused a collapsed colourful image
        std::vector<uint8_t> decoded;
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(libpng_decode_rgba(out, decoded, w, h));
        ASSERT_EQ(w, ctx.width);
        ASSERT_EQ(h, ctx.height);
        const std::string file = dir.file("out.png");
        tavik_test::write_all(file, out);
        EXPECT_TRUE(lossy_test::pngcheck_accepts({file}));
        const double psnr = psnr_premultiplied(input, decoded);
        EXPECT_GE(psnr, floor) << out.size() << " bytes";
    }
}

// Posterisation at the default quality moves a sample by -3..+2 around its grid (step 6, offset
// 3): 38.6 dB if every sample took the worst move. Error diffusion adds a share of the neighbours'
// errors to a sample before it is moved, which can double its move: samples within 6 levels give
// a mean squared error below 36, so 32.6 dB; the floor is 32 dB.
TEST(EncodePosterized, CorpusImages) { check_encode(mode_posterize, 32.0); }

// The quantiser takes up to 256 colours of the image, worst-served regions first, weighted over
// cells of 16 levels per premultiplied channel: a colour ends within about half a cell (8 levels
// per channel) of its entry, a mean squared error of at most 64: 30.1 dB; the floor is 30 dB.
TEST(EncodeQuantized, CorpusImages) { check_encode(mode_quantize, 30.0); }

}  // namespace
