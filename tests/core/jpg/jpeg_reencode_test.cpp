// The re-encode road through the tavik binary on scratch copies: outputs checked with djpeg
// (strict, so a warning fails), PSNR against the source decode, metadata per strip level with
// exiftool, "-rotate" against jpegtran's trimmed rotation, grey and two-component sources, data
// after the picture with exiftool's MP reader, and the display copies through Pillow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <lcms2.h>

#include "jpg/jpeg_reencode.h"
#include "jpg_test_support.h"

using jpg_test::quote;
using tavik_test::read_all;
using tavik_test::ScratchDir;

namespace {

// Interleaved 8-bit RGB rows with their size. Width 0 and an empty rgb mark a decode that failed.
struct rgb_picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// The picture as djpeg decodes it to RGB, failing on any warning; empty when djpeg refuses.
rgb_picture decode_rgb(const std::string& jpeg) {
    rgb_picture p;
    // -strict makes djpeg treat warnings as errors, so a damaged output yields no picture here.
    std::vector<uint8_t> ppm = jpg_test::djpeg("-strict -rgb -pnm", jpeg);
    // Only the first 32 bytes are parsed as the PPM header, which is enough for the magic, two
    // sizes and maxval.
    std::string head(ppm.begin(), ppm.begin() + long(std::min<size_t>(ppm.size(), 32)));
    std::istringstream in(head);
    std::string magic;
    int maxval = 0;
    in >> magic >> p.width >> p.height >> maxval;
    if (magic != "P6" || maxval != 255) return {};
    // tellg stands on the single whitespace byte after maxval, and +1 skips it to reach the first
    // sample.
    size_t start = size_t(in.tellg()) + 1, n = size_t(p.width) * p.height * 3;
    // Too few sample bytes give an empty picture instead of a read past the data.
    if (ppm.size() < start + n) return {};
    p.rgb.assign(ppm.begin() + long(start), ppm.begin() + long(start + n));
    return p;
}

double psnr(const rgb_picture& a, const rgb_picture& b) {
    // Mismatched sizes or an empty picture score 0, which is below every threshold the tests use.
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) {
        double d = double(a.rgb[i]) - double(b.rgb[i]);
        sum += d * d;
    }
    // Identical pictures score 99, which the tests treat as proof of unchanged pixels.
    if (sum == 0) return 99;
    // PSNR over every channel byte. For example, a mean squared error of 1 gives 10 log10(65025),
    // about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 * double(a.rgb.size()) / sum);
}

std::string copy_in(const ScratchDir& dir, const std::string& from, const std::string& name) {
    std::string to = dir.file(name);
    EXPECT_TRUE(tavik_test::copy_file(from, to));
    // The copy gets owner read and write permission whatever the source's mode, so tavik can
    // rewrite it in place.
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return to;
}

// Runs tavik on a fresh copy of `input` and returns the copy's path.
std::string run_on_copy(const ScratchDir& dir, const std::string& input, const std::string& options,
                        const std::string& name = "run.jpg", int* status = nullptr) {
    // tavik rewrites the copy in place, so the returned path holds the result. The exit status is
    // stored only when a pointer is given.
    std::string path = copy_in(dir, input, name);
    int rc = jpg_test::tavik("-quiet " + options, path);
    if (status != nullptr) *status = rc;
    return path;
}

