// The JPEG road through the tavik binary, on scratch copies: the levels against jpegtran, the
// Exif orientations against "jpegtran -perfect", the grey conversion against "-grayscale", pixel
// identity through djpeg, metadata per strip level through exiftool, CMYK under "-strip", the
// preview switches, damaged files, and a sweep over the corpus JPEGs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jpg_test_support.h"

using jpg_test::fixture;
using jpg_test::from_first_dqt;
using jpg_test::quote;
using tavik_test::read_all;
using tavik_test::ScratchDir;

namespace {

// Copies a fixture into the scratch folder (writable) and returns the copy's path.
std::string copy_in(const ScratchDir& dir, const std::string& from, const std::string& name) {
    std::string to = dir.file(name);
    EXPECT_TRUE(tavik_test::copy_file(from, to));
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return to;
}

// What tavik made of `input` with `options`: the file after the run (the input when nothing was
// written).
std::vector<uint8_t> tavik_output(const ScratchDir& dir, const std::string& input,
                                  const std::string& options, int* status = nullptr) {
    std::string path = copy_in(dir, input, "run.jpg");
    int rc = jpg_test::tavik("-quiet " + options, path);
    if (status != nullptr) *status = rc;
    return read_all(path);
}

std::vector<uint8_t> jpegtran_output(const ScratchDir& dir, const std::string& input,
                                     const std::string& options) {
    std::string out = dir.file("ref.jpg");
    std::remove(out.c_str());
    if (jpg_test::jpegtran(options, input, out) != 0) return {};
    return read_all(out);
}

std::vector<uint8_t> pixels(const ScratchDir& dir, const std::vector<uint8_t>& jpeg,
                            const std::string& options = "-ppm") {
    std::string path = dir.file("decode.jpg");
    tavik_test::write_all(path, jpeg);
    return jpg_test::djpeg(options, path);
}

// tavik's output equals jpegtran's from the first DQT on when it was written; when the file was
// left alone, jpegtran's result is not smaller than the input.
void expect_matches(const ScratchDir& dir, const std::string& input, const std::string& tavik_opts,
                    const std::string& jpegtran_opts) {
    SCOPED_TRACE(input + " | tavik " + tavik_opts + " | jpegtran " + jpegtran_opts);
    std::vector<uint8_t> before = read_all(input);
    std::vector<uint8_t> ours = tavik_output(dir, input, tavik_opts);
    std::vector<uint8_t> ref = jpegtran_output(dir, input, jpegtran_opts);
    ASSERT_FALSE(ref.empty());
    if (ours == before) {
        // Not written: what tavik would have written (jpegtran's file without its JFIF APP0) is
        // not smaller than the input.
        EXPECT_GE(2 + from_first_dqt(ref).size(), before.size());
        return;
    }
    EXPECT_EQ(from_first_dqt(ours), from_first_dqt(ref));
}

// Renumbers the three components of a baseline JPEG 'R', 'G', 'B' in its frame header and its
// (one, interleaved) scan header.
void number_components_rgb(std::vector<uint8_t>& jpeg) {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF || (jpeg[i + 1] != 0xC0 && jpeg[i + 1] != 0xDA)) continue;
        bool frame = jpeg[i + 1] == 0xC0;
        size_t first = i + (frame ? 10 : 5), step = frame ? 3 : 2;
        for (size_t c = 0; c < 3; ++c) jpeg[first + c * step] = uint8_t("RGB"[c]);
        if (!frame) break;
    }
}

uint32_t grey_picture(int x, int y) { return uint32_t((x * 9 + y * 4 + (x * y) % 13) & 0xFF) * 0x010101u; }

uint32_t colour_picture(int x, int y) {
    return uint32_t((x * 9 + y) & 0xFF) << 16 | uint32_t((y * 7 + x / 3) & 0xFF) << 8 |
           uint32_t((x * y) & 0xFF);
}

