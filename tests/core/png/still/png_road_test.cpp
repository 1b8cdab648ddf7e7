// The still-PNG road through the tavik binary, on scratch copies: pixel identity under
// "-lossless" on the corpus and on generated images at every level (libpng, Pillow and pngcheck as
// oracles), files that do not shrink left byte-identical, malformed files, determinism across
// worker counts and thread teams, parallel trials of a single input, chunk carry-over by strip
// level, damaged chunks that the output would keep or drops, colour types that suit a carried ICC
// profile, and the preview files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "still_test_support.h"
#include "test_support.h"
#include "zelkpng.h"

using namespace still_test;
using tavik_test::read_all;
using tavik_test::ScratchDir;
using tavik_test::write_all;

namespace {

const char* const all_levels[] = {"-png-s0", "-png-s1", "-png-s2", "-png-s3", "-png-s4", ""};

// The RGBA picture of an input as the reference decoders see it: libpng, or our own decoder for
// the few files libpng refuses and the road accepts.
bool reference_picture(const std::vector<uint8_t>& png, rgba_image& out) {
    if (libpng_rgba(png, out)) return true;
    zelkpng::State state;
    uint32_t w = 0, h = 0;
    out.pixels.clear();
    if (zelkpng::decode_png_to_vector(out.pixels, w, h, state, png) != 0) return false;
    out.width = w;
    out.height = h;
    return true;
}

// Checks one input/output pair of a "-lossless" run: unchanged, or smaller with the same picture.
// Changed files are added to the lists for pngcheck and Pillow.
void check_lossless_pair(const std::vector<uint8_t>& before, const std::string& after_path,
                         const std::string& before_path, std::vector<std::string>& changed,
                         std::vector<std::pair<std::string, std::string>>& pairs) {
    const std::vector<uint8_t> after = read_all(after_path);
    if (after == before) return;
    SCOPED_TRACE(after_path);
    EXPECT_LT(after.size(), before.size()) << "a file is only replaced by a smaller one";
    rgba_image in, out;
    ASSERT_TRUE(reference_picture(before, in));
    ASSERT_TRUE(libpng_rgba(after, out)) << "libpng cannot decode the output";
    std::string where;
    EXPECT_TRUE(same_picture(in, out, &where)) << where;
    changed.push_back(after_path);
    if (libpng_rgba(before, in)) pairs.emplace_back(before_path, after_path);
}

void expect_oracles_accept(const std::vector<std::string>& changed,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string report;
    EXPECT_TRUE(pngcheck_accepts(changed, &report)) << report;
    report.clear();
    if (!pairs.empty()) {
        EXPECT_TRUE(pillow_same_pictures(pairs, &report)) << report;
    }
}

// Corpus PNGs of the sweep: every still PNG (animations have their own road). The sanitizer
// build takes the smaller files.
std::vector<corpus_png> sweep_files() {
    std::vector<corpus_png> files;
    for (const corpus_png& f : corpus_png_files()) {
        if (f.path.rfind("apng/", 0) == 0) continue;
        if (tavik_test::sanitized_build() && f.bytes > 40000) continue;
        files.push_back(f);
    }
    return files;
}

// Copies corpus files into `folder` under unique names; returns (original path, copy path) pairs.
std::vector<std::pair<std::string, std::string>> copy_into(const std::string& folder,
                                                           const std::vector<corpus_png>& files) {
    const std::string corpus = tavik_test::corpus_dir();
    std::filesystem::create_directory(folder);
    std::vector<std::pair<std::string, std::string>> copies;
    int n = 0;
    for (const corpus_png& f : files) {
        const std::string copy = folder + "/" + std::to_string(n++) + "_" + std::filesystem::path(f.path).filename().string();
        EXPECT_TRUE(tavik_test::copy_file(corpus + "/" + f.path, copy));
        copies.emplace_back(corpus + "/" + f.path, copy);
    }
    return copies;
}

class CorpusSweep : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusSweep, LosslessKeepsEveryPixel) {
    const std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not found";
    ScratchDir dir;
    const std::string folder = dir.file("in");
    const auto copies = copy_into(folder, sweep_files());
    const int status = tavik(std::string("-quiet -lossless ") + GetParam() + " " + quote(folder));
    ASSERT_GE(status, 0) << "tavik crashed";
    std::vector<std::string> changed;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [original, copy] : copies)
        check_lossless_pair(read_all(original), copy, original, changed, pairs);
    EXPECT_FALSE(changed.empty());
    expect_oracles_accept(changed, pairs);
}