std::string shell_output(const std::string& command) {
    // Output goes to a file named by the process id, and stderr is dropped. Trailing line breaks
    // are cut, so a command that prints nothing compares as an empty string.
    std::string out = std::filesystem::temp_directory_path() / ("tavik-out-" + std::to_string(::getpid()));
    tavik_test::run_shell(command + " > " + quote(out) + " 2>/dev/null");
    std::vector<uint8_t> b = read_all(out);
    std::remove(out.c_str());
    std::string s(b.begin(), b.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

uint32_t photo_like(int x, int y) {
    // Smooth gradients with a little texture: estimated quality of a cjpeg file at 95 is 95.
    int r = 120 + int(80 * std::sin(x * 0.05)) + (x * y) % 7;
    int g = 100 + int(60 * std::cos(y * 0.07)) + (x + 3 * y) % 5;
    // Blue rises by one for every four steps of x + y and wraps at 100. The clamps below keep each
    // channel within a byte.
    int b = 90 + (x + y) / 4 % 100;
    return uint32_t(std::clamp(r, 0, 255)) << 16 | uint32_t(std::clamp(g, 0, 255)) << 8 |
           uint32_t(std::clamp(b, 0, 255));
}

std::string make_photo(const ScratchDir& dir, const std::string& name, int w, int h, const std::string& options) {
    std::string ppm = dir.file(name + ".ppm"), jpeg = dir.file(name);
    jpg_test::write_ppm(ppm, w, h, photo_like);
    EXPECT_TRUE(jpg_test::cjpeg(options, ppm, jpeg));
    return jpeg;
}

// Lists the corpus JPEGs to sweep: well formed, within max_bytes, and not among the codec samples
// the README credits to libjpeg-turbo.
std::vector<std::string> corpus_jpegs(const std::string& corpus, size_t max_bytes) {
    std::vector<std::string> names;
    {
        std::ifstream readme(corpus + "/README.md");
        std::string line;
        while (std::getline(readme, line)) {
            // README table rows start with a backticked file name. Only rows naming
            // libjpeg-turbo/libjpeg-turbo are collected, with the name taken from offset 3 up to
            // the closing backtick.
            if (line.rfind("| `", 0) != 0 || line.find("libjpeg-turbo/libjpeg-turbo") == std::string::npos) continue;
            names.push_back(line.substr(3, line.find('`', 3) - 3));
        }
    }
    std::vector<std::string> files;
    for (const tavik_test::CorpusEntry& e : tavik_test::corpus_index()) {
        if (e.format != "jpeg" || e.malformed || e.bytes > max_bytes) continue;
        std::string base = std::filesystem::path(e.path).filename().string();
        // Matching is by file name alone, so a same-named file in any corpus folder is also left
        // out.
        if (std::find(names.begin(), names.end(), base) != names.end()) continue;  // codec samples
        files.push_back(e.path);
    }
    return files;
}

}  // namespace

TEST(JpegReencode, DefaultRunOverCorpusCopies) {
    std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    ScratchDir dir;
    std::vector<std::string> files = corpus_jpegs(corpus, tavik_test::sanitized_build() ? 150000 : 2000000);
    ASSERT_FALSE(files.empty());
    std::string folder = dir.file("sweep");
    std::filesystem::create_directory(folder);
    // Copies are numbered by position so that each output can be paired with its source after the
    // single run over the whole folder.
    for (size_t i = 0; i < files.size(); ++i) {
        copy_in(dir, corpus + "/" + files[i], "sweep/" + std::to_string(i) + ".jpg");
    }
    int status = tavik_test::run_shell(jpg_test::tavik_command() + " -quiet " + quote(folder) + " 2>/dev/null");
    EXPECT_GE(status, 0);
    EXPECT_LE(status, 3);  // result 1 for the coding processes libjpeg cannot read, 2 at most
    int reencoded = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string before_path = corpus + "/" + files[i], after_path = folder + "/" + std::to_string(i) + ".jpg";
        std::vector<uint8_t> before = read_all(before_path), after = read_all(after_path);
        // A byte-identical file was left alone by tavik and is skipped. Every changed file must be
        // smaller, decode strictly and keep at least 30 dB.
        if (after == before) continue;
        SCOPED_TRACE(files[i]);
        EXPECT_LT(after.size(), before.size());
        EXPECT_FALSE(jpg_test::djpeg("-strict", after_path).empty()) << "djpeg -strict refuses the output";
        rgb_picture out = decode_rgb(after_path), in = decode_rgb(before_path);
        // Pictures that djpeg refuses or that differ in size skip the PSNR check, since psnr would
        // score them 0.
        if (in.rgb.empty() || out.rgb.empty() || in.width != out.width || in.height != out.height) continue;
        double db = psnr(in, out);
        // Only outputs whose pixels changed are counted, so the sweep fails if every changed file
        // came out pixel-identical.
        if (db < 99) ++reencoded;
        std::printf("  %-48s %8zu -> %8zu  PSNR %.2f dB\n", files[i].c_str(), before.size(), after.size(), db);
        EXPECT_GE(db, 30.0);
    }
    EXPECT_GT(reencoded, 0);
}

