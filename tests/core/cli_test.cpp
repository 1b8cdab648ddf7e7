// The built program seen from outside: exit codes, what it prints, and that files it must not
// touch stay byte for byte as they were. Each row sets up files, runs the binary in a scratch
// folder and checks the exit code and every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform.h"
#include "test_support.h"
#include "zelkpng.h"

namespace {

namespace fs = std::filesystem;
using tavik_test::ScratchDir;

std::vector<uint8_t> sample(const char* name) { return tavik_test::read_all(tavik_test::data_dir() + "/samples/" + name); }
std::vector<uint8_t> png() { return sample("adwaita-image-x-generic-48x48.png"); }
std::vector<uint8_t> jpeg() { return sample("endless-sky-badlands5.jpg"); }
std::vector<uint8_t> webp() {
    const std::string s("RIFF\x40\0\0\0WEBPVP8L", 15);
    std::vector<uint8_t> v(s.begin(), s.end());
    v.resize(72, 0);
    return v;
}
std::vector<uint8_t> text() { return std::vector<uint8_t>(200, 'x'); }
std::vector<uint8_t> png_of(std::size_t n) {
    std::vector<uint8_t> v = png();
    v.resize(n);
    return v;
}

// A file to create ("dir/" at the end of a name makes a directory).
struct File {
    std::string name;
    std::vector<uint8_t> bytes;
};

struct Row {
    const char* what;
    std::string args;  // the command line after the program name, run in the scratch folder
    std::vector<File> files;
    int exit_code;
    bool stderr_line = false;  // one line on standard error
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string read_text(const std::string& path) {
    std::vector<uint8_t> b = tavik_test::read_all(path);
    return std::string(b.begin(), b.end());
}

void make_files(const ScratchDir& dir, const std::vector<File>& files) {
    for (const File& f : files) {
        if (!f.name.empty() && f.name.back() == '/') {
            fs::create_directories(dir.file(f.name));
        } else {
            fs::create_directories(fs::path(dir.file(f.name)).parent_path());
            tavik_test::write_all(dir.file(f.name), f.bytes);
        }
    }
}

// True when `now` is a smaller JPEG that decodes (djpeg) to the picture of `before`: the JPEG road
// may transcode a file losslessly or re-encode it (a PSNR of 30 dB or more, or a smaller picture
// under "-resize=") on any run.
bool same_jpeg_picture_smaller(const ScratchDir& dir, const std::vector<uint8_t>& before,
                               const std::vector<uint8_t>& now) {
    if (now.size() >= before.size()) return false;
    tavik_test::write_all(dir.file(".before.jpg"), before);
    tavik_test::write_all(dir.file(".now.jpg"), now);
    for (const char* name : {".before", ".now"}) {
        std::string in = dir.file(std::string(name) + ".jpg"), out = dir.file(std::string(name) + ".ppm");
        if (tavik_test::run_shell("djpeg -outfile " + quote(out) + " " + quote(in) + " 2>/dev/null") != 0)
            return false;
    }
    std::vector<uint8_t> a = tavik_test::read_all(dir.file(".before.ppm"));
    std::vector<uint8_t> b = tavik_test::read_all(dir.file(".now.ppm"));
    if (b.size() < a.size()) return true;  // scaled down by "-resize="
    if (a.size() != b.size()) return false;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 || 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum) >= 30.0;
}

// True when `now` is a smaller PNG that shows the picture of `before`: the PNG road may rewrite a
// PNG on any run, losslessly (the colour of fully transparent pixels aside) or, by default, with
// posterised or quantised colours (a PSNR of 30 dB or more over colour premultiplied by alpha).
bool same_png_picture_smaller(const std::vector<uint8_t>& before, const std::vector<uint8_t>& now) {
    if (now.size() >= before.size()) return false;
    std::vector<uint8_t> a, b;
    uint32_t wa = 0, ha = 0, wb = 0, hb = 0;
    zelkpng::State sa, sb;
    if (zelkpng::decode_png_to_vector(a, wa, ha, sa, before) != 0 || zelkpng::decode_png_to_vector(b, wb, hb, sb, now) != 0)
        return false;
    if (wa != wb || ha != hb || a.size() != b.size()) return false;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double d = a[i + c] * (a[i + 3] / 255.0) - b[i + c] * (b[i + 3] / 255.0);
            sum += d * d;
        }
        sum += (double(a[i + 3]) - b[i + 3]) * (double(a[i + 3]) - b[i + 3]);
    }
    return sum == 0 || 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum) >= 30.0;
}