// exiftool -T output for a few tags ("-" for a missing one).
std::string exif_tags(const std::string& path) {
    std::string out = path + ".tags";
    tavik_test::run_shell("exiftool -T -Orientation# -ProfileDescription -XMP:Title -Comment "
                          "-IPTC:Keywords " + quote(path) + " > " + quote(out) + " 2>/dev/null");
    std::vector<uint8_t> b = read_all(out);
    std::string s(b.begin(), b.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Corpus files that come from libjpeg-turbo's own test images: never used as test input.
std::vector<std::string> codec_samples(const std::string& corpus) {
    std::vector<std::string> names;
    std::ifstream readme(corpus + "/README.md");
    std::string line;
    while (std::getline(readme, line)) {
        if (line.rfind("| `", 0) != 0 || line.find("libjpeg-turbo/libjpeg-turbo") == std::string::npos) continue;
        size_t end = line.find('`', 3);
        if (end != std::string::npos) names.push_back(line.substr(3, end - 3));
    }
    return names;
}

bool is_codec_sample(const std::vector<std::string>& samples, const std::string& path) {
    std::string base = std::filesystem::path(path).filename().string();
    return std::find(samples.begin(), samples.end(), base) != samples.end();
}

const char* const transform_of_orientation[9] = {
    "", "", "-flip horizontal", "-rotate 180", "-flip vertical", "-transpose", "-rotate 90",
    "-transverse", "-rotate 270"};

}  // namespace

TEST(JpegRoad, LevelsZeroToTwoEqualJpegtran) {
    ScratchDir dir;
    std::string odd = dir.file("odd.jpg");
    jpg_test::make_jpeg(odd, 33, 33, "-sample 2x2 -quality 90");
    const std::string inputs[] = {fixture("hopper_orientation_2.jpg"),
                                  fixture("progressive_444_icc_app13.jpg"), odd};
    for (const std::string& in : inputs) {
        expect_matches(dir, in, "-lossless -strip -jpg-s0", "-copy none");
        expect_matches(dir, in, "-lossless -strip -jpg-s1", "-copy none -optimize");
        expect_matches(dir, in, "-lossless -strip", "-copy none -optimize");
        expect_matches(dir, in, "-lossless -strip -jpg-s2", "-copy none -progressive");
    }
}

TEST(JpegRoad, EveryLevelKeepsThePixelsAndLevelsThreeFourAreSmallest) {
    ScratchDir dir;
    std::string ppm = dir.file("c.ppm"), made = dir.file("made.jpg");
    jpg_test::write_ppm(ppm, 96, 72, colour_picture);
    ASSERT_TRUE(jpg_test::cjpeg("-quality 80", ppm, made));
    const std::string inputs[] = {fixture("hopper_orientation_3.jpg"),
                                  fixture("progressive_444_icc_app13.jpg"), made};
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in);
        std::vector<uint8_t> reference = pixels(dir, read_all(in));
        ASSERT_FALSE(reference.empty());
        size_t sizes[5];
        for (int level = 0; level <= 4; ++level) {
            std::vector<uint8_t> out =
                tavik_output(dir, in, "-lossless -strip -jpg-s" + std::to_string(level));
            EXPECT_EQ(pixels(dir, out), reference) << "level " << level;
            sizes[level] = out.size();
        }
        EXPECT_LE(sizes[3], sizes[1]);
        EXPECT_LE(sizes[3], sizes[2]);
        EXPECT_LE(sizes[4], sizes[1]);
        EXPECT_LE(sizes[4], sizes[2]);
        EXPECT_LE(sizes[4], sizes[3]);
    }
}