TEST(JpegReencode, MetadataPerStripLevel) {
    ScratchDir dir;
    // The -rgb source carries an Adobe segment with transform 0, which the check below expects
    // before any run.
    const std::string base = make_photo(dir, "base.jpg", 96, 64, "-quality 95 -rgb");
    const std::string icc = dir.file("p.icc");
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -b -ICC_Profile " +
                                    quote(jpg_test::fixture("progressive_444_icc_app13.jpg")) + " > " + quote(icc)), 0);
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original -Orientation#=6 -XMP:Title=tavik " +
                                    quote("-ICC_Profile<=" + icc) + " " + quote(base)), 0);
    // -T prints the tags tab-separated with - for a missing tag, and # asks for numeric values.
    const std::string tags = "-T -Orientation# -ProfileDescription -XMP:Title -Adobe:ColorTransform#";
    ASSERT_EQ(shell_output("exiftool " + tags + " " + quote(base)), "6\tGIMP built-in sRGB\ttavik\t0");
    const struct {
        const char* options;
        const char* tags;
    } cases[] = {
        // The Adobe segment of the RGB source now says YCbCr (1).
        {"-nostrip", "6\tGIMP built-in sRGB\ttavik\t1"},
        {"", "6\tGIMP built-in sRGB\t-\t1"},
        {"-strip", "-\t-\t-\t-"},
    };
    // The default run keeps orientation and profile but drops XMP, and -strip drops all four.
    // Every output must also shrink, decode strictly and stay above 35 dB.
    for (const auto& c : cases) {
        std::string out = run_on_copy(dir, base, c.options);
        ASSERT_LT(read_all(out).size(), read_all(base).size()) << c.options;
        EXPECT_FALSE(decode_rgb(out).rgb.empty()) << c.options;
        EXPECT_EQ(shell_output("exiftool " + tags + " " + quote(out)), c.tags) << c.options;
        EXPECT_GT(psnr(decode_rgb(out), decode_rgb(base)), 35.0) << c.options;
    }

    // An XMP packet large enough to need an extension: under "-nostrip" it would not fit the
    // re-encode's one segment, so the file is transcoded losslessly with every segment.
    const std::string big = dir.file("big.jpg");
    ASSERT_TRUE(tavik_test::copy_file(base, big));
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original " +
                                    quote("-XMP-dc:Description=" + std::string(70000, 'd')) + " " + quote(big)), 0);
    // A non-empty HasExtendedXMP shows the 70000-byte description was split into an extension.
    const std::string has_extension = shell_output("exiftool -XMP:HasExtendedXMP " + quote(big));
    ASSERT_FALSE(has_extension.empty());
    std::string kept = run_on_copy(dir, big, "-nostrip");
    // Identical pixels show the lossless road was taken. The description's printed length is
    // compared rather than its text.
    EXPECT_EQ(decode_rgb(kept).rgb, decode_rgb(big).rgb);
    EXPECT_EQ(shell_output("exiftool -XMP-dc:Description " + quote(kept)).size(),
              shell_output("exiftool -XMP-dc:Description " + quote(big)).size());
    std::string dropped = run_on_copy(dir, big, "");
    // Without -nostrip the XMP is dropped, so the re-encode runs and the pixels change.
    EXPECT_LT(psnr(decode_rgb(dropped), decode_rgb(big)), 99.0);
    EXPECT_EQ(shell_output("exiftool -XMP-dc:Description " + quote(dropped)), "");
}