INSTANTIATE_TEST_SUITE_P(Levels, CorpusSweep, ::testing::Values("-png-s0", ""),
                         [](const auto& info) { return std::string(*info.param ? "level0" : "default_level"); });

// ---------------------------------------------------------------------------------------------
// Generated images.

png_recipe grey_palette(uint8_t depth) {
    png_recipe s;
    s.width = s.height = 48;
    s.bit_depth = depth;
    s.color_type = 3;
    const int entries = 1 << depth;
    for (int i = 0; i < entries; ++i) {
        const uint8_t v = uint8_t(16 * (i + 1) - (i + 1 == 16 ? 1 : 0));  // 16, 32, ..., 240, 255
        s.plte.insert(s.plte.end(), {v, v, v});
    }
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) s.samples.push_back(uint16_t(((x / 3) ^ (y / 5)) % entries));
    return s;
}

// RGB with a tRNS key (magenta) that no pixel uses, and grey content including white.
png_recipe rgb_with_unused_key() {
    png_recipe s;
    s.width = 40;
    s.height = 30;
    s.color_type = 2;
    s.trns = {0, 255, 0, 0, 0, 255};
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint16_t v = uint16_t((x + y) % 3 == 0 ? 255 : (x * 7 + y * 3) % 200);
            s.samples.insert(s.samples.end(), {v, v, v});
        }
    return s;
}

png_recipe interlaced_grey_strip() {
    png_recipe s;
    s.width = 1;
    s.height = 37;
    s.color_type = 0;
    s.interlace = 1;
    for (uint32_t y = 0; y < s.height; ++y) s.samples.push_back(uint16_t(y * 6));
    return s;
}

// Grey content with few levels (a palette would be smaller) and a profile of the given space.
png_recipe grey_with_profile(bool grey_profile, uint8_t color_type) {
    png_recipe s;
    s.width = 64;
    s.height = 48;
    s.color_type = color_type;
    const int c = color_type == 2 ? 3 : 1;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x)
            for (int k = 0; k < c; ++k) s.samples.push_back(uint16_t(((x / 8) + (y / 6)) * 20 % 250));
    s.chunks.push_back({"iCCP", iccp_data(grey_profile), 0});
    return s;
}

// A colourful RGBA image with soft alpha and fully transparent pixels of varied colour.
png_recipe rgba_picture(uint32_t width, uint32_t height) {
    png_recipe s;
    s.width = width;
    s.height = height;
    s.color_type = 6;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint16_t a = uint16_t(x < width / 8 ? 0 : x < width / 4 ? (x * 9) % 256 : 255);
            s.samples.insert(s.samples.end(),
                             {uint16_t((x * 3 + y) % 256), uint16_t((y * 5 + x / 2) % 256), uint16_t((x * y) % 251), a});
        }
    return s;
}

// A palette image with `colors` colours (not grey), patterned so that ordering matters.
png_recipe palette_picture(uint32_t width, uint32_t height, int colors, bool translucent) {
    png_recipe s;
    s.width = width;
    s.height = height;
    s.color_type = 3;
    for (int i = 0; i < colors; ++i)
        s.plte.insert(s.plte.end(), {uint8_t(i * 37 % 256), uint8_t(i * 91 % 256), uint8_t(255 - i * 13 % 256)});
    if (translucent)
        for (int i = 0; i < colors; ++i) s.trns.push_back(uint8_t(i == 0 ? 0 : i % 3 == 0 ? 128 : 255));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) s.samples.push_back(uint16_t(((x / 7) * 3 + (y / 4) * 5) % colors));
    return s;
}

struct generated_row {
    const char* name;
    png_recipe recipe;
};

std::vector<generated_row> generated_rows() {
    return {
        {"grey_palette_1bit", grey_palette(1)},
        {"grey_palette_2bit", grey_palette(2)},
        {"grey_palette_4bit", grey_palette(4)},
        {"rgb_unused_magenta_key", rgb_with_unused_key()},
        {"interlaced_grey_strip_1xN", interlaced_grey_strip()},
        {"grey_gray_profile", grey_with_profile(true, 0)},
        {"grey_content_rgb_profile", grey_with_profile(false, 2)},
        {"rgba_soft_alpha", rgba_picture(70, 50)},
        {"palette_translucent", palette_picture(60, 40, 40, true)},
    };
}