TEST(JpegRoad, RotateAppliesEveryOrientationLikeJpegtranPerfect) {
    ScratchDir dir;
    for (int o = 2; o <= 8; ++o) {
        std::string in = fixture("hopper_orientation_" + std::to_string(o) + ".jpg");
        expect_matches(dir, in, "-lossless -strip -rotate",
                       std::string("-copy none -optimize -perfect ") + transform_of_orientation[o]);
        // Under the default strip level the Exif segment (whose orientation no longer holds) is
        // dropped after the rotation.
        std::vector<uint8_t> out = tavik_output(dir, in, "-lossless -rotate");
        std::string path = dir.file("rotated.jpg");
        tavik_test::write_all(path, out);
        EXPECT_EQ(exif_tags(path).substr(0, 2), "-\t") << o;
    }
}

TEST(JpegRoad, RotateThatCannotBePerfectLeavesTheOrientation) {
    // 33 x 33 at 4:2:0: no rotation by 90 degrees is exact, so the picture is transcoded as it
    // stands and the Exif segment keeps its orientation 6.
    ScratchDir dir;
    std::string in = dir.file("odd.jpg");
    jpg_test::make_jpeg(in, 33, 33, "-sample 2x2 -quality 90");
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original -Orientation#=6 " + quote(in)), 0);
    std::vector<uint8_t> before = read_all(in);
    std::vector<uint8_t> out = tavik_output(dir, in, "-lossless -rotate");
    if (out == before) GTEST_SKIP() << "the transcode was not smaller";
    std::string path = dir.file("kept.jpg");
    tavik_test::write_all(path, out);
    EXPECT_EQ(exif_tags(path).substr(0, 2), "6\t");
    EXPECT_EQ(pixels(dir, out), pixels(dir, before));
}

TEST(JpegRoad, GreyConversionLikeJpegtranGrayscale) {
    ScratchDir dir;
    std::string ppm = dir.file("g.ppm"), grey = dir.file("grey.jpg");
    jpg_test::write_ppm(ppm, 64, 48, grey_picture);
    ASSERT_TRUE(jpg_test::cjpeg("-quality 85", ppm, grey));
    ASSERT_EQ(jpg_test::frame_components(read_all(grey)), 3);
    std::vector<uint8_t> grey_pixels = pixels(dir, read_all(grey), "-grayscale -pnm");

    expect_matches(dir, grey, "-lossless -strip", "-copy none -optimize -grayscale");
    expect_matches(dir, grey, "-lossless -strip -jpg-s2", "-copy none -progressive -grayscale");
    for (int level = 0; level <= 4; ++level) {
        std::vector<uint8_t> out = tavik_output(dir, grey, "-lossless -jpg-s" + std::to_string(level));
        ASSERT_NE(out, read_all(grey)) << level;
        EXPECT_EQ(jpg_test::frame_components(out), 1) << level;
        EXPECT_EQ(pixels(dir, out, "-pnm"), grey_pixels) << level;
    }

    // With an Exif orientation: the grey conversion alone keeps the picture as it stands and the
    // orientation tag with it; with "-rotate" the pixels turn and the tag goes.
    std::string oriented = copy_in(dir, grey, "oriented.jpg");
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original -Orientation#=6 " + quote(oriented)), 0);
    std::vector<uint8_t> kept = tavik_output(dir, oriented, "-lossless");
    std::string kept_path = dir.file("kept.jpg");
    tavik_test::write_all(kept_path, kept);
    EXPECT_EQ(exif_tags(kept_path).substr(0, 2), "6\t");
    EXPECT_EQ(pixels(dir, kept, "-pnm"), grey_pixels);
    expect_matches(dir, oriented, "-lossless -strip -rotate",
                   "-copy none -optimize -grayscale -rotate 90 -perfect");
    // At level 4 the grey conversion takes two passes; the second carries the first's segments.
    std::vector<uint8_t> two_pass = tavik_output(dir, oriented, "-lossless -jpg-s4");
    std::string two_pass_path = dir.file("two_pass.jpg");
    tavik_test::write_all(two_pass_path, two_pass);
    EXPECT_EQ(exif_tags(two_pass_path).substr(0, 2), "6\t");
    EXPECT_EQ(jpg_test::frame_components(two_pass), 1);
    EXPECT_LE(two_pass.size(), kept.size());
}