TEST(JpegReencode, RotateMatchesTheTrimmedRotationOfTheSource) {
    ScratchDir dir;
    // 70 x 50 at 4:2:0 with orientation 6: the rotation drops the partial iMCU row.
    const std::string in = make_photo(dir, "o6.jpg", 70, 50, "-quality 95 -sample 2x2");
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original -Orientation#=6 " + quote(in)), 0);
    const std::string reference = dir.file("reference.jpg");
    // jpegtran's -trim gives a reference frame trimmed the same way, to compare pixels against.
    ASSERT_EQ(jpg_test::jpegtran("-rotate 90 -trim -copy none", in, reference), 0);
    std::string out = run_on_copy(dir, in, "-rotate");
    rgb_picture ours = decode_rgb(out), theirs = decode_rgb(reference);
    // The 50 rows become the width and are trimmed to 48, three full 16-pixel iMCUs at 4:2:0. The
    // 70 columns become the height in full.
    ASSERT_EQ(ours.width, 48);
    ASSERT_EQ(ours.height, 70);
    // The floor of a quality-90 re-encode of this smooth picture, with margin.
    EXPECT_GT(psnr(ours, theirs), 36.0);
    // The pixels stand upright now: no orientation is carried.
    EXPECT_EQ(shell_output("exiftool -Orientation " + quote(out)), "");

    // The rotated copy stays in memory: no folder for temporary files is needed.
    std::string alone = copy_in(dir, in, "alone.jpg");
    // Clearing these variables leaves no folder for temporary files, yet the result must still
    // match the run above byte for byte.
    EXPECT_EQ(tavik_test::run_shell("LOCALAPPDATA= XDG_CACHE_HOME= HOME=/nonexistent " + jpg_test::tavik_command() +
                                    " -quiet -rotate " + quote(alone)), 0);
    EXPECT_EQ(read_all(alone), read_all(out));
}

TEST(JpegReencode, GreyAndTwoComponentSources) {
    ScratchDir dir;
    // A grey file with 2 x 2 sampling stays one component.
    const std::string ppm = dir.file("g.ppm"), grey = dir.file("grey.jpg");
    // The grey level is photo_like's green byte, repeated into three equal channels.
    jpg_test::write_ppm(ppm, 64, 48, [](int x, int y) { return uint32_t(photo_like(x, y) >> 8 & 0xFF) * 0x010101u; });
    ASSERT_TRUE(jpg_test::cjpeg("-grayscale -sample 2x2 -quality 98", ppm, grey));
    std::string out = run_on_copy(dir, grey, "");
    ASSERT_NE(read_all(out), read_all(grey));
    // 2 x 2 factors on a lone component must not turn the output into three components.
    EXPECT_EQ(jpg_test::frame_components(read_all(out)), 1);
    EXPECT_GT(psnr(decode_rgb(out), decode_rgb(grey)), 35.0);

    // Two components cannot be re-encoded from RGB: the file takes the lossless road.
    const std::string two = dir.file("two.jpg");
    jpg_test::make_jpeg_components(two, 40, 24, 2);
    int status = -1;
    std::string kept = run_on_copy(dir, two, "", "two_run.jpg", &status);
    EXPECT_EQ(status, 0);
    std::string reference = dir.file("two_ref.jpg");
    ASSERT_EQ(jpg_test::jpegtran("-optimize -copy none", two, reference), 0);
    // When tavik changed the file, everything from the first DQT onward must equal jpegtran's
    // optimized copy without metadata. Bytes before the tables are not compared.
    if (read_all(kept) != read_all(two)) {
        EXPECT_EQ(jpg_test::from_first_dqt(read_all(kept)), jpg_test::from_first_dqt(read_all(reference)));
    }
}

TEST(JpegReencode, DataAfterThePictureKeepsItsIndex) {
    std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    ScratchDir dir;
    const std::string mpo = corpus + "/jpeg/metadata/sugarshack.mpo.jpg";
    // The second picture inside the MPO is fingerprinted with md5sum, so each output can be
    // checked for carrying it unchanged.
    const std::string second = shell_output("exiftool -b -MPImage2 " + quote(mpo) + " | md5sum");
    const size_t input_size = read_all(mpo).size();
    const rgb_picture first = decode_rgb(mpo);
    const struct {
        const char* options;
        bool second_kept;
        bool lossless;
    } cases[] = {
        {"-q=70", true, false},
        {"-q=70 -nostrip", true, false},
        {"-q=70 -strip", false, false},
        {"-q=70 -jpg-s3", true, false},  // the re-encode transcoded once more
        {"-lossless", true, true},
        {"-lossless -nostrip -jpg-s4", true, true},
        {"-lossless -strip", false, true},
    };
    // Every mode must shrink the file. Lossless cases must decode to exactly the source's first
    // picture, and -strip must drop the second picture.
    for (const auto& c : cases) {
        std::string out = run_on_copy(dir, mpo, c.options);
        std::vector<uint8_t> bytes = read_all(out);
        ASSERT_LT(bytes.size(), input_size) << c.options;
        EXPECT_FALSE(decode_rgb(out).rgb.empty()) << c.options;
        if (c.lossless) {
            EXPECT_EQ(decode_rgb(out).rgb, first.rgb) << c.options;
        }
        if (c.second_kept) {
            EXPECT_EQ(shell_output("exiftool -b -MPImage2 " + quote(out) + " | md5sum"), second) << c.options;
        } else {
            EXPECT_EQ(shell_output("exiftool -MPImage2 " + quote(out)), "") << c.options;
        }
    }
}