void expect_unchanged(const ScratchDir& dir, const std::vector<File>& files, const char* what) {
    for (const File& f : files) {
        if (f.name.back() == '/') continue;
        std::vector<uint8_t> now = tavik_test::read_all(dir.file(f.name));
        if (now != f.bytes && f.name.size() > 4 && f.name.substr(f.name.size() - 4) == ".jpg" &&
            same_jpeg_picture_smaller(dir, f.bytes, now)) {
            continue;
        }
        if (now != f.bytes && same_png_picture_smaller(f.bytes, now)) continue;
        EXPECT_EQ(now, f.bytes) << what << ": " << f.name;
    }
}

// Runs one row; "$CMD" in the row's arguments prefix is replaced by nothing (plain run).
int run(const ScratchDir& dir, const std::string& prefix, const std::string& args) {
    std::string cmd = "cd " + quote(dir.path()) + " && " + prefix + quote(tavik_test::tavik_binary()) + " " + args +
                      " >" + quote(dir.file(".stdout")) + " 2>" + quote(dir.file(".stderr")) + " </dev/null";
    return tavik_test::run_shell(cmd);
}

TEST(Cli, ExitCodesAndFileStates) {
    const std::vector<Row> rows = {
        {"no arguments", "", {{"a.png", png()}}, 0},
        {"help before a bad option", "-h -bogus a.png", {{"a.png", png()}}, 0},
        {"bad option before help", "-bogus -h a.png", {{"a.png", png()}}, 2, true},
        {"help before a number out of range is read", "-q=0 -h a.png", {{"a.png", png()}}, 0},
        {"bad option after a valid path", "a.png -bogus", {{"a.png", png()}}, 2, true},
        {"lone dash", "-", {{"a.png", png()}}, 2, true},
        {"quality 0", "-q=0 a.png", {{"a.png", png()}}, 2, true},
        {"quality 101", "-q=101 a.png", {{"a.png", png()}}, 2, true},
        {"quality letters", "-q=abc a.png", {{"a.png", png()}}, 2, true},
        {"quality empty", "-q= a.png", {{"a.png", png()}}, 2, true},
        {"resize 23", "-resize=23 a.png", {{"a.png", png()}}, 2, true},
        {"resize 4097", "-resize=4097 a.png", {{"a.png", png()}}, 2, true},
        {"process 5", "-process=5 a.png", {{"a.png", png()}}, 2, true},
        {"process -1", "-process=-1 a.png", {{"a.png", png()}}, 2, true},
        {"last quality wins", "-q=500 -q=80 a.png", {{"a.png", png()}}, 0},
        {"each option's own last value", "-process=9 -resize=100 a.png", {{"a.png", png()}}, 2, true},
        {"quality out of range, resize fine", "-q=500 -resize=100 a.png", {{"a.png", png()}}, 2, true},
        {"quality 65636 is 100", "-q=65636 a.png", {{"a.png", png()}}, 0},
        {"process 65536 is 0", "-process=65536 a.png", {{"a.png", png()}}, 0},
        {"lossless then quality", "-l -q=80 a.png", {{"a.png", png()}}, 2, true},
        {"quality then lossless", "-q=80 -lossless a.png", {{"a.png", png()}}, 2, true},
        {"lossless alone", "-l a.png", {{"a.png", png()}}, 0},
        {"-q is quiet", "-q", {}, 0},
        {"options only, verbose", "-strip", {}, 1, true},
        {"options only, quiet", "-quiet -strip", {}, 0},
        {"missing path next to a valid file", "nothere.png a.png", {{"a.png", png()}}, 1},
        {"missing path, quiet", "-q nothere.png a.png", {{"a.png", png()}}, 1},
        {"empty path argument", "''", {}, 1},
        {".JPG accepted, text refused", "a.JPG", {{"a.JPG", text()}}, 1},
        {".Jpg skipped", "a.Jpg", {{"a.Jpg", text()}}, 0},
        {".jpe skipped", "a.jpe", {{"a.jpe", text()}}, 0},
        {"path exactly png", "png", {{"png", text()}}, 1},
        {"path without dot", "pngx", {{"pngx", text()}}, 0},
        {"37-byte PNG", "a.png", {{"a.png", png_of(37)}}, 1},
        {"38-byte PNG, cut short", "a.png", {{"a.png", png_of(38)}}, 2},
        {"text named .png", "a.png", {{"a.png", text()}}, 1},
        {"text named .png, quiet", "-quiet a.png", {{"a.png", text()}}, 1},
        {"PNG named .webp", "a.webp", {{"a.webp", png()}}, 0},
        {"WebP named .png", "a.png", {{"a.png", webp()}}, 0},
        {"JPEG", "a.jpg", {{"a.jpg", jpeg()}}, 0},
        {"nested directories", "d", {{"d/a.png", png()}, {"d/s/t/b.jpg", jpeg()}, {"d/s/c.txt", text()}}, 0},
        {"text deep in a tree", "d", {{"d/a.png", png()}, {"d/s/t/b.png", text()}}, 1},
        {"directory named x.png", "d", {{"d/x.png/", {}}, {"d/a.png", png()}}, 1},
        {"empty directory", "d", {{"d/", {}}}, 0},
        {"single input refused by conflicting options", "-l -srgb a.png", {{"a.png", png()}}, 2, true},
        {"JPEG single input refused", "-lossless -resize=100 a.jpg", {{"a.jpg", jpeg()}}, 2, true},
        {"refused, quiet", "-q -l -srgb a.png", {{"a.png", png()}}, 0, true},
        {"refused, two inputs", "-l -srgb a.png b.jpg", {{"a.png", png()}, {"b.jpg", jpeg()}}, 0, true},
        {"refused in a directory", "-l -srgb d", {{"d/a.png", png()}}, 0, true},
        {"PNG-only conflict on a JPEG", "-noalpha -resize=100 a.jpg", {{"a.jpg", jpeg()}}, 0},
        {"PNG-only conflict on a PNG", "-noalpha -resize=100 a.png", {{"a.png", png()}}, 2, true},
        {"-no-png skips the rules", "-no-png -l -srgb a.png", {{"a.png", png()}}, 0},
        {"WebP never reaches the rules", "-l -srgb a.webp", {{"a.webp", webp()}}, 0},
        {"every switch accepted", "-preview-check -png-s0 -jpg-s4 -rotate -nostrip -notime -no-apng -no-webp -process=0 a.png",
         {{"a.png", png()}}, 0},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        make_files(dir, row.files);
        int rc = run(dir, "", row.args);
        EXPECT_EQ(rc, row.exit_code) << row.what << " [" << row.args << "]";
        expect_unchanged(dir, row.files, row.what);
        std::string err = read_text(dir.file(".stderr"));
        if (row.stderr_line) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.what << ": " << err;
        } else {
            EXPECT_EQ(err, "") << row.what;
        }
        // Arguments are read from left to right until the first -h or unknown option.
        const bool help_read = row.exit_code == 0 && (" " + row.args + " ").find(" -h ") != std::string::npos;
        if (help_read) {
            EXPECT_NE(read_text(dir.file(".stdout")).find("usage: tavik"), std::string::npos) << row.what;
        } else {
            EXPECT_EQ(read_text(dir.file(".stdout")), "") << row.what;
        }
    }
}