TEST(JpegRoad, MetadataPerStripLevel) {
    ScratchDir dir;
    std::string ppm = dir.file("m.ppm"), base = dir.file("base.jpg"), icc = dir.file("p.icc");
    jpg_test::write_ppm(ppm, 64, 48, colour_picture);
    // No optimised tables: every transcode level writes a smaller file.
    ASSERT_TRUE(jpg_test::cjpeg("-quality 90", ppm, base));
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -b -ICC_Profile " + quote(fixture("progressive_444_icc_app13.jpg")) +
                                    " > " + quote(icc)), 0);
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original -Orientation#=3 -XMP:Title=tavik "
                                    "-Comment=hello -IPTC:Keywords=kw " + quote("-ICC_Profile<=" + icc) +
                                    " " + quote(base)), 0);
    ASSERT_EQ(exif_tags(base), "3\tGIMP built-in sRGB\ttavik\thello\tkw");
    const struct {
        const char* options;
        const char* tags;
    } cases[] = {
        {"-lossless -nostrip", "3\tGIMP built-in sRGB\ttavik\t-\tkw"},
        {"-lossless", "3\tGIMP built-in sRGB\t-\t-\t-"},
        {"-lossless -strip", "-\t-\t-\t-\t-"},
        // "-rotate": the pixels turn, so the Exif segment (orientation 3) is not carried.
        {"-lossless -rotate", "-\tGIMP built-in sRGB\t-\t-\t-"},
        // "-nostrip" turns "-rotate" off: every segment is copied and nothing rotates.
        {"-lossless -nostrip -rotate", "3\tGIMP built-in sRGB\ttavik\t-\tkw"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out = tavik_output(dir, base, c.options);
        ASSERT_NE(out, read_all(base)) << c.options;
        std::string path = dir.file("out.jpg");
        tavik_test::write_all(path, out);
        EXPECT_EQ(exif_tags(path), c.tags) << c.options;
        // No JFIF APP0 of the library's own.
        std::vector<int> markers = jpg_test::segment_markers(out);
        bool kept_all = std::string(c.options).find("-nostrip") != std::string::npos;
        EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE0), kept_all ? 1 : 0) << c.options;
    }
}

TEST(JpegRoad, CmykUnderStripIsLeftWithResultTwo) {
    ScratchDir dir;
    std::string in = dir.file("cmyk.jpg");
    jpg_test::make_cmyk_jpeg(in, 32, 32);
    std::vector<uint8_t> before = read_all(in);
    int status = 0;
    EXPECT_EQ(tavik_output(dir, in, "-strip", &status), before);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(tavik_output(dir, in, "-lossless -strip", &status), before);
    EXPECT_EQ(status, 2);
    // At the default strip level it is transcoded losslessly, keeping its Adobe segment.
    std::vector<uint8_t> out = tavik_output(dir, in, "", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pixels(dir, out), pixels(dir, before));
    std::vector<int> markers = jpg_test::segment_markers(out);
    EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xEE), 1);
}