namespace {

// RGBA samples of a PNG as Pillow reads it.
std::vector<uint8_t> png_rgba(const ScratchDir& dir, const std::string& png, int* width, int* height) {
    std::string raw = dir.file("view.rgba");
    // Pillow prints the PNG's own mode before converting, so the check below requires the view to
    // be stored with alpha. The samples themselves are written after conversion to RGBA.
    std::string size = shell_output("/usr/bin/python3 -c " +
                                    quote("import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                          "open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes()); "
                                          "print(im.mode, im.size[0], im.size[1])") +
                                    " " + quote(png) + " " + quote(raw));
    std::istringstream in(size);
    std::string mode;
    in >> mode >> *width >> *height;
    EXPECT_EQ(mode, "RGBA");
    return read_all(raw);
}

void expect_view_of(const ScratchDir& dir, const std::string& view, const std::string& jpeg) {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba = png_rgba(dir, view, &w, &h);
    rgb_picture expected = decode_rgb(jpeg);
    ASSERT_EQ(w, expected.width);
    ASSERT_EQ(h, expected.height);
    // Every pixel must be fully opaque and match djpeg's decode of jpeg exactly, with no
    // tolerance.
    ASSERT_EQ(rgba.size(), size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        ASSERT_EQ(rgba[4 * i + 3], 255) << i;
        ASSERT_EQ(0, std::memcmp(&rgba[4 * i], &expected.rgb[3 * i], 3)) << i;
    }
}

}  // namespace

TEST(JpegReencode, PreviewFilesDescribeOneResult) {
    ScratchDir dir;
    const std::string folder = dir.file("preview");
    std::filesystem::create_directory(folder);
    // LOCALAPPDATA points tavik at the scratch folder, where the test then reads
    // temp-result-jpg.jpg and temp-view.png.
    const std::string env = "LOCALAPPDATA=" + quote(folder) + " ";
    const std::string photo = make_photo(dir, "photo.jpg", 80, 60, "-quality 95");
    const std::string ppm = dir.file("g.ppm"), grey = dir.file("grey.jpg");
    jpg_test::write_ppm(ppm, 50, 30, [](int x, int y) { return uint32_t((x * 5 + y) & 0xFF) * 0x010101u; });
    ASSERT_TRUE(jpg_test::cjpeg("-grayscale -quality 95", ppm, grey));
    for (const std::string& input : {photo, grey}) {
        SCOPED_TRACE(input);
        const std::vector<uint8_t> before = read_all(input);
        // "-preview": the input stays; the result is what a plain run writes, its view beside it.
        std::string path = copy_in(dir, input, "p.jpg");
        ASSERT_EQ(tavik_test::run_shell(env + jpg_test::tavik_command() + " -quiet -preview " + quote(path)), 0);
        EXPECT_EQ(read_all(path), before);
        const std::string result = folder + "/temp-result-jpg.jpg";
        // The preview result must equal, byte for byte, what a plain run on a separate copy
        // writes.
        EXPECT_EQ(read_all(result), read_all(run_on_copy(dir, input, "")));
        expect_view_of(dir, folder + "/temp-view.png", result);
        // "-preview-original": the view of the input itself.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        ASSERT_EQ(tavik_test::run_shell(env + jpg_test::tavik_command() + " -quiet -preview-original " + quote(path)), 0);
        EXPECT_EQ(read_all(path), before);
        // -preview-original writes no result file, only the view of the untouched input.
        EXPECT_FALSE(std::filesystem::exists(result));
        expect_view_of(dir, folder + "/temp-view.png", path);
    }
    // A file on the lossless road gets its display copy too, so the pair never mixes two files
    // (the folder still holds the grey file's view here).
    {
        // The copy reuses the name p.jpg, so it replaces the earlier copy's content.
        const std::string path = copy_in(dir, photo, "p.jpg");
        ASSERT_EQ(tavik_test::run_shell(env + jpg_test::tavik_command() + " -quiet -preview -lossless " + quote(path)), 0);
        EXPECT_EQ(read_all(path), read_all(photo));
        const std::string result = folder + "/temp-result-jpg.jpg";
        const std::vector<uint8_t> transcoded = read_all(run_on_copy(dir, photo, "-lossless"));
        ASSERT_NE(transcoded, read_all(photo));
        EXPECT_EQ(read_all(result), transcoded);
        expect_view_of(dir, folder + "/temp-view.png", result);
    }
    // No folder for the preview files: the file fails and nothing changes.
    std::string path = copy_in(dir, photo, "p.jpg");
    // Without a folder the run exits with 1 and leaves the input as it was.
    EXPECT_EQ(tavik_test::run_shell("LOCALAPPDATA= XDG_CACHE_HOME= HOME=/nonexistent " + jpg_test::tavik_command() +
                                    " -quiet -preview " + quote(path)), 1);
    EXPECT_EQ(read_all(path), read_all(photo));
}