TEST(GeneratedImages, LosslessKeepsEveryPixelAtEveryLevel) {
    ScratchDir dir;
    std::vector<std::string> changed;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const generated_row& row : generated_rows()) {
        const std::vector<uint8_t> input = build_png(row.recipe);
        const std::string original = dir.file(std::string(row.name) + ".orig.png");
        write_all(original, input);
        rgba_image check;
        ASSERT_TRUE(libpng_rgba(input, check)) << row.name;
        for (const char* level : all_levels) {
            SCOPED_TRACE(std::string(row.name) + " " + level);
            const std::string path = dir.file(std::string(row.name) + (*level ? level : "-default") + ".png");
            write_all(path, input);
            EXPECT_EQ(tavik(std::string("-quiet -lossless ") + level + " " + quote(path)), 0);
            check_lossless_pair(input, path, original, changed, pairs);
            const std::vector<uint8_t> output = read_all(path);
            if (!chunk_data(output, "iCCP").empty()) {
                const bool grey_profile = std::string(row.name) == "grey_gray_profile";
                const uint8_t t = png_color_type(output);
                EXPECT_TRUE(grey_profile ? (t == 0 || t == 4) : (t == 2 || t == 3 || t == 6))
                    << "colour type " << int(t) << " does not suit the profile";
            }
        }
    }
    expect_oracles_accept(changed, pairs);
}

// The grey image with a grey profile gets smaller by default (grey output keeps the profile), and
// without its profile under "-strip" it may take any colour type.
TEST(GeneratedImages, CarriedProfileKeepsAFittingColourType) {
    ScratchDir dir;
    const std::vector<uint8_t> input = build_png(grey_with_profile(true, 0));
    const std::string path = dir.file("grey.png");
    write_all(path, input);
    ASSERT_EQ(tavik("-quiet -lossless " + quote(path)), 0);
    const std::vector<uint8_t> output = read_all(path);
    ASSERT_LT(output.size(), input.size());
    EXPECT_EQ(chunk_data(output, "iCCP"), chunk_data(input, "iCCP"));
    EXPECT_TRUE(png_color_type(output) == 0 || png_color_type(output) == 4);

    write_all(path, input);
    ASSERT_EQ(tavik("-quiet -lossless -strip " + quote(path)), 0);
    EXPECT_TRUE(chunk_data(read_all(path), "iCCP").empty());
}

// "-resize=" shrinks the image of a default run; "-lossless" refuses it.
TEST(GeneratedImages, ResizeShrinksTheImage) {
    ScratchDir dir;
    const std::vector<uint8_t> input = build_png(rgba_picture(70, 50));
    const std::string path = dir.file("resize.png");
    write_all(path, input);
    ASSERT_EQ(tavik("-quiet -resize=35 " + quote(path)), 0);
    rgba_image out;
    ASSERT_TRUE(libpng_rgba(read_all(path), out));
    EXPECT_EQ(out.width, 35u);
    EXPECT_EQ(out.height, 25u);
    std::string report;
    EXPECT_TRUE(pngcheck_accepts({path}, &report)) << report;

    write_all(path, input);
    EXPECT_EQ(tavik("-quiet -lossless -resize=35 " + quote(path)), 0);  // refused: counts 0
    EXPECT_EQ(read_all(path), input);
}

// Interlaced RGBA of 4 x 4 tiles, translucent on the left: level 0's filtered trial wins.
png_recipe interlaced_rgba_tiles(uint32_t width, uint32_t height) {
    png_recipe s;
    s.width = width;
    s.height = height;
    s.color_type = 6;
    s.interlace = 1;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t tx = x / 4, ty = y / 4;
            const uint16_t alpha = uint16_t(tx >= 10 ? 255 : 40 + tx * 20);
            s.samples.insert(s.samples.end(),
                             {uint16_t(tx * 7 % 256), uint16_t(ty * 9 % 256), uint16_t(tx * ty % 256), alpha});
        }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Single inputs: the parallel trial sections (filter trials, palette-order trials) run. A
// rewritten file keeps its interlace method, as in a folder run.

TEST(SingleInput, ParallelTrialsKeepEveryPixel) {
    ScratchDir dir;
    const generated_row rows[] = {
        {"rgba_160x120", rgba_picture(160, 120)},
        {"rgba_tiles_160x120_interlaced", interlaced_rgba_tiles(160, 120)},
        {"palette_320x300", palette_picture(320, 300, 60, false)},
        {"palette_translucent_320x300", palette_picture(320, 300, 60, true)},
    };
    std::vector<std::string> changed;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const generated_row& row : rows) {
        const std::vector<uint8_t> input = build_png(row.recipe);
        const std::string original = dir.file(std::string(row.name) + ".orig.png");
        write_all(original, input);
        for (const char* level : {"-png-s0", "-png-s1", "-png-s3", "-png-s4"}) {
            SCOPED_TRACE(std::string(row.name) + " " + level);
            const std::string path = dir.file(std::string(row.name) + level + ".png");
            write_all(path, input);
            EXPECT_EQ(tavik(std::string("-quiet -lossless ") + level + " " + quote(path)), 0);
            check_lossless_pair(input, path, original, changed, pairs);
            EXPECT_EQ(int(png_interlace(read_all(path))), int(row.recipe.interlace));
        }
    }
    expect_oracles_accept(changed, pairs);
}