TEST(JpegRoad, RgbJpegKeepsItsColourTransformUnderStrip) {
    // An RGB-coded JPEG needs its Adobe segment; under "-strip" the library writes its own.
    ScratchDir dir;
    std::string ppm = dir.file("c.ppm"), rgb = dir.file("rgb.jpg");
    jpg_test::write_ppm(ppm, 48, 32, colour_picture);
    ASSERT_TRUE(jpg_test::cjpeg("-rgb -quality 80", ppm, rgb));
    std::vector<uint8_t> out = tavik_output(dir, rgb, "-lossless -strip");
    ASSERT_NE(out, read_all(rgb));
    EXPECT_EQ(pixels(dir, out), pixels(dir, read_all(rgb)));

    // YCbCr data in components numbered 'R', 'G', 'B', read as YCbCr only thanks to its JFIF
    // APP0: without that segment the output must still be read as YCbCr.
    std::string ycc = dir.file("ycc.jpg");
    ASSERT_TRUE(jpg_test::cjpeg("-quality 80", ppm, ycc));
    std::vector<uint8_t> named = read_all(ycc);
    std::vector<uint8_t> ycc_pixels = pixels(dir, named);
    number_components_rgb(named);
    tavik_test::write_all(ycc, named);
    ASSERT_EQ(pixels(dir, named), ycc_pixels);
    for (const char* options : {"-lossless -strip", "-lossless", "-lossless -strip -jpg-s3"}) {
        std::vector<uint8_t> renamed = tavik_output(dir, ycc, options);
        ASSERT_NE(renamed, named) << options;
        EXPECT_EQ(pixels(dir, renamed), ycc_pixels) << options;
    }

    // All grey but RGB-coded, or with subsampled luma: no grey conversion is possible, so the
    // file is transcoded in colour instead of failing.
    std::string gppm = dir.file("g.ppm");
    jpg_test::write_ppm(gppm, 48, 32, grey_picture);
    for (const char* options : {"-rgb -quality 80", "-sample 1x1,2x2,2x2 -quality 80"}) {
        std::string grey = dir.file("grey.jpg");
        ASSERT_TRUE(jpg_test::cjpeg(options, gppm, grey));
        int status = 0;
        std::vector<uint8_t> kept = tavik_output(dir, grey, "-lossless", &status);
        EXPECT_EQ(status, 0) << options;
        EXPECT_EQ(jpg_test::frame_components(kept), 3) << options;
        EXPECT_EQ(pixels(dir, kept), pixels(dir, read_all(grey))) << options;
    }
}

TEST(JpegRoad, YcbcrJpegReadThanksToItsJfifKeepsItsColoursWhenItsApp14IsCarriedAlone) {
    // YCbCr data that a decoder reads as YCbCr only thanks to its JFIF APP0: beside it an Adobe
    // segment that says RGB (0) or YCCK (2), or components numbered 'R', 'G', 'B' and an APP14
    // segment that is no Adobe segment (too short, or another maker's). Where the APP14 is
    // carried without the JFIF APP0, the output must still decode to the same pixels, without a
    // warning.
    struct app14_case {
        std::string payload;
        bool rgb_numbers;
    };
    const app14_case cases[] = {
        {std::string("Adobe\x00\x64\x00\x00\x00\x00\x00", 12), false},
        {std::string("Adobe\x00\x64\x00\x00\x00\x00\x02", 12), false},
        {std::string("Adobe\x00\x64\x00", 8), true},
        {std::string("Ducky\x00\x01\x02\x03\x04\x05\x06", 12), true},
    };
    ScratchDir dir;
    std::string ppm = dir.file("c.ppm"), ycc = dir.file("ycc.jpg");
    jpg_test::write_ppm(ppm, 48, 32, colour_picture);
    ASSERT_TRUE(jpg_test::cjpeg("-quality 80", ppm, ycc));
    const std::vector<uint8_t> plain = read_all(ycc);
    ASSERT_TRUE(plain.size() > 6 && plain[2] == 0xFF && plain[3] == 0xE0);
    const size_t after_jfif = 4 + (size_t(plain[4]) << 8 | plain[5]);
    for (const app14_case& c : cases) {
        std::vector<uint8_t> marked(plain.begin(), plain.begin() + long(after_jfif));
        marked.insert(marked.end(), {0xFF, 0xEE, 0x00, uint8_t(c.payload.size() + 2)});
        marked.insert(marked.end(), c.payload.begin(), c.payload.end());
        marked.insert(marked.end(), plain.begin() + long(after_jfif), plain.end());
        if (c.rgb_numbers) number_components_rgb(marked);
        tavik_test::write_all(ycc, marked);
        const std::vector<uint8_t> expected = pixels(dir, marked);
        ASSERT_EQ(expected, pixels(dir, plain));
        for (const char* options : {"-lossless", "-lossless -jpg-s3", "-lossless -nostrip", "-lossless -strip"}) {
            SCOPED_TRACE(std::string(options) + " | APP14 " + c.payload.substr(0, 5) + " of " +
                         std::to_string(c.payload.size()) + " bytes");
            std::vector<uint8_t> out = tavik_output(dir, ycc, options);
            ASSERT_NE(out, marked);
            EXPECT_EQ(pixels(dir, out), expected);
        }
    }
}

