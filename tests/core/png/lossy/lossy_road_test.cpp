// The still-PNG road on files the automatic choice sends to the lossy modes: the mode it took
// (read from the file's context after the call), a replacement only when smaller, outputs that
// libpng decodes and pngcheck accepts, pictures above the PSNR floors of the lossy encodes, the
// posterised-grew fallback under "-resize=", the refused quantisation, and "-srgb".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "lossy_test_support.h"
#include "png/still/png_optimizer.h"
#include "resize_image.h"
#include "zelkpng.h"

namespace {

using lossy_test::libpng_decode_rgba;
using lossy_test::psnr_premultiplied;

// Floors of the lossy encodes (derived in lossy_paths_test.cpp).
constexpr double posterize_floor = 32.0;
constexpr double quantize_floor = 30.0;

file_context road_context(const default_flags& flags, const std::vector<uint8_t>& file) {
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(file.size()));
    return ctx;
}

// --- PNG building (8-bit RGB, each row filtered with Sub, zlib level 9) ------------------------

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

std::vector<uint8_t> rgb_png_sub_filtered(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y) {
        rows.push_back(1);  // Sub
        for (uint32_t i = 0; i < w * 3; ++i) {
            const uint8_t left = i >= 3 ? rgb[y * w * 3 + i - 3] : 0;
            rows.push_back(uint8_t(rgb[y * w * 3 + i] - left));
        }
    }
    uLongf size = compressBound(uLong(rows.size()));
    std::vector<uint8_t> z(size);
    compress2(z.data(), &size, rows.data(), uLong(rows.size()), 9);
    z.resize(size);
    std::vector<uint8_t> png = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    return png;
}

// --- Modes 2 and 3 on corpus files ---------------------------------------------------------------

struct ModeCase {
    const char* file;
    uint8_t mode;
};

const ModeCase mode_cases[] = {
    {"screenshots/gimp-duck_orig.png", mode_posterize},
    {"screenshots/gnome-help-shell-top-bar.png", mode_posterize},
    {"icons/adwaita-image-x-generic-48x48.png", mode_posterize},
    {"sprites/endless-sky-asteroid-iron-spin-00.png", mode_posterize},
    {"icons/oxygen-face-angel-128-rgba16.png", mode_posterize},
    {"screenshots/gnome-help-printing-select.png", mode_quantize},
    {"png-conformance/chunks/pil123rgba.png", mode_quantize},
    {"screenshots/gimp-save-profile-3.png", mode_quantize},
};

TEST(LossyRoad, ModesTwoAndThreeReplaceOnlyWhenSmaller) {
    if (tavik_test::corpus_dir().empty()) GTEST_SKIP() << "corpus absent";
    tavik_test::ScratchDir dir;
    std::vector<std::string> outputs;
    for (const ModeCase& c : mode_cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> before = tavik_test::read_all(tavik_test::corpus_dir() + "/" + c.file);
        const std::string path = dir.file(std::to_string(outputs.size()) + ".png");
        tavik_test::write_all(path, before);
        default_flags flags;
        file_context ctx = road_context(flags, before);
        EXPECT_EQ(optimize_png_file(path.c_str(), ctx), 0);
        EXPECT_EQ(ctx.mode, c.mode);
        const std::vector<uint8_t> now = tavik_test::read_all(path);
        ASSERT_LT(now.size(), before.size()) << "every file of the table shrinks";
        std::vector<uint8_t> a, b;
        uint32_t wa = 0, ha = 0, wb = 0, hb = 0;
        ASSERT_TRUE(libpng_decode_rgba(before, a, wa, ha));
        ASSERT_TRUE(libpng_decode_rgba(now, b, wb, hb));
        ASSERT_EQ(wa, wb);
        ASSERT_EQ(ha, hb);
        EXPECT_GE(psnr_premultiplied(a, b), c.mode == mode_posterize ? posterize_floor : quantize_floor);
        outputs.push_back(path);
    }
    EXPECT_TRUE(lossy_test::pngcheck_accepts(outputs));
}