TEST(Cli, MessagesNameTheArgument) {
    ScratchDir dir;
    EXPECT_EQ(run(dir, "", "-h"), 0);
    EXPECT_NE(read_text(dir.file(".stdout")).find("usage: tavik"), std::string::npos);
    // As the README says: -noalpha leaves a PNG's transparency in place, and the default PNG level
    // is the highest lossless search while lossy output is compressed as at level 3.
    EXPECT_NE(read_text(dir.file(".stdout")).find("-noalpha              accepted; a PNG keeps its transparency"),
              std::string::npos);
    EXPECT_NE(read_text(dir.file(".stdout")).find("default: highest lossless search; posterised"), std::string::npos);
    EXPECT_NE(read_text(dir.file(".stdout")).find("and quantised output compressed as at -png-s3"), std::string::npos);
    EXPECT_EQ(run(dir, "", "-bogus"), 2);
    EXPECT_NE(read_text(dir.file(".stderr")).find("\"-bogus\""), std::string::npos);
    EXPECT_EQ(run(dir, "", "-q=7 -q=0 -resize=100 x"), 2);
    EXPECT_NE(read_text(dir.file(".stderr")).find("\"-q=0\""), std::string::npos);
    EXPECT_EQ(run(dir, "", "-l -q=80 x"), 2);
    EXPECT_NE(read_text(dir.file(".stderr")).find("conflicting options \"-l\" and \"-q=80\""), std::string::npos);
    EXPECT_EQ(run(dir, "", "-strip"), 1);
    EXPECT_NE(read_text(dir.file(".stderr")).find("no file or folder given"), std::string::npos);
}

