// The animated-PNG road on copies, as the PNG road hands files to it (and, for runs of several
// animations, through the whole program): under "-lossless" every animation
// shown over time stays identical; in the default mode every picture stays above a PSNR floor
// with the same timing; malformed animations stay as they were; "-resize=", "-srgb" and the ICC
// profile as the options ask.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>

#include "apng_test_support.h"
#include "option_rules.h"
#include "png/apng/apng_road.h"
#include "png/encoding/png_chunk_scan.h"
#include "run_options.h"
#include "test_support.h"
#include "zelkpng.h"

namespace {

using namespace apng_test;

// What the PNG road does with an animated file, with `options` as on the command line: the
// context, the option rules, the chunk scan, then the animated road. Returns the file's result;
// 255 when the scan does not see an animation.
int run_road(const std::string& options, const std::string& path) {
    std::vector<std::string> words{"tavik"};
    std::istringstream split(options);
    for (std::string w; split >> w;) words.push_back(w);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    default_flags flags;
    parse_command_line(int(argv.size()), argv.data(), flags);
    finalize_flags(flags);
    const std::vector<uint8_t> input = tavik_test::read_all(path);
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(input.size()));
    check_conflicts(ctx, kind_png);
    if (ctx.result != result_ok) return ctx.result;
    zelkpng::State state;
    if (scan_png_chunks(input, state, ctx) != result_ok) return ctx.result;
    if (!ctx.animated) return 255;
    std::vector<uint8_t> scratch;
    return optimize_apng_file(path.c_str(), scratch, ctx);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The animated fixtures.
std::vector<std::string> road_inputs(const std::string& synthetic_folder) {
    std::vector<std::string> files = conformance_fixtures();
    for (const std::string& f : built_fixtures("synthetic", synthetic_folder)) files.push_back(f);
    return files;
}

// Fixtures the chunk scan of the PNG road refuses: 16-bit samples under "-lossless", a single
// frame without fdAT, and an fcTL that is not followed directly by the IDAT (acTL between).
bool scan_refuses(const std::string& path, bool lossless) {
    const std::string name = base_name(path);
    if (lossless && (name == "mode_16bit.png" || name == "rgba16.png")) return true;
    return name == "split_fdat_zero_chunk.png" || name == "fctl_actl.png";
}

// Runs every input through tavik with `options` one file at a time, then checks all outputs
// with the compositor (and pngcheck); `must_take` says which inputs must come out with result 0.
void expect_animations_kept(const std::vector<std::string>& inputs, const std::string& options,
                            const std::string& psnr_floor, const std::set<std::string>& must_take) {
    tavik_test::ScratchDir scratch;
    std::ofstream pairs(scratch.file("pairs.tsv"));
    std::string outputs;
    uint64_t bytes_in = 0, bytes_out = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        const std::string copy = scratch.file(std::to_string(i) + "-" + base_name(inputs[i]));
        ASSERT_TRUE(tavik_test::copy_file(inputs[i], copy));
        const int result = run_road(options, copy);
        const std::vector<uint8_t> before = tavik_test::read_all(inputs[i]), after = tavik_test::read_all(copy);
        if (must_take.count(inputs[i]) != 0) {
            EXPECT_EQ(result, 0);
        }
        if (result != 0) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(before, after) << "a refused animation was changed";
            continue;
        }
        EXPECT_LE(after.size(), before.size());
        bytes_in += before.size();
        bytes_out += after.size();
        pairs << inputs[i] << '\t' << copy << '\n';
        outputs += " " + quoted(copy);
    }
    pairs.close();
    std::string report;
    EXPECT_EQ(run_python(compositor_script() + " compare-list " + quoted(scratch.file("pairs.tsv")) +
                             (psnr_floor.empty() ? "" : " --psnr " + psnr_floor),
                         &report),
              0)
        << report;
    if (!outputs.empty()) {
        EXPECT_EQ(tavik_test::run_shell("pngcheck -q" + outputs + " > /dev/null"), 0);
    }
    std::printf("[ bytes    ] %s: %llu -> %llu\n", options.c_str(), (unsigned long long)bytes_in,
                (unsigned long long)bytes_out);
}

TEST(ApngRoad, LosslessKeepsEveryAnimation) {
    tavik_test::ScratchDir fixtures;
    const std::vector<std::string> files = road_inputs(fixtures.path());
    std::set<std::string> taken;
    for (const std::string& f : files)
        if (!scan_refuses(f, true)) taken.insert(f);
    expect_animations_kept(files, "-lossless", "", taken);
}

TEST(ApngRoad, LosslessKeepsEveryCorpusAnimation) {
    const std::vector<std::string> files = corpus_animations();
    if (files.empty()) GTEST_SKIP() << "corpus not found";
    // Animations whose default image is not a frame are refused by the chunk scan (result 1).
    expect_animations_kept(files, "-lossless", "", {});
}