TEST(JpegRoad, PreviewSwitchesNeverTouchTheInput) {
    ScratchDir dir;
    std::string folder = dir.file("preview");
    std::filesystem::create_directory(folder);
    std::string in = fixture("hopper_orientation_4.jpg");
    std::vector<uint8_t> before = read_all(in);
    for (const char* options : {"-preview-check", "-preview-check -lossless -rotate -jpg-s4"}) {
        std::string path = copy_in(dir, in, "p.jpg");
        EXPECT_EQ(tavik_test::run_shell("LOCALAPPDATA=" + quote(folder) + " " + jpg_test::tavik_command() +
                                        " -quiet " + options + " " + quote(path)), 0) << options;
        EXPECT_EQ(read_all(path), before) << options;
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << options;
    }
    // "-preview-original" writes the display copy alone.
    std::string path = copy_in(dir, in, "p.jpg");
    EXPECT_EQ(tavik_test::run_shell("LOCALAPPDATA=" + quote(folder) + " " + jpg_test::tavik_command() +
                                    " -quiet -preview-original " + quote(path)), 0);
    EXPECT_EQ(read_all(path), before);
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(folder)) written.push_back(e.path().filename());
    EXPECT_EQ(written, std::vector<std::string>{"temp-view.png"});
    std::filesystem::remove(folder + "/temp-view.png");
    // "-preview" on the lossless road: the input stays, the result goes to the preview folder.
    EXPECT_EQ(tavik_test::run_shell("LOCALAPPDATA=" + quote(folder) + " " + jpg_test::tavik_command() +
                                    " -quiet -preview -lossless " + quote(path)), 0);
    EXPECT_EQ(read_all(path), before);
    std::vector<uint8_t> result = read_all(folder + "/temp-result-jpg.jpg");
    EXPECT_EQ(result, tavik_output(dir, in, "-lossless"));
}