TEST(JpegReencode, GreyPixelsWithAProfileStayInColour) {
    ScratchDir dir;
    const std::string ppm = dir.file("g.ppm"), in = dir.file("grey_icc.jpg"), icc = dir.file("p.icc");
    // Grey pixels stored in an ordinary three-component file, then tagged with the RGB profile
    // taken from a fixture.
    jpg_test::write_ppm(ppm, 64, 48, [](int x, int y) { return uint32_t((x * 3 + y * 2) & 0xFF) * 0x010101u; });
    ASSERT_TRUE(jpg_test::cjpeg("-quality 85", ppm, in));
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -b -ICC_Profile " +
                                    quote(jpg_test::fixture("progressive_444_icc_app13.jpg")) + " > " + quote(icc)), 0);
    ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original " + quote("-ICC_Profile<=" + icc) + " " +
                                    quote(in)), 0);
    // In every lossless and lossy mode the output must change, yet keep three components and the
    // profile's description.
    for (const char* options : {"-lossless", "-lossless -nostrip", "-lossless -jpg-s4", "-q=80", "-q=80 -nostrip"}) {
        std::string out = run_on_copy(dir, in, options);
        ASSERT_NE(read_all(out), read_all(in)) << options;
        EXPECT_EQ(jpg_test::frame_components(read_all(out)), 3) << options;
        EXPECT_EQ(shell_output("exiftool -ProfileDescription " + quote(out)).find("GIMP built-in sRGB") !=
                      std::string::npos, true) << options;
    }
}

namespace {

// An ICC profile made by Little CMS: a grey one (gamma 1.8) or sRGB.
std::vector<uint8_t> lcms_profile(bool grey) {
    cmsHPROFILE profile;
    if (grey) {
        cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
        profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
        cmsFreeToneCurve(curve);
    } else {
        profile = cmsCreate_sRGBProfile();
    }
    cmsUInt32Number size = 0;
    std::vector<uint8_t> icc;
    // The first call, with a null buffer, only reports the size. The second fills the vector,
    // which is cleared if that call fails, so an empty result means failure.
    if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size)) {
        icc.resize(size);
        if (!cmsSaveProfileToMem(profile, icc.data(), &size)) icc.clear();
    }
    if (profile != nullptr) cmsCloseProfile(profile);
    return icc;
}

}  // namespace