TEST(ApngRoad, DefaultModeKeepsThePictures) {
    tavik_test::ScratchDir fixtures;
    std::vector<std::string> files = road_inputs(fixtures.path());
    std::set<std::string> taken;
    for (const std::string& f : files)
        if (!scan_refuses(f, false)) taken.insert(f);
    if (!tavik_test::sanitized_build())
        for (const std::string& f : corpus_animations()) files.push_back(f);
    expect_animations_kept(files, "", "30", taken);
}

// Damaged animations are refused with result 1 and stay byte for byte as they were.
TEST(ApngRoad, MalformedAnimationsAreLeftUnchanged) {
    tavik_test::ScratchDir fixtures, scratch;
    for (const std::string& path : built_fixtures("malformed", fixtures.path())) {
        if (base_name(path) == "valid_base.png") continue;
        SCOPED_TRACE(path);
        const std::string copy = scratch.file(base_name(path));
        ASSERT_TRUE(tavik_test::copy_file(path, copy));
        EXPECT_EQ(run_road("", copy), 1);
        EXPECT_EQ(tavik_test::read_all(copy), tavik_test::read_all(path));
    }
}

// The program with several animations in one run, on several workers (the road takes them one
// at a time): each one comes out right, and the run's result is 0.
TEST(ApngRoad, AnimationsOfOneRunAreEachCorrect) {
    tavik_test::ScratchDir fixtures, scratch;
    std::ofstream pairs(scratch.file("pairs.tsv"));
    std::filesystem::create_directories(scratch.file("run"));
    int copies = 0;
    for (const std::string& f : built_fixtures("synthetic", fixtures.path())) {
        if (scan_refuses(f, true)) continue;
        const std::string copy = scratch.file("run/" + base_name(f));
        ASSERT_TRUE(tavik_test::copy_file(f, copy));
        pairs << f << '\t' << copy << '\n';
        ++copies;
    }
    pairs.close();
    ASSERT_GE(copies, 2);
    EXPECT_EQ(tavik_test::run_shell(tavik_test::tavik_binary() + " -quiet -lossless -process=4 " +
                                    quoted(scratch.file("run")) + " > /dev/null 2>&1"),
              0);
    std::string report;
    EXPECT_EQ(run_python(compositor_script() + " compare-list " + quoted(scratch.file("pairs.tsv")), &report), 0)
        << report;
    int rewritten = 0;
    for (const std::string& f : built_fixtures("synthetic", fixtures.path()))
        if (!scan_refuses(f, true) &&
            tavik_test::read_all(f).size() > tavik_test::read_all(scratch.file("run/" + base_name(f))).size())
            ++rewritten;
    EXPECT_GE(rewritten, 2) << "fewer than two animations were rewritten in the run";
}

// "-resize=": frames of the stacked image's frame size, each resampled on its own.
// Runs "-resize=24" on a 64 x 48 synthetic fixture of single-colour frames and checks that every
// frame of the result shows its own colour (within 1).
void expect_frames_keep_colours(const std::string& fixture, const std::vector<std::array<uint8_t, 3>>& colours) {
    tavik_test::ScratchDir fixtures, scratch;
    built_fixtures("synthetic", fixtures.path());
    const std::string copy = scratch.file(fixture);
    ASSERT_TRUE(tavik_test::copy_file(fixtures.file(fixture), copy));
    ASSERT_EQ(run_road("-resize=24", copy), 0);
    composed shown;
    ASSERT_TRUE(compose(copy, shown));
    EXPECT_EQ(shown.width, 32u);  // 64 x 48 frames with 24 rows each
    EXPECT_EQ(shown.height, 24u);
    ASSERT_EQ(shown.canvases.size(), colours.size());
    for (std::size_t f = 0; f < colours.size(); ++f) {
        int worst = 0;
        const std::vector<uint8_t>& c = shown.canvases[f];
        for (std::size_t i = 0; i < c.size(); i += 4)
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(c[i + k]) - colours[f][k]));
        EXPECT_LE(worst, 1) << "frame " << f << " took another colour";
    }
}

TEST(ApngRoad, ResizeResamplesEveryFrameOnItsOwn) {
    expect_frames_keep_colours("resize_seams.png", {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}});
}

// The palette mode of a resized animation pulls only colours near the background onto it: frames
// of other colours with the background's R + G + B stay as they are.
TEST(ApngRoad, ResizeKeepsColoursOfTheBackgroundsBrightness) {
    expect_frames_keep_colours("resize_equal_sums.png", {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
}

// For each frame of `after`, the index of the frame of `before` shown at its start time.
std::vector<std::size_t> input_frames_at_output_starts(const composed& before, const composed& after) {
    // Start times as exact fractions n / d (delays are reduced fractions of small terms).
    auto starts = [](const composed& c) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        uint64_t n = 0, d = 1;
        for (auto [dn, dd] : c.delays) {
            out.emplace_back(n, d);
            n = n * dd + dn * d;
            d *= dd;
            const uint64_t g = std::gcd(n, d);
            n /= g;
            d /= g;
        }
        return out;
    };
    const auto a = starts(before), b = starts(after);
    std::vector<std::size_t> shown;
    for (auto [n, d] : b) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].first * d <= n * a[i].second) k = i;
        shown.push_back(k);
    }
    return shown;
}