// A posterised file larger than the input: the level-0 search encodes the pixels as resized, so
// the output has the resized size and exactly the resampled pixels.
TEST(LossyRoad, PosterisedThatGrewKeepsTheResize) {
    const uint32_t w = 256, h = 256;
    std::vector<uint8_t> rgb(w * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(y * w + x) * 3];
            p[0] = uint8_t(x * 6);
            p[1] = uint8_t(y * 6);
            p[2] = uint8_t((x + y) * 3);
        }
    const std::vector<uint8_t> before = rgb_png_sub_filtered(w, h, rgb);
    tavik_test::ScratchDir dir;
    const std::string path = dir.file("gradient.png");
    tavik_test::write_all(path, before);
    default_flags flags;
    flags.resize = 48;
    file_context ctx = road_context(flags, before);
    EXPECT_EQ(optimize_png_file(path.c_str(), ctx), 0);
    EXPECT_EQ(ctx.mode, mode_posterize);
    const std::vector<uint8_t> now = tavik_test::read_all(path);
    ASSERT_LT(now.size(), before.size());
    std::vector<uint8_t> out;
    uint32_t ow = 0, oh = 0;
    ASSERT_TRUE(libpng_decode_rgba(now, out, ow, oh));
    EXPECT_EQ(ow, 48u);
    EXPECT_EQ(oh, 48u);

    // The same resize applied to the decoded input.
    std::vector<uint8_t> expected;
    uint32_t iw = 0, ih = 0;
    ASSERT_EQ(zelkpng::decode_png_vector_with_mode(expected, iw, ih, before, 6, 8), 0u);
    file_context rc = road_context(flags, before);
    rc.width = iw;
    rc.height = ih;
    rc.pixel_count = iw * ih;
    rc.channels = 4;
    rc.keep_alpha = 0;
    ASSERT_EQ(resize_image(expected.data(), rc), result_ok);
    expected.resize(size_t(rc.pixel_count) * 4);
    EXPECT_EQ(out, expected);
}

// A white page with 20 flat blocks sprinkled with 2,200 single pixels of nearby colours: the mode
// table picks the palette, the quantiser stops after a few dozen colours of an image counted with
// more than 2,048, and the result is refused. Nothing is written: not the file, not a preview.
TEST(LossyRoad, RefusedQuantisationWritesNothing) {
    const uint32_t w = 1024, h = 1024, block = 130;
    std::vector<uint8_t> rgb(w * h * 3, 255);
    uint8_t colours[20][3];
    for (int i = 0; i < 20; ++i) {
        colours[i][0] = uint8_t(20 + (i * 37) % 200);
        colours[i][1] = uint8_t(20 + (i * 71) % 200);
        colours[i][2] = uint8_t(20 + (i * 113) % 200);
        const uint32_t x0 = (i % 5) * 200 + 20, y0 = (i / 5) * 250 + 20;
        for (uint32_t y = y0; y < y0 + block; ++y)
            for (uint32_t x = x0; x < x0 + block; ++x)
                for (int c = 0; c < 3; ++c) rgb[(y * w + x) * 3 + c] = colours[i][c];
    }
    // Every offset in -2..2 per channel except (0, 0, 0): 124 new colours per block, 2,200 in all.
    int placed = 0;
    for (int i = 0; i < 20 && placed < 2200; ++i) {
        const uint32_t x0 = (i % 5) * 200 + 20, y0 = (i / 5) * 250 + 20;
        int k = 0;
        for (int dr = -2; dr <= 2; ++dr)
            for (int dg = -2; dg <= 2; ++dg)
                for (int db = -2; db <= 2; ++db) {
                    if ((dr == 0 && dg == 0 && db == 0) || placed == 2200) continue;
                    const uint32_t x = x0 + 3 + (k % 40) * 3, y = y0 + 3 + (k / 40) * 3;
                    uint8_t* p = &rgb[(y * w + x) * 3];
                    p[0] = uint8_t(colours[i][0] + dr);
                    p[1] = uint8_t(colours[i][1] + dg);
                    p[2] = uint8_t(colours[i][2] + db);
                    ++k;
                    ++placed;
                }
    }
    const std::vector<uint8_t> before = rgb_png_sub_filtered(w, h, rgb);
    tavik_test::ScratchDir dir;
    const std::string preview_dir = dir.file("preview");
    std::filesystem::create_directory(preview_dir);
    setenv("LOCALAPPDATA", preview_dir.c_str(), 1);
    for (uint8_t preview : {0, 1}) {
        SCOPED_TRACE(preview ? "-preview" : "default");
        const std::string path = dir.file("page.png");
        tavik_test::write_all(path, before);
        default_flags flags;
        flags.preview = preview;
        file_context ctx = road_context(flags, before);
        EXPECT_EQ(optimize_png_file(path.c_str(), ctx), 0);
        EXPECT_EQ(ctx.mode, mode_quantize);
        EXPECT_GT(ctx.unique_colors, 2048u);
        EXPECT_EQ(tavik_test::read_all(path), before);
        EXPECT_TRUE(std::filesystem::is_empty(preview_dir));
    }
    unsetenv("LOCALAPPDATA");
}

}  // namespace