TEST(JpegRoad, DamagedFilesStayUnchanged) {
    ScratchDir dir;
    std::vector<uint8_t> good = read_all(fixture("hopper_orientation_5.jpg"));
    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged = {
        {"truncated_in_scan", {good.begin(), good.begin() + long(good.size() * 2 / 3)}},
        {"truncated_in_header", {good.begin(), good.begin() + 300}},
    };
    std::vector<uint8_t> flipped = good;
    flipped[good.size() / 2] ^= 0xFF;
    flipped[good.size() / 2 + 1] = 0xFF;
    flipped[good.size() / 2 + 2] = 0xD3;  // a restart marker where none belongs
    damaged.push_back({"corrupt_entropy", flipped});
    // A Huffman code that no table holds, which libjpeg reports only when the data reaches it a
    // piece at a time (as djpeg reads a file); a decoder that sees the whole file at once takes
    // the code for zero without a word.
    const std::string bad_code = fixture("hopper_cmyk_bad_huffman_code.jpg");
    EXPECT_EQ(tavik_test::run_shell("djpeg -outfile /dev/null " + quote(bad_code) + " 2>/dev/null"), 2);
    damaged.push_back({"bad_huffman_code", read_all(bad_code)});
    const size_t made_here = damaged.size();
    std::string corpus = tavik_test::corpus_dir();
    if (!corpus.empty()) {
        const std::vector<std::string> samples = codec_samples(corpus);
        for (const auto& e : std::filesystem::directory_iterator(corpus + "/jpeg/corrupt")) {
            if (is_codec_sample(samples, e.path().string())) continue;
            damaged.push_back({e.path().filename().string(), read_all(e.path().string())});
        }
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
        const auto& [name, bytes] = damaged[i];
        for (const char* options : {"-lossless", "-lossless -rotate -jpg-s4", ""}) {
            std::string path = dir.file("d.jpg");
            std::filesystem::remove(path);
            tavik_test::write_all(path, bytes);
            int status = jpg_test::tavik(std::string("-quiet ") + options, path);
            EXPECT_GE(status, 0) << name << " " << options;  // it exited; no crash
            EXPECT_LE(status, 2) << name << " " << options;
            // The damage made here is in the coded picture: libjpeg errors or warns, and the
            // lossless road fails the file.
            if (i < made_here && std::string(options).find("-lossless") == 0) {
                EXPECT_EQ(status, 1) << name << " " << options;
            }
            std::vector<uint8_t> after = read_all(path);
            if (after == bytes) continue;
            // Some files are damaged only in their metadata (broken ICC chunk lists, a cut Exif
            // IFD, a bad MPF header) while their coded picture is sound; the road may rewrite
            // those, but only into a file with exactly the input's pixels.
            SCOPED_TRACE(name + " " + options);
            EXPECT_LT(after.size(), bytes.size());
            std::vector<uint8_t> decoded = pixels(dir, after, "-pnm");
            ASSERT_FALSE(decoded.empty());
            if (std::string(options).find("-rotate") != std::string::npos) continue;
            bool grey = jpg_test::frame_components(after) == 1;
            EXPECT_EQ(decoded, pixels(dir, bytes, grey ? "-grayscale -pnm" : "-pnm"));
        }
    }
}

// libjpeg's first warning about a file reaches standard error once, however many times the
// road reads the file (the probe, the transcode, the re-encode and its pre-pass each read it).
TEST(JpegRoad, ADamagedFileShowsOneWarningLine) {
    ScratchDir dir;
    const std::vector<uint8_t> good = read_all(fixture("hopper_orientation_5.jpg"));
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() * 2 / 3));
    // Bytes where the SOS marker belongs, which every reading of the header meets.
    std::vector<uint8_t> stray = good;
    for (size_t pos = 2; pos + 4 <= stray.size(); pos += 2 + (size_t(stray[pos + 2]) << 8 | stray[pos + 3])) {
        if (stray[pos + 1] != 0xDA) continue;
        stray.insert(stray.begin() + long(pos), {0x12, 0x34, 0x56});
        break;
    }
    ASSERT_EQ(stray.size(), good.size() + 3);
    const std::string err = dir.file("stderr.txt");
    for (const auto& [name, bytes] : {std::pair{"truncated", truncated}, std::pair{"stray bytes", stray}}) {
        for (const char* options : {"", "-lossless", "-lossless -rotate -jpg-s4", "-q=60 -rotate", "-preview"}) {
            SCOPED_TRACE(std::string(name) + " " + options);
            const std::string path = dir.file("d.jpg");
            tavik_test::write_all(path, bytes);
            const int status = tavik_test::run_shell("LOCALAPPDATA=" + quote(dir.path()) + " " + jpg_test::tavik_command() +
                                                     " -quiet " + options + " " + quote(path) + " 2>" + quote(err));
            EXPECT_GE(status, 0);
            EXPECT_LE(status, 2);
            const std::vector<uint8_t> text = read_all(err);
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << std::string(text.begin(), text.end());
        }
    }
    // A sound file prints nothing.
    tavik_test::write_all(dir.file("d.jpg"), good);
    EXPECT_EQ(tavik_test::run_shell(jpg_test::tavik_command() + " -quiet " + quote(dir.file("d.jpg")) + " 2>" + quote(err)), 0);
    EXPECT_TRUE(read_all(err).empty());
}