// ---------------------------------------------------------------------------------------------
// Palette orderings: a palette of 250 colours with a full alpha table, whose unfiltered trial is
// a little smaller than the best filtered ordering. The search prefers the filtered orderings
// then, and the final encode must take the smallest of them (with the preset alone, the file
// grew and stayed as it was).

TEST(PaletteOrderings, PreferredOrderingReachesTheFinalEncode) {
    ScratchDir dir;
    const std::string original = tavik_test::data_dir() + "/png_still/dotnet-256x256-alpha-palette.png";
    const std::vector<uint8_t> input = read_all(original);
    ASSERT_FALSE(input.empty());
    std::vector<std::string> changed;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* level : {"-png-s1", "-png-s2", ""}) {
        SCOPED_TRACE(level);
        const std::string path = dir.file(std::string("palette") + level + ".png");
        write_all(path, input);
        EXPECT_EQ(tavik(std::string("-quiet -lossless ") + level + " " + quote(path)), 0);
        EXPECT_LT(read_all(path).size(), input.size());
        check_lossless_pair(input, path, original, changed, pairs);
    }
    expect_oracles_accept(changed, pairs);
}

// ---------------------------------------------------------------------------------------------
// Malformed corpus files: no crash; a file the road refuses stays as it was, and a file it
// rewrote shows the same picture.

TEST(MalformedFiles, UnchangedOrSamePictureNeverACrash) {
    const std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not found";
    ScratchDir dir;
    const std::string folder = dir.file("in");
    std::vector<corpus_png> malformed;
    for (const corpus_png& f : corpus_png_files())
        if (f.malformed) malformed.push_back(f);
    const auto copies = copy_into(folder, malformed);
    for (const char* level : {"-png-s0", "-png-s2"}) {
        for (const auto& [original, copy] : copies) ASSERT_TRUE(tavik_test::copy_file(original, copy));
        const int status = tavik(std::string("-quiet -lossless ") + level + " " + quote(folder));
        ASSERT_GE(status, 0) << "tavik crashed";
        ASSERT_LT(status, 256);
        for (const auto& [original, copy] : copies) {
            SCOPED_TRACE(original + " " + level);
            const std::vector<uint8_t> before = read_all(original);
            const std::vector<uint8_t> after = read_all(copy);
            if (after == before) continue;
            EXPECT_LT(after.size(), before.size());
            rgba_image in, out;
            ASSERT_TRUE(reference_picture(before, in));
            ASSERT_TRUE(libpng_rgba(after, out));
            std::string where;
            EXPECT_TRUE(same_picture(in, out, &where)) << where;
        }
    }
}

// An image with a gAMA chunk before its other chunks: the decoder compares no CRC after a chunk
// it does not know, so these cases show the road's own check.
png_recipe with_gamma(png_recipe s) {
    s.chunks.push_back({"gAMA", {0, 0, 0xB1, 0x8F}, 0});
    return s;
}

// A grey or RGB image whose colour key has the length of the other colour type.
png_recipe key_of_wrong_length(uint8_t color_type) {
    png_recipe s = rgb_with_unused_key();
    if (color_type == 0) {
        s.color_type = 0;
        std::vector<uint16_t> grey;
        for (size_t i = 0; i < s.samples.size(); i += 3) grey.push_back(s.samples[i]);
        s.samples = grey;
        s.trns = {0, 255, 0, 255};  // four bytes: pixels of 255 are transparent to some readers only
    } else {
        s.trns = {0, 255};  // two bytes for a truecolour image
    }
    return s;
}

// A palette image whose pixels use indices beyond its PLTE (cut to 8 of 12 entries).
png_recipe indices_beyond_palette(uint8_t depth) {
    png_recipe s = palette_picture(20, 20, 12, false);
    s.bit_depth = depth;
    s.plte.resize(8 * 3);
    return s;
}