TEST(JpegReencode, GreySourcesKeepAGreyProfile) {
    ScratchDir dir;
    const std::string ppm = dir.file("g.ppm"), in = dir.file("grey.jpg");
    jpg_test::write_ppm(ppm, 96, 64, [](int x, int y) { return uint32_t((x * 2 + y * 3 + (x * y) % 11) & 0xFF) * 0x010101u; });
    ASSERT_TRUE(jpg_test::cjpeg("-grayscale -quality 95", ppm, in));
    const struct {
        bool grey_profile;
        const char* options;
        bool kept;
    } cases[] = {
        {true, "", true},
        {true, "-nostrip", true},
        {true, "-srgb", true},  // nothing to convert: the profile describes the grey tones
        {true, "-jpg-s2", true},
        {true, "-lossless", true},
        {true, "-lossless -nostrip", true},
        {true, "-strip", false},
        {false, "", false},  // an RGB profile cannot describe one grey component
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.grey_profile ? "grey" : "RGB") + " profile, options \"" + c.options + "\"");
        // A fresh profile is built and written for each case, and the tagged copy restarts from
        // the untagged source.
        const std::vector<uint8_t> profile = lcms_profile(c.grey_profile);
        ASSERT_FALSE(profile.empty());
        const std::string icc = dir.file("p.icc"), tagged = dir.file("tagged.jpg");
        tavik_test::write_all(icc, profile);
        ASSERT_TRUE(tavik_test::copy_file(in, tagged));
        ASSERT_EQ(tavik_test::run_shell("exiftool -q -overwrite_original " + quote("-ICC_Profile<=" + icc) + " " +
                                        quote(tagged)), 0);
        int status = -1;
        const std::string out = run_on_copy(dir, tagged, c.options, "run.jpg", &status);
        EXPECT_EQ(status, 0);
        const std::vector<uint8_t> bytes = read_all(out);
        ASSERT_LT(bytes.size(), read_all(tagged).size());
        EXPECT_EQ(jpg_test::frame_components(bytes), 1);
        EXPECT_FALSE(decode_rgb(out).rgb.empty());  // djpeg reads it without a warning
        const std::string carried = dir.file("carried.icc");
        // The previous extraction is removed first, so an output without a profile reads as empty
        // rather than as the last case's file.
        std::remove(carried.c_str());
        tavik_test::run_shell("exiftool -q -b -ICC_Profile " + quote(out) + " > " + quote(carried));
        if (c.kept) {
            EXPECT_EQ(read_all(carried), profile);
        } else {
            EXPECT_TRUE(read_all(carried).empty());
        }
    }
}