// Options that conflict leave the files they concern unchanged and say so in one line, once per
// run however many files and workers meet the conflict, naming each pair that refused a file.
// The exit codes stay: a refused single input gives 2, a run of several files is not failed by
// it, and a quiet run gives the result word, in which such a file counts 0.
TEST(Cli, ConflictingOptionsSayOnceWhichFilesTheyLeftUnchanged) {
    std::vector<File> many;
    for (int i = 0; i < 24; ++i) {
        many.push_back({"d/" + std::to_string(i) + ".png", png()});
        many.push_back({"d/" + std::to_string(i) + ".jpg", jpeg()});
    }
    struct Case {
        const char* args;
        std::vector<File> files;
        int exit_code;
        std::vector<std::string> pairs;  // as the line names them
    };
    const Case cases[] = {
        {"-lossless -resize=100 a.png", {{"a.png", png()}}, 2, {"\"-lossless\" and \"-resize=100\""}},
        {"-lossless -resize=100 d", {{"d/a.png", png()}, {"d/b.png", png()}}, 0,
         {"\"-lossless\" and \"-resize=100\""}},
        {"-quiet -lossless -resize=100 a.png", {{"a.png", png()}}, 0, {"\"-lossless\" and \"-resize=100\""}},
        {"-process=4 -l -srgb d", many, 0, {"\"-l\" and \"-srgb\""}},
        {"-noalpha -resize=100 -l -srgb d", many, 0,
         {"\"-l\" and \"-srgb\", \"-l\" and \"-resize=100\", \"-noalpha\" and \"-resize=100\" (PNG files)"}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        make_files(dir, c.files);
        EXPECT_EQ(run(dir, "", c.args), c.exit_code) << c.args;
        expect_unchanged(dir, c.files, c.args);
        const std::string err = read_text(dir.file(".stderr"));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.args << ": " << err;
        EXPECT_EQ(err.rfind("tavik: conflicting options ", 0), 0u) << err;
        for (const std::string& pair : c.pairs) EXPECT_NE(err.find(pair), std::string::npos) << c.args << ": " << err;
        EXPECT_NE(err.find("the files they concern were left unchanged"), std::string::npos) << err;
    }
}

// The terminal title appears only when standard error is a terminal, only in a verbose run, and
// not after a missing path. `script` gives the program a terminal.
TEST(Cli, ConsoleTitle) {
    if (tavik_test::run_shell("command -v script >/dev/null") != 0) GTEST_SKIP() << "script(1) not installed";
    ScratchDir dir;
    tavik_test::write_all(dir.file("a.png"), png());
    const std::string title = "\x1b]0;(0%) - tavik\a";
    struct Case {
        const char* args;
        bool titled;
    };
    for (const Case& c : {Case{"a.png", true}, Case{"-quiet a.png", false}, Case{"nothere a.png", false}}) {
        std::string inner = quote(tavik_test::tavik_binary()) + " " + c.args;
        std::string cmd = "cd " + quote(dir.path()) + " && script -qec " + quote(inner) + " /dev/null >" +
                          quote(dir.file(".tty"));
        tavik_test::run_shell(cmd);
        std::string out = read_text(dir.file(".tty"));
        EXPECT_EQ(out.find(title) != std::string::npos, c.titled) << c.args;
    }
}

// A read-only file is refused without being opened. Root passes every access check, so the
// program runs as an unprivileged user.
TEST(Cli, ReadOnlyFileIsRefused) {
    std::string prefix;
    if (::geteuid() == 0) {
        if (tavik_test::run_shell("command -v setpriv >/dev/null && id nobody >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "running as root without setpriv or a 'nobody' user";
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0777);
    std::vector<File> files = {{"ro.png", png()}, {"rw.png", png()}};
    make_files(dir, files);
    ::chmod(dir.file("ro.png").c_str(), 0444);
    ::chmod(dir.file("rw.png").c_str(), 0666);
    EXPECT_EQ(run(dir, prefix, "ro.png"), 1);
    EXPECT_EQ(run(dir, prefix, "-quiet ro.png rw.png"), 1);
    EXPECT_EQ(run(dir, prefix, "rw.png"), 0);
    expect_unchanged(dir, files, "read-only");
}

// A sparse file past 4 GiB must not pass as its low 32 bits (20 bytes would be refused anyway, so
// the size is 4 GiB + 100, whose low 32 bits would pass the size test).
TEST(Cli, FileOf4GiBOrMoreIsRefused) {
    ScratchDir dir;
    tavik_test::write_all(dir.file("huge.png"), png_of(100));
    fs::resize_file(dir.file("huge.png"), (uintmax_t(1) << 32) + 100);
    EXPECT_EQ(run(dir, "", "huge.png"), 1);
    EXPECT_EQ(fs::file_size(dir.file("huge.png")), (uintmax_t(1) << 32) + 100);
}

}  // namespace

namespace {

// "-notime": a file that a road rewrote smaller keeps the modification time it had, to the
// nanosecond; without it, a rewritten file gets the time of the rewrite. Every file here shrinks
// (a JPEG, a PNG, and a PNG named .jpg), so the run must have rewritten it before its time says
// anything.
TEST(Cli, NoTimeKeepsTheNanosecondModificationTime) {
    ScratchDir dir;
    struct Case {
        File file;
        bool keep_time;
    };
    const std::vector<Case> cases = {{{"a.jpg", jpeg()}, true},  {{"x.PNG", png()}, true}, {{"p.jpg", png()}, true},
                                     {{"b.jpg", jpeg()}, false}, {{"y.png", png()}, false}};
    file_time old;
    old.seconds = 1400000000;
    old.nanoseconds = 987654321;
    for (const Case& c : cases) {
        make_files(dir, {c.file});
        set_file_times(dir.file(c.file.name).c_str(), old);
    }
    EXPECT_EQ(run(dir, "", "-notime a.jpg x.PNG p.jpg"), 0);
    EXPECT_EQ(run(dir, "", "b.jpg y.png"), 0);
    for (const Case& c : cases) {
        const std::string& name = c.file.name;
        const std::vector<uint8_t> now = tavik_test::read_all(dir.file(name));
        const bool jpeg_bytes = c.file.bytes[0] == 0xFF;
        ASSERT_TRUE(jpeg_bytes ? same_jpeg_picture_smaller(dir, c.file.bytes, now)
                               : same_png_picture_smaller(c.file.bytes, now))
            << name << " was not rewritten smaller (" << c.file.bytes.size() << " -> " << now.size() << " bytes)";
        const file_time after = file_mtime(dir.file(name).c_str());
        if (c.keep_time) {
            EXPECT_EQ(after.seconds, old.seconds) << name;
            EXPECT_EQ(after.nanoseconds, old.nanoseconds) << name;
        } else {
            EXPECT_NE(after.seconds, old.seconds) << name;
        }
    }
}

}  // namespace