// Broken files built here: each is refused with the file untouched.
TEST(MalformedFiles, RefusedFilesStayUntouched) {
    ScratchDir dir;
    std::vector<uint8_t> good = build_png(rgba_picture(20, 20));
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
    cases.emplace_back("idat_crc_after_gama", damage_chunk(build_png(with_gamma(rgba_picture(20, 20))), "IDAT", true));
    cases.emplace_back("plte_data_after_gama",
                       damage_chunk(build_png(with_gamma(palette_picture(20, 20, 12, true))), "PLTE", false));
    cases.emplace_back("trns_data_after_gama",
                       damage_chunk(build_png(with_gamma(palette_picture(20, 20, 12, true))), "tRNS", false));
    cases.emplace_back("grey_key_of_four_bytes", build_png(key_of_wrong_length(0)));
    cases.emplace_back("rgb_key_of_two_bytes", build_png(key_of_wrong_length(2)));
    cases.emplace_back("palette_4bit_indices_beyond_plte", build_png(indices_beyond_palette(4)));
    cases.emplace_back("palette_8bit_indices_beyond_plte", build_png(indices_beyond_palette(8)));
    {
        std::vector<uint8_t> cut(good.begin(), good.end() - 20);  // IDAT cut short, no IEND
        cases.emplace_back("truncated", cut);
    }
    {
        std::vector<uint8_t> bad = good;
        bad[bad.size() - 30] ^= 0xFF;  // a byte of the IDAT data: CRC mismatch
        cases.emplace_back("idat_crc", bad);
    }
    {
        std::vector<uint8_t> huge_length = good;
        // The IDAT's length field claims more bytes than the file holds.
        const size_t idat = 8 + 25;
        huge_length[idat] = 0x7F;
        cases.emplace_back("chunk_past_end", huge_length);
    }
    {
        // The image data in two IDAT chunks with a text chunk between them.
        const std::vector<uint8_t> data = chunk_data(good, "IDAT");
        const std::ptrdiff_t half = std::ptrdiff_t(data.size() / 2);
        std::vector<uint8_t> split(good.begin(), good.begin() + 8 + 25);
        for (const std::vector<uint8_t>& c :
             {chunk_bytes("IDAT", std::vector<uint8_t>(data.begin(), data.begin() + half)),
              chunk_bytes("tEXt", {'k', 0, 'v'}), chunk_bytes("IDAT", std::vector<uint8_t>(data.begin() + half, data.end())),
              chunk_bytes("IEND", {})})
            split.insert(split.end(), c.begin(), c.end());
        cases.emplace_back("idat_split_by_text", split);
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(std::string(name) + ".png");
        write_all(path, bytes);
        const int status = tavik("-quiet -lossless " + quote(path));
        EXPECT_GT(status, 0);
        EXPECT_LT(status, 128);
        EXPECT_EQ(read_all(path), bytes);
    }
}

// ---------------------------------------------------------------------------------------------
// Determinism: the same bytes whatever the number of workers and the OpenMP team size.

TEST(Determinism, SameBytesForEveryWorkerCountAndTeamSize) {
    ScratchDir dir;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
    for (const generated_row& row : generated_rows()) inputs.emplace_back(row.name, build_png(row.recipe));
    inputs.emplace_back("rgba_160x120", build_png(rgba_picture(160, 120)));
    const std::string corpus = tavik_test::corpus_dir();
    if (!corpus.empty())
        for (const char* f : {"png-conformance/chunks/hopper.png", "png-conformance/chunks/transparent.png",
                              "png-conformance/chunks/copyleft.png", "png-conformance/pngsuite/basn3p08.png"})
            if (std::filesystem::exists(corpus + "/" + f)) inputs.emplace_back(std::filesystem::path(f).stem().string(), read_all(corpus + "/" + f));

    auto run_batch = [&](const std::string& options, const std::string& environment) {
        static int batch = 0;
        const std::string folder = dir.file("batch" + std::to_string(batch++));
        std::filesystem::create_directory(folder);
        for (const auto& [name, bytes] : inputs) write_all(folder + "/" + name + ".png", bytes);
        EXPECT_EQ(tavik("-quiet -lossless " + options + " " + quote(folder), environment), 0);
        std::map<std::string, std::vector<uint8_t>> out;
        for (const auto& [name, bytes] : inputs) out[name] = read_all(folder + "/" + name + ".png");
        return out;
    };
    for (const char* level : {"-png-s0", "-png-s2", ""}) {
        SCOPED_TRACE(level);
        const auto reference = run_batch(std::string("-process=4 ") + level, "");
        EXPECT_EQ(run_batch(std::string("-process=2 ") + level, ""), reference);
        EXPECT_EQ(run_batch(std::string("-process=3 ") + level, ""), reference);
        EXPECT_EQ(run_batch(level, "OMP_NUM_THREADS=1"), reference);
    }
    // A single input runs its trials as parallel sections; one OpenMP thread gives the same file.
    const std::vector<uint8_t> picture = build_png(rgba_picture(160, 120));
    const std::string a = dir.file("single_a.png"), b = dir.file("single_b.png");
    write_all(a, picture);
    write_all(b, picture);
    EXPECT_EQ(tavik("-quiet -lossless -png-s4 " + quote(a)), 0);
    EXPECT_EQ(tavik("-quiet -lossless -png-s4 " + quote(b), "OMP_NUM_THREADS=1"), 0);
    EXPECT_EQ(read_all(a), read_all(b));
}