// A progressive file whose scans never send some bits of its coefficients decodes without a
// warning, but libjpeg smooths the blocks whose bits it lacks: the same coefficients written as a
// complete file (as jpegtran writes them) show other pixels. The lossless road leaves such a file
// alone and fails it, as it does a file libjpeg warns about. The fixtures are corpus files with
// one scan dropped (tests/core/jpg/drop_scan.py); before this rule both were rewritten.
TEST(JpegRoad, IncompleteProgressiveFilesAreLeftAlone) {
    ScratchDir dir;
    struct Case {
        const char* fixture;
        const char* options;
    };
    const Case cases[] = {
        {"progressive_chroma_band_never_sent.jpg", "-lossless"},
        {"progressive_chroma_band_never_sent.jpg", "-lossless -jpg-s4"},
        {"progressive_photo_refinement_never_sent.jpg", "-lossless -jpg-s4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.options);
        const std::string in = fixture(c.fixture);
        const std::vector<uint8_t> before = read_all(in);
        ASSERT_TRUE(jpg_test::is_progressive(before));
        EXPECT_EQ(tavik_test::run_shell("djpeg -outfile /dev/null " + quote(in) + " 2>/dev/null"), 0);
        const std::vector<uint8_t> complete = jpegtran_output(dir, in, "-copy none -optimize");
        ASSERT_FALSE(complete.empty());
        EXPECT_NE(pixels(dir, complete), pixels(dir, before));

        int status = -1;
        EXPECT_EQ(tavik_output(dir, in, c.options, &status), before);
        EXPECT_EQ(status, 1);
    }
}

TEST(JpegRoad, CorpusJpegsOptimiseLosslessly) {
    std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    ScratchDir dir;
    std::vector<std::string> files;
    for (const tavik_test::CorpusEntry& e : tavik_test::corpus_index()) {
        if (e.format != "jpeg" || e.malformed) continue;
        // The sanitizer build sweeps the small files only.
        if (tavik_test::sanitized_build() && e.bytes > 150000) continue;
        files.push_back(e.path);
    }
    const std::vector<std::string> samples = codec_samples(corpus);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::string& f) { return is_codec_sample(samples, f); }),
                files.end());
    EXPECT_FALSE(samples.empty());
    ASSERT_FALSE(files.empty());
    const char* const levels[] = {"-jpg-s1", "-jpg-s4 -rotate"};
    for (const char* level : levels) {
        std::string folder = dir.file(std::string("sweep") + (level[6] == '1' ? "1" : "4"));
        std::filesystem::create_directory(folder);
        std::vector<std::string> copies;
        for (size_t i = 0; i < files.size(); ++i) {
            copies.push_back(folder + "/" + std::to_string(i) + ".jpg");
            tavik_test::copy_file(corpus + "/" + files[i], copies.back());
            std::filesystem::permissions(copies.back(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
        }
        int status = tavik_test::run_shell(jpg_test::tavik_command() + " -quiet -lossless " + level +
                                           " " + quote(folder) + " 2>/dev/null");
        EXPECT_GE(status, 0);
        EXPECT_LE(status, 3);  // results 1 (unsupported coding processes) and 2 at most
        bool rotating = std::string(level).find("-rotate") != std::string::npos;
        for (size_t i = 0; i < files.size(); ++i) {
            std::vector<uint8_t> before = read_all(corpus + "/" + files[i]);
            std::vector<uint8_t> after = read_all(copies[i]);
            if (after == before) continue;
            EXPECT_LT(after.size(), before.size()) << files[i];
            if (rotating) continue;  // a rotated picture decodes to other pixels
            // A colour file whose pixels are all grey becomes a one-component file.
            bool grey = jpg_test::frame_components(after) == 1;
            EXPECT_EQ(pixels(dir, after, "-pnm"), pixels(dir, before, grey ? "-grayscale -pnm" : "-pnm"))
                << files[i] << " " << level;
        }
    }
}