namespace {

// `jpeg` decoded by djpeg at 1/`scale` and resampled by Pillow's Lanczos filter to width x
// height: an independent picture of what "-resize=" should give.
rgb_picture pillow_resized(const ScratchDir& dir, const std::string& jpeg, int scale, int width, int height) {
    const std::string small = dir.file("small.ppm"), raw = dir.file("small.rgb");
    // djpeg's own 1/scale decode does the first shrink, in the same way as tavik's DCT scaling.
    std::vector<uint8_t> ppm = jpg_test::djpeg("-rgb -pnm -scale 1/" + std::to_string(scale), jpeg);
    std::ofstream(small, std::ios::binary).write(reinterpret_cast<const char*>(ppm.data()), long(ppm.size()));
    tavik_test::run_shell("/usr/bin/python3 -c " +
                          quote("import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                "open(sys.argv[2], 'wb').write(im.resize((int(sys.argv[3]), int(sys.argv[4])), "
                                "Image.LANCZOS).tobytes())") +
                          " " + quote(small) + " " + quote(raw) + " " + std::to_string(width) + " " +
                          std::to_string(height));
    // Width and height come from the arguments rather than from Pillow's output.
    rgb_picture p;
    p.width = width;
    p.height = height;
    p.rgb = read_all(raw);
    return p;
}

}  // namespace

TEST(JpegReencode, ResizeGivesTheAskedSizeOnTheLongerSide) {
    ScratchDir dir;
    const struct {
        int width, height, target;
        int dct_scale;            // the decoder's share of the shrink
        int out_width, out_height;
    } cases[] = {
        {400, 300, 80, 4, 80, 60},     // 1/4 by the DCT (100 x 75), then the resampler
        {300, 400, 90, 4, 68, 90},     // portrait; 67.5 rounds away from zero
        {400, 300, 250, 1, 250, 188},  // the DCT cannot help: the resampler does it all
        {400, 300, 500, 1, 400, 300},  // not below the longer side: no resize
        // 1/8 gives 200 x 1 by the library's own rounding up (the floor would give a height
        // of 0); the resampler would not shrink the height below 1, so the size stays.
        {1600, 5, 100, 8, 200, 1},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.target);
        SCOPED_TRACE(name);
        const std::string in = make_photo(dir, name + ".jpg", c.width, c.height, "-quality 95");
        int status = -1;
        // -resize= sets the size of the longer side, and the output must still be smaller in
        // bytes.
        std::string out = run_on_copy(dir, in, "-resize=" + std::to_string(c.target), "run.jpg", &status);
        EXPECT_EQ(status, 0);
        ASSERT_LT(read_all(out).size(), read_all(in).size());
        rgb_picture ours = decode_rgb(out);
        ASSERT_EQ(ours.width, c.out_width);
        ASSERT_EQ(ours.height, c.out_height);
        if (c.out_height > 1) {
            EXPECT_GT(psnr(ours, pillow_resized(dir, in, c.dct_scale, c.out_width, c.out_height)), 30.0);
        }
    }

    // The display copies shrink the same way: 240 x 160 at 1/2 by the DCT, then to 60 x 40.
    const std::string folder = dir.file("preview");
    std::filesystem::create_directory(folder);
    const std::string env = "LOCALAPPDATA=" + quote(folder) + " ";
    const std::string in = make_photo(dir, "view.jpg", 240, 160, "-quality 95");
    for (const char* preview : {"-preview-original", "-preview"}) {
        SCOPED_TRACE(preview);
        std::string path = copy_in(dir, in, "p.jpg");
        ASSERT_EQ(tavik_test::run_shell(env + jpg_test::tavik_command() + " -quiet -resize=60 " + preview + " " +
                                        quote(path)), 0);
        EXPECT_EQ(read_all(path), read_all(in));
        int w = 0, h = 0;
        std::vector<uint8_t> rgba = png_rgba(dir, folder + "/temp-view.png", &w, &h);
        EXPECT_EQ(w, 60);
        EXPECT_EQ(h, 40);
        rgb_picture view{w, h, {}};
        // Copies the first three bytes of each RGBA pixel, dropping alpha, so psnr can compare
        // against Pillow's RGB.
        for (size_t i = 0; i + 3 < rgba.size(); i += 4) view.rgb.insert(view.rgb.end(), &rgba[i], &rgba[i + 3]);
        EXPECT_GT(psnr(view, pillow_resized(dir, in, 2, 60, 40)), 30.0);
        // Only -preview writes a result file for the view to be matched against.
        if (std::string(preview) == "-preview") {
            expect_view_of(dir, folder + "/temp-view.png", folder + "/temp-result-jpg.jpg");
        }
    }
}

// The sampling chooser returns its decision, the quality drop included; the road applies it.
TEST(JpegReencode, SamplingChoiceByEdgesAndFlatAreas) {
    // With no edges, a flat share of 69 gives mode 1 and 70 gives mode 3. The quality drop is
    // expected only under automatic quality: for the busy picture with 10 edges (not 29), or for
    // grey pixels.
    const struct {
        const char* name;
        uint64_t edges, flat;
        uint8_t auto_quality, all_grey, subsampled;
        bool one_component;
        int yuv_mode;
        bool lower_quality;
    } cases[] = {
        {"no edges, few flat areas", 0, 69, 1, 0, 0, false, 1, false},
        {"no edges, flat", 1, 70, 1, 0, 0, false, 3, false},
        {"some edges, busy, automatic quality", 10, 50, 1, 0, 0, false, 3, true},
        {"some edges, busy, quality given", 10, 50, 0, 0, 0, false, 3, false},
        {"some edges, flat", 28, 69, 1, 0, 0, false, 3, false},
        {"many edges, busy", 29, 50, 1, 0, 0, false, 3, false},
        {"grey pixels", 10, 50, 1, 1, 0, false, 4, true},
        {"subsampled source", 10, 80, 1, 0, 1, false, 1, false},
        {"grey source with subsampled factors", 0, 10, 1, 0, 1, true, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        default_flags flags;
        file_context ctx;
        init_file_context(&ctx, flags, 1000);
        // Every other field keeps the value init_file_context gave it.
        ctx.red_edge_count = c.edges;
        ctx.equal_pct = c.flat;
        ctx.auto_quality = c.auto_quality;
        ctx.all_grey = c.all_grey;
        ctx.chroma_subsampled = c.subsampled;
        const uint8_t quality = ctx.quality;
        const jpeg_sampling sampling = choose_jpeg_sampling(ctx, c.one_component);
        EXPECT_EQ(sampling.yuv_mode, c.yuv_mode);
        EXPECT_EQ(sampling.lower_quality, c.lower_quality);
        EXPECT_EQ(ctx.quality, quality);  // the chooser itself changes nothing
    }
}