// ---------------------------------------------------------------------------------------------
// Carry-over of the input's chunks by strip level.

// A palette input with chunks before PLTE, between PLTE and IDAT, and after IDAT.
png_recipe chunk_carrier() {
    png_recipe s = palette_picture(40, 30, 12, false);
    auto text = [](const std::string& key, const std::string& value) {
        std::vector<uint8_t> d(key.begin(), key.end());
        d.push_back(0);
        d.insert(d.end(), value.begin(), value.end());
        return d;
    };
    s.chunks = {
        {"gAMA", {0, 0, 0xB1, 0x8F}, 0},
        {"tEXt", text("Title", "before palette"), 0},
        {"iCCP", iccp_data(false), 0},
        {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}, 1},
        {"tEXt", text("Comment", "between palette and data"), 1},
        {"tEXt", text("Author", "after data"), 2},
        {"tIME", {0x07, 0xE8, 1, 2, 3, 4, 5}, 2},
    };
    return s;
}

// Position of the n-th chunk of a type.
long position_of(const std::vector<std::string>& types, const std::string& type, int nth = 0) {
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == type && nth-- == 0) return long(i);
    return -1;
}

TEST(CarryOver, ChunksLandInTheirPlacesByStripLevel) {
    ScratchDir dir;
    const std::vector<uint8_t> input = build_png(chunk_carrier());
    const std::string path = dir.file("carrier.png");

    // "-nostrip": everything, in the input's order, each before its place in the new file.
    write_all(path, input);
    ASSERT_EQ(tavik("-quiet -lossless -nostrip " + quote(path)), 0);
    std::vector<uint8_t> out = read_all(path);
    ASSERT_NE(out, input) << "the test needs a file that gets smaller";
    std::vector<std::string> t = chunk_types(out);
    const long first_idat = position_of(t, "IDAT"), iend = position_of(t, "IEND");
    const long plte = position_of(t, "PLTE");
    const long first_data = plte >= 0 ? plte : first_idat;
    for (const char* early : {"gAMA", "iCCP"}) EXPECT_LT(position_of(t, early), first_data) << early;
    EXPECT_LT(position_of(t, "tEXt", 0), first_data);
    EXPECT_GT(position_of(t, "pHYs"), plte);
    EXPECT_LT(position_of(t, "pHYs"), first_idat);
    EXPECT_GT(position_of(t, "tEXt", 1), plte);
    EXPECT_LT(position_of(t, "tEXt", 1), first_idat);
    EXPECT_GT(position_of(t, "tEXt", 2), first_idat);
    EXPECT_GT(position_of(t, "tIME"), first_idat);
    EXPECT_EQ(iend, long(t.size()) - 1);
    EXPECT_EQ(chunk_data(out, "iCCP"), chunk_data(input, "iCCP"));
    EXPECT_EQ(chunk_data(out, "tIME"), chunk_data(input, "tIME"));
    std::string report;
    EXPECT_TRUE(pngcheck_accepts({path}, &report)) << report;

    // Default: the ICC profile alone.
    write_all(path, input);
    ASSERT_EQ(tavik("-quiet -lossless " + quote(path)), 0);
    out = read_all(path);
    t = chunk_types(out);
    std::set<std::string> ancillary;
    for (const std::string& type : t)
        if (type != "IHDR" && type != "PLTE" && type != "tRNS" && type != "IDAT" && type != "IEND") ancillary.insert(type);
    EXPECT_EQ(ancillary, std::set<std::string>{"iCCP"});

    // "-strip": nothing.
    write_all(path, input);
    ASSERT_EQ(tavik("-quiet -lossless -strip " + quote(path)), 0);
    t = chunk_types(read_all(path));
    for (const std::string& type : t)
        EXPECT_TRUE(type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND") << type;
}

// ---------------------------------------------------------------------------------------------
// Damaged chunks at the carry-over: a chunk that the output would keep as it stands, CRC and all,
// leaves the file unchanged; one that the output drops does not stop the rewrite.

// An 8 x 8 RGB image with an RGB profile (the file shrinks by default, the profile kept); `more`
// chunks follow the profile.
png_recipe small_rgb_with_profile(const std::vector<extra_chunk>& more = {}) {
    png_recipe s;
    s.width = s.height = 8;
    s.color_type = 2;
    for (uint16_t y = 0; y < 8; ++y)
        for (uint16_t x = 0; x < 8; ++x)
            s.samples.insert(s.samples.end(), {uint16_t(x * 32), uint16_t(y * 32), uint16_t((x ^ y) * 16)});
    s.chunks.push_back({"iCCP", iccp_data(false), 0});
    s.chunks.insert(s.chunks.end(), more.begin(), more.end());
    return s;
}

struct damaged_chunk_row {
    const char* name;
    const char* options;
    std::vector<uint8_t> sound;  // every CRC right
    const char* type;            // the chunk whose CRC is flipped
    int nth;                     // which chunk of that type
    bool kept;                   // the output would carry it
};

std::vector<damaged_chunk_row> damaged_chunk_rows() {
    const std::vector<uint8_t> profile = build_png(small_rgb_with_profile());
    const std::vector<uint8_t> text = build_png(small_rgb_with_profile({{"tEXt", {'k', 0, 'v'}, 0}}));
    const std::vector<uint8_t> private_chunk = build_png(small_rgb_with_profile({{"npTc", {1, 2, 3, 4}, 1}}));
    const std::vector<uint8_t> two_profiles = build_png(small_rgb_with_profile({{"iCCP", iccp_data(false), 0}}));
    std::vector<uint8_t> text_after_end = profile;
    const std::vector<uint8_t> late = chunk_bytes("tEXt", {'k', 0, 'v'});
    text_after_end.insert(text_after_end.end(), late.begin(), late.end());
    return {
        {"profile_default", "", profile, "iCCP", 0, true},
        {"profile_lossless", "-lossless", profile, "iCCP", 0, true},
        {"text_nostrip", "-nostrip", text, "tEXt", 0, true},
        {"private_chunk_beside_sound_profile", "", private_chunk, "npTc", 0, true},
        {"profile_srgb_unreadable", "-srgb", profile, "iCCP", 0, true},
        {"text_default_level", "", text, "tEXt", 0, false},
        {"profile_strip", "-strip", profile, "iCCP", 0, false},
        {"second_profile", "", two_profiles, "iCCP", 1, false},
        {"text_after_iend_nostrip", "-nostrip", text_after_end, "tEXt", 0, false},
    };
}

// Each input also runs sound: it is rewritten, so a file left unchanged shows the refusal, and a
// file rewritten from the damaged input must come out as the sound input's does.
TEST(DamagedChunks, KeptChunkLeavesTheFileDroppedChunkDoesNot) {
    ScratchDir dir;
    for (const damaged_chunk_row& row : damaged_chunk_rows()) {
        SCOPED_TRACE(row.name);
        const std::string sound_path = dir.file(std::string(row.name) + ".sound.png");
        const std::string path = dir.file(std::string(row.name) + ".png");
        write_all(sound_path, row.sound);
        ASSERT_EQ(tavik(std::string(row.options) + " " + quote(sound_path)), 0);
        const std::vector<uint8_t> sound_out = read_all(sound_path);
        ASSERT_LT(sound_out.size(), row.sound.size()) << "the sound input must be rewritten";

        const std::vector<uint8_t> damaged = damage_chunk(row.sound, row.type, true, row.nth);
        write_all(path, damaged);
        const int status = tavik(std::string(row.options) + " " + quote(path));
        if (row.kept) {
            EXPECT_EQ(status, 2) << "a single input that failed";
            EXPECT_EQ(read_all(path), damaged);
            continue;
        }
        EXPECT_EQ(status, 0);
        const std::vector<uint8_t> out = read_all(path);
        EXPECT_EQ(out, sound_out);
        std::string report;
        EXPECT_TRUE(pngcheck_accepts({path}, &report)) << report;
        rgba_image in, result;
        ASSERT_TRUE(libpng_rgba(row.sound, in));
        ASSERT_TRUE(libpng_rgba(out, result));
        std::string where;
        EXPECT_TRUE(same_picture(in, result, &where)) << where;
    }
}

// ---------------------------------------------------------------------------------------------
// Preview modes.

class Preview : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string folder = dir.file("preview");
    std::string env = "LOCALAPPDATA=" + quote(folder);
    std::vector<uint8_t> input = build_png(rgba_picture(70, 50));
    std::string path = dir.file("in.png");

    void SetUp() override {
        std::filesystem::create_directory(folder);
        write_all(path, input);
    }
    bool exists(const char* name) const { return std::filesystem::exists(folder + "/" + name); }
    size_t files_in_folder() const {
        return size_t(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
    }
};

TEST_F(Preview, ResultAndDisplayCopyGoToThePreviewFolder) {
    ASSERT_EQ(tavik("-quiet -lossless -preview " + quote(path), env), 0);
    EXPECT_EQ(read_all(path), input);
    ASSERT_TRUE(exists("temp-result-png.png"));
    ASSERT_TRUE(exists("temp-view.png"));
    EXPECT_EQ(files_in_folder(), 2u) << "no temporary file is left behind";
    rgba_image in, result, view;
    ASSERT_TRUE(libpng_rgba(input, in));
    ASSERT_TRUE(libpng_rgba(read_all(folder + "/temp-result-png.png"), result));
    const std::vector<uint8_t> view_png = read_all(folder + "/temp-view.png");
    ASSERT_TRUE(libpng_rgba(view_png, view));
    EXPECT_TRUE(same_picture(in, result));
    EXPECT_TRUE(same_picture(in, view));
    EXPECT_EQ(png_color_type(view_png), 6);
    EXPECT_EQ(png_bit_depth(view_png), 8);
    std::string report;
    EXPECT_TRUE(pngcheck_accepts({folder + "/temp-result-png.png", folder + "/temp-view.png"}, &report)) << report;
}

// A damaged chunk that the result would carry: no preview file is written, and the input stays.
TEST_F(Preview, DamagedKeptChunkWritesNothing) {
    const std::vector<uint8_t> sound = build_png(small_rgb_with_profile());
    const std::vector<uint8_t> damaged = damage_chunk(sound, "iCCP", true);
    write_all(path, damaged);
    EXPECT_EQ(tavik("-preview " + quote(path), env), 2);  // a single input that failed
    EXPECT_EQ(read_all(path), damaged);
    EXPECT_EQ(files_in_folder(), 0u);

    write_all(path, sound);
    ASSERT_EQ(tavik("-preview " + quote(path), env), 0);
    EXPECT_EQ(files_in_folder(), 2u) << "the sound input has its preview files";
}

TEST_F(Preview, OriginalWritesOnlyTheDisplayCopyOfTheInput) {
    ASSERT_EQ(tavik("-quiet -preview-original " + quote(path), env), 0);
    EXPECT_EQ(read_all(path), input);
    EXPECT_FALSE(exists("temp-result-png.png"));
    ASSERT_TRUE(exists("temp-view.png"));
    rgba_image in, view;
    ASSERT_TRUE(libpng_rgba(input, in));
    ASSERT_TRUE(libpng_rgba(read_all(folder + "/temp-view.png"), view));
    EXPECT_TRUE(same_picture(in, view));
}

// A display copy wider than 1,536 pixels shrinks to a "-resize=" target that the road has not
// applied (under "-preview-original" it applies none).
TEST_F(Preview, LargeDisplayCopyTakesTheResizeTarget) {
    const std::vector<uint8_t> wide = build_png(rgba_picture(1600, 40));
    write_all(path, wide);
    ASSERT_EQ(tavik("-quiet -preview-original -resize=400 " + quote(path), env), 0);
    EXPECT_EQ(read_all(path), wide);
    rgba_image view;
    ASSERT_TRUE(libpng_rgba(read_all(folder + "/temp-view.png"), view));
    EXPECT_EQ(view.width, 400u);
    EXPECT_EQ(view.height, 10u);
}

TEST_F(Preview, CheckWritesNothing) {
    ASSERT_EQ(tavik("-quiet -preview-check " + quote(path), env), 0);
    EXPECT_EQ(read_all(path), input);
    EXPECT_EQ(files_in_folder(), 0u);
}

TEST_F(Preview, WithoutAFolderTheFileFails) {
    const std::string no_folder = "env -u LOCALAPPDATA -u XDG_CACHE_HOME HOME=/nonexistent/tavik-test";
    EXPECT_EQ(tavik("-preview " + quote(path), no_folder), 2);  // a single input that failed
    EXPECT_EQ(read_all(path), input);
}

TEST_F(Preview, AnimatedFileMeetsAPreviewOption) {
    const std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not found";
    const std::string animation = dir.file("anim.png");
    ASSERT_TRUE(tavik_test::copy_file(corpus + "/apng/conformance/dispose_op_none.png", animation));
    const std::vector<uint8_t> before = read_all(animation);
    EXPECT_EQ(tavik("-preview " + quote(animation), env), 22);
    EXPECT_EQ(read_all(animation), before);
    EXPECT_EQ(files_in_folder(), 0u);
}

}  // namespace