std::vector<uint8_t> iccp_chunk(const std::vector<uint8_t>& png) {
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t length = (uint32_t(png[pos]) << 24) | (uint32_t(png[pos + 1]) << 16) |
                                (uint32_t(png[pos + 2]) << 8) | png[pos + 3];
        if (std::memcmp(png.data() + pos + 4, "iCCP", 4) == 0)
            return std::vector<uint8_t>(png.begin() + std::ptrdiff_t(pos), png.begin() + std::ptrdiff_t(pos + 12 + length));
        pos += 12 + std::size_t(length);
    }
    return {};
}

// The ICC profile is carried as on the still road: kept by default and under "-lossless",
// dropped with "-strip".
TEST(ApngRoad, IccProfileIsCarried) {
    const std::string fixture = tavik_test::data_dir() + "/apng/palette_icc_gbr.png";
    const std::vector<uint8_t> profile = iccp_chunk(tavik_test::read_all(fixture));
    ASSERT_FALSE(profile.empty());
    struct carry_case {
        const char* options;
        bool kept;
    };
    for (const carry_case& c : {carry_case{"-lossless", true}, carry_case{"", true}, carry_case{"-lossless -strip", false}}) {
        SCOPED_TRACE(c.options);
        tavik_test::ScratchDir scratch;
        const std::string copy = scratch.file("icc.png");
        ASSERT_TRUE(tavik_test::copy_file(fixture, copy));
        ASSERT_EQ(run_road(c.options, copy), 0);
        const std::vector<uint8_t> out = tavik_test::read_all(copy);
        ASSERT_NE(out, tavik_test::read_all(fixture)) << "nothing was written";
        EXPECT_EQ(iccp_chunk(out), c.kept ? profile : std::vector<uint8_t>());
        std::string report;
        EXPECT_EQ(run_python(compositor_script() + " compare " + quoted(fixture) + " " + quoted(copy)), 0);
    }
}

// Grey content under an RGB profile keeps the profile in a colour type that suits it.
TEST(ApngRoad, CarriedProfileSuitsTheColourType) {
    tavik_test::ScratchDir fixtures, scratch;
    built_fixtures("synthetic", fixtures.path());
    const std::string fixture = fixtures.file("grey_rgb_profile.png"), copy = scratch.file("grey.png");
    ASSERT_TRUE(tavik_test::copy_file(fixture, copy));
    ASSERT_EQ(run_road("-lossless", copy), 0);
    const std::vector<uint8_t> out = tavik_test::read_all(copy);
    ASSERT_NE(out, tavik_test::read_all(fixture)) << "nothing was written";
    EXPECT_EQ(iccp_chunk(out), iccp_chunk(tavik_test::read_all(fixture)));
    const uint8_t color_type = out[25];
    EXPECT_TRUE(color_type == 2 || color_type == 3 || color_type == 6) << int(color_type);
    EXPECT_EQ(run_python(compositor_script() + " compare " + quoted(fixture) + " " + quoted(copy)), 0);
}

// "-srgb" converts the pixels of a palette animation without translucency (which the road would
// otherwise not encode again) and drops the profile; Pillow's ImageCms is the reference.
TEST(ApngRoad, SrgbConvertsAPaletteAnimation) {
    const std::string fixture = tavik_test::data_dir() + "/apng/palette_icc_gbr.png";
    const std::string oracle = tavik_test::data_dir() + "/../support/srgb_oracle.py";
    tavik_test::ScratchDir scratch;
    const std::string copy = scratch.file("srgb.png"), profile = scratch.file("profile.icc");
    ASSERT_TRUE(tavik_test::copy_file(fixture, copy));
    ASSERT_EQ(run_python(oracle + " profile " + quoted(fixture) + " " + quoted(profile)), 0);
    ASSERT_EQ(run_road("-srgb", copy), 0);
    EXPECT_TRUE(iccp_chunk(tavik_test::read_all(copy)).empty());
    composed before, after;
    ASSERT_TRUE(compose(fixture, before));
    ASSERT_TRUE(compose(copy, after));
    // Equal frames may have been merged: each output frame is compared with the input frame shown
    // at its start time.
    const std::vector<std::size_t> shown_input = input_frames_at_output_starts(before, after);
    ASSERT_EQ(shown_input.size(), after.canvases.size());
    for (std::size_t f = 0; f < after.canvases.size(); ++f) {
        tavik_test::write_all(scratch.file("in.raw"), before.canvases[shown_input[f]]);
        ASSERT_EQ(run_python(oracle + " raw " + quoted(profile) + " RGBA " + std::to_string(before.width) + " " +
                             std::to_string(before.height) + " " + quoted(scratch.file("in.raw")) + " " +
                             quoted(scratch.file("out.raw"))),
                  0);
        const std::vector<uint8_t> expected = tavik_test::read_all(scratch.file("out.raw"));
        int worst = 0;
        for (std::size_t p = 0; p < expected.size() / 3; ++p)
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(int(after.canvases[f][p * 4 + k]) - int(expected[p * 3 + k])));
        EXPECT_LE(worst, 2) << "frame " << f;
    }
}

}  // namespace
