// The per-file routine with stand-in roads: which files reach which road, what each returns,
// the run-wide flags, "-notime", the input list and the workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver.h"
#include "option_rules.h"
#include "platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tavik_test::ScratchDir;
using tavik_test::write_all;

// What the stand-in roads saw and do.
struct FakeRoads {
    int png_calls = 0, jpeg_calls = 0;
    uint8_t result = 0;
    bool refuse_preview = false;
    bool shrink = false;  // write the file back without its last 10 bytes
    file_context last{};
};
FakeRoads fake;

// Records the context as the routine passed it, before any change below, so tests can read what
// process_file_with put in it (single_input, original_size). Then it may shrink the file, mark a
// preview refusal, or override the result, and it returns ctx.result so the return value and the
// context always agree.
uint8_t fake_road(const char* path, file_context& ctx) {
    fake.last = ctx;
    if (fake.shrink) {
        std::vector<uint8_t> bytes = tavik_test::read_all(path);
        // Only 200-byte files are shrunk in these tests, so the rewrite leaves 190 bytes, the size
        // the NoTime test checks.
        bytes.resize(bytes.size() - 10);
        // A failed rewrite becomes result 1 and is still returned unless fake.result overrides it
        // below.
        if (!replace_file(path, bytes)) ctx.result = 1;
    }
    if (fake.refuse_preview) ctx.preview_refused = 1;
    // Zero keeps whatever result the routine or the rewrite left, so a plain call returns 0.
    if (fake.result) ctx.result = fake.result;
    return ctx.result;
}
uint8_t fake_png(const char* path, file_context& ctx) {
    ++fake.png_calls;
    return fake_road(path, ctx);
}
uint8_t fake_jpeg(const char* path, file_context& ctx) {
    ++fake.jpeg_calls;
    return fake_road(path, ctx);
}
// The first member is the PNG road and the second the JPEG road; the call counters in the tests
// depend on this order.
const file_pipelines fake_roads{fake_png, fake_jpeg};

// The PNG signature followed by 0x42 filler. For n below 8, resize cuts the signature:
// png_bytes(3) keeps 0x89 'P' 'N', and png_bytes(0) is empty.
std::vector<uint8_t> png_bytes(std::size_t n) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    v.resize(n, 0x42);
    return v;
}
std::vector<uint8_t> jpeg_bytes(std::size_t n) {
    std::vector<uint8_t> v = {0xFF, 0xD8, 0xFF, 0xE0};
    v.resize(n, 0x42);
    return v;
}
std::vector<uint8_t> webp_bytes(std::size_t n) {
    // The length is given explicitly because the literal holds NUL bytes, and a C-string
    // constructor would stop at the first one. Fifteen bytes end after "VP8", so byte 15 is zero
    // filler that the DetectWebpKind test overwrites.
    const std::string s("RIFF\x40\0\0\0WEBPVP8L", 15);
    std::vector<uint8_t> v(s.begin(), s.end());
    v.resize(n, 0);
    return v;
}
// Matches none of the signatures above, so it reaches no road.
std::vector<uint8_t> text_bytes(std::size_t n) { return std::vector<uint8_t>(n, 't'); }

enum Road { none, png, jpeg };

class ProcessFile : public ::testing::Test {
protected:
    // The fakes and the run-wide flags are globals that earlier tests may have changed, so every
    // test starts from fresh values and a single worker.
    void SetUp() override {
        fake = FakeRoads();
        usage_error_flag = false;
        apng_preview_flag = false;
        flags.worker_count = 1;
    }
    default_flags flags;
    ScratchDir dir;
};

// An accepted ending is required, but only exact lower or upper case counts: .Jpg, .Png, .jpe and
// .txt give 0 without a road. Among accepted endings the bytes pick the road. WebP bytes give 0
// with no road, while unknown bytes, a PNG shorter than 38 bytes, or an empty file give 1.
TEST_F(ProcessFile, FiltersByExtensionSizeAndKind) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint8_t expected;
        Road road;
    };
    const Case cases[] = {
        {"a.png", png_bytes(38), 0, png},      {"a.PNG", png_bytes(100), 0, png},
        {"a.JPG", jpeg_bytes(100), 0, jpeg},   {"a.jpeg", jpeg_bytes(100), 0, jpeg},
        {"a.JPEG", jpeg_bytes(100), 0, jpeg},  {"a.webp", png_bytes(100), 0, png},  // bytes decide
        {"a.jpg", png_bytes(100), 0, png},     {"a.png", jpeg_bytes(100), 0, jpeg},
        {"a.png", webp_bytes(100), 0, none},   {"a.WEBP", webp_bytes(100), 0, none},
        {"a.Jpg", jpeg_bytes(100), 0, none},   {"a.jpe", jpeg_bytes(100), 0, none},
        {"a.Png", text_bytes(100), 0, none},   {"a.txt", png_bytes(100), 0, none},
        {"a.png", png_bytes(37), 1, none},     {"a.png", text_bytes(100), 1, none},
        {"a.jpg", text_bytes(38), 1, none},    {"a.png", png_bytes(0), 1, none},
    };
    // Each case resets the counters and deletes its file, because several cases reuse the name
    // a.png.
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        write_all(path, c.bytes);
        fake = FakeRoads();
        EXPECT_EQ(process_file_with(path.c_str(), flags, fake_roads), c.expected) << c.name << " " << c.bytes.size();
        EXPECT_EQ(fake.png_calls, c.road == png ? 1 : 0) << c.name;
        EXPECT_EQ(fake.jpeg_calls, c.road == jpeg ? 1 : 0) << c.name;
        fs::remove(path);
    }
    // These refusals happen with single_input 0, so none of them raises the usage flag.
    EXPECT_FALSE(usage_error_flag);
    // A directory whose name has an accepted ending is refused, and a missing file too.
    fs::create_directory(dir.file("x.png"));
    EXPECT_EQ(process_file_with(dir.file("x.png").c_str(), flags, fake_roads), 1);
    EXPECT_EQ(process_file_with(dir.file("gone.png").c_str(), flags, fake_roads), 1);
    EXPECT_EQ(fake.png_calls, 0);
}

TEST_F(ProcessFile, RefusesFilesOf4GiBOrMore) {
    std::string path = dir.file("huge.png");
    write_all(path, png_bytes(100));
    // The file is sparse, so it takes no real disk space.
    fs::resize_file(path, (uintmax_t(1) << 32) + 100);  // sparse; the low 32 bits would say 100 bytes
    EXPECT_EQ(process_file_with(path.c_str(), flags, fake_roads), 1);
    EXPECT_EQ(fake.png_calls, 0);
}

TEST_F(ProcessFile, TypeSwitchesSkipTheirKind) {
    write_all(dir.file("a.png"), png_bytes(100));
    write_all(dir.file("a.jpg"), jpeg_bytes(100));
    flags.process_png = 0;
    EXPECT_EQ(process_file_with(dir.file("a.png").c_str(), flags, fake_roads), 0);
    // The PNG switch does not touch JPEG files: this call is the single JPEG road call counted at
    // the end. Skipped files return 0, not the 1 of a refused file.
    EXPECT_EQ(process_file_with(dir.file("a.jpg").c_str(), flags, fake_roads), 0);
    flags.process_png = 1;
    flags.process_jpeg = 0;
    EXPECT_EQ(process_file_with(dir.file("a.jpg").c_str(), flags, fake_roads), 0);
    EXPECT_EQ(fake.png_calls, 0);
    EXPECT_EQ(fake.jpeg_calls, 1);
}

// Every conflict returns 0 without reaching a road, and it raises the usage flag only when the
// input is single. JPEG refuses no_alpha with resize only together with lossless, as the last two
// cases show.
TEST_F(ProcessFile, ConflictingOptionsRefuseWithResultZeroAndMarkASingleInput) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint8_t lossless, srgb, no_alpha;
        uint16_t resize;
        uint8_t single;
        bool refused, usage;
        uint8_t conflicts;  // the pairs noted for the run's line
    };
    const Case cases[] = {
        {"a.png", png_bytes(100), 1, 1, 0, 0, 1, true, true, conflict_lossless_srgb},
        {"a.jpg", jpeg_bytes(100), 1, 1, 0, 0, 1, true, true, conflict_lossless_srgb},
        {"a.png", png_bytes(100), 1, 0, 0, 100, 0, true, false, conflict_lossless_resize},
        {"a.png", png_bytes(100), 0, 0, 1, 100, 1, true, true, conflict_noalpha_resize},
        {"a.png", png_bytes(100), 1, 1, 1, 100, 0, true, false,
         conflict_lossless_srgb | conflict_lossless_resize | conflict_noalpha_resize},
        {"a.jpg", jpeg_bytes(100), 1, 0, 1, 100, 0, true, false, conflict_lossless_resize},
        {"a.jpg", jpeg_bytes(100), 0, 0, 1, 100, 1, false, false, 0},  // only PNG refuses this pair
    };
    // The usage flag and conflict_refusals accumulate across calls, so each case clears them. The
    // case that sets three bits shows that a refusal notes every conflicting pair, not only the
    // first.
    for (const Case& c : cases) {
        fake = FakeRoads();
        usage_error_flag = false;
        conflict_refusals = 0;
        // A copy, so one case's option settings cannot leak into the next.
        default_flags f = flags;
        f.lossless = c.lossless;
        f.to_srgb = c.srgb;
        f.no_alpha = c.no_alpha;
        f.resize = c.resize;
        f.single_input = c.single;
        write_all(dir.file(c.name), c.bytes);
        EXPECT_EQ(process_file_with(dir.file(c.name).c_str(), f, fake_roads), 0) << c.name;
        EXPECT_EQ(fake.png_calls + fake.jpeg_calls, c.refused ? 0 : 1) << c.name;
        EXPECT_EQ(usage_error_flag.load(), c.usage) << c.name;
        EXPECT_EQ(conflict_refusals.load(), c.conflicts) << c.name;
    }
}

TEST_F(ProcessFile, RoadResultsAndRunWideFlags) {
    write_all(dir.file("a.png"), png_bytes(100));
    fake.result = 83;  // a codec error number
    // A road's nonzero result comes back unchanged, and with several inputs it does not raise the
    // usage flag.
    EXPECT_EQ(process_file_with(dir.file("a.png").c_str(), flags, fake_roads), 83);
    EXPECT_FALSE(usage_error_flag);
    flags.single_input = 1;
    // With a single input, the same failure also raises the run-wide usage flag, and the road sees
    // single_input set.
    EXPECT_EQ(process_file_with(dir.file("a.png").c_str(), flags, fake_roads), 83);
    EXPECT_TRUE(usage_error_flag);
    EXPECT_EQ(fake.last.single_input, 1);

    fake = FakeRoads();
    fake.refuse_preview = true;
    flags.single_input = 0;
    // A refused preview is not a failure: the result stays 0, but the run-wide APNG flag is
    // raised. The road also sees the file's size, 100 bytes, as original_size.
    EXPECT_EQ(process_file_with(dir.file("a.png").c_str(), flags, fake_roads), 0);
    EXPECT_TRUE(apng_preview_flag);
    EXPECT_EQ(fake.last.original_size, 100u);
}

// With keep_mtime, a file a road rewrote gets back both the seconds and the nanoseconds of its old
// modification time. Without it the time is that of the rewrite, and an untouched file keeps its
// time either way. The case x.jpg holds PNG bytes, so it goes through the PNG road.
TEST_F(ProcessFile, NoTimeRestoresTheNanosecondModificationTimeOfAShrunkFile) {
    file_time old;
    old.seconds = 1400000000;
    old.nanoseconds = 987654321;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool keep, shrink, restored;
    };
    const Case cases[] = {
        {"x.PNG", png_bytes(200), true, true, true},  {"x.jpg", png_bytes(200), true, true, true},
        {"y.jpeg", jpeg_bytes(200), true, true, true}, {"z.png", png_bytes(200), false, true, false},
        {"w.png", png_bytes(200), true, false, true},  // not rewritten: the time is simply untouched
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        write_all(path, c.bytes);
        set_file_times(path.c_str(), old);
        fake = FakeRoads();
        fake.shrink = c.shrink;
        default_flags f = flags;
        f.keep_mtime = c.keep;
        // Taken before the call. The times compare in whole seconds, so a rewrite in the same
        // second still passes the GE checks.
        time_t start = ::time(nullptr);
        EXPECT_EQ(process_file_with(path.c_str(), f, fake_roads), 0) << c.name;
        EXPECT_EQ(file_size(path.c_str()), c.shrink ? 190 : 200) << c.name;
        file_time now = file_mtime(path.c_str());
        if (c.restored) {
            EXPECT_EQ(now.seconds, old.seconds) << c.name;
            EXPECT_EQ(now.nanoseconds, old.nanoseconds) << c.name;
        } else {
            EXPECT_GE(now.seconds, start) << c.name;
        }
        // Only the modification time is restored: the access time stays at least as new as the
        // run.
        if (c.keep && c.shrink) {
            struct stat st;
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_GE(st.st_atim.tv_sec, start) << c.name;
        }
    }
}

TEST(DetectImageType, FirstThreeBytesDecide) {
    ScratchDir dir;
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t kind;
    };
    // png_bytes(3) is kind 1, while the two bytes 0x89 'P' give 0. A short, empty or missing file
    // gives 0, not an error.
    const Case cases[] = {
        {png_bytes(3), 1}, {jpeg_bytes(12), 2}, {webp_bytes(40), 3}, {{0x89, 'P'}, 0}, {text_bytes(50), 0}, {{}, 0},
    };
    for (const Case& c : cases) {
        write_all(dir.file("f"), c.bytes);
        EXPECT_EQ(detect_image_type(dir.file("f").c_str()), c.kind) << c.bytes.size();
    }
    EXPECT_EQ(detect_image_type(dir.file("missing").c_str()), 0);
}

TEST(DetectWebpKind, ByChunkName) {
    ScratchDir dir;
    // Byte 15 completes the first chunk name after "VP8", and at30 writes four bytes at offset 30.
    // With 'X' or ' ', "ICCP" at offset 30 gives 1, while the cases with "ANIM" or the zero filler
    // there give 2; 'L' gives 1 without them.
    auto webp = [](char kind, const char* at30) {
        std::vector<uint8_t> v = webp_bytes(34);
        v[15] = static_cast<uint8_t>(kind);
        for (int i = 0; i < 4 && at30; ++i) v[30 + i] = static_cast<uint8_t>(at30[i]);
        return v;
    };
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t kind;
    };
    const Case cases[] = {
        {webp('L', nullptr), 1},  {webp('X', "ICCP"), 1}, {webp(' ', "ICCP"), 1}, {webp('X', "ANIM"), 2},
        {webp(' ', nullptr), 2},  {webp('Q', "ICCP"), 0}, {png_bytes(34), 0},     {webp_bytes(14), 0},
    };
    for (const Case& c : cases) {
        write_all(dir.file("f.webp"), c.bytes);
        EXPECT_EQ(detect_webp_kind(dir.file("f.webp").c_str()), c.kind);
    }
}

TEST(BuildInputList, FilesDirectoriesWalksAndMissingPaths) {
    ScratchDir dir;
    fs::create_directories(dir.file("d/sub/deeper"));
    fs::create_directory(dir.file("d/x.png"));
    write_all(dir.file("d/a.png"), png_bytes(50));
    write_all(dir.file("d/sub/deeper/b.jpg"), jpeg_bytes(50));
    write_all(dir.file("f.png"), png_bytes(50));
    fs::create_directory(dir.file("empty"));

    input_list list = build_input_list({dir.file("f.png"), dir.file("d"), dir.file("nope")});
    // The missing path "nope" makes the result 1, yet the other arguments are still listed.
    EXPECT_EQ(list.result, 1u);
    // The argument directory d is not itself listed or counted. Every entry under it is counted,
    // directories included, and so is the directory named x.png.
    EXPECT_EQ(list.directory_entries, 5u);  // x.png, a.png, sub, sub/deeper, sub/deeper/b.jpg
    // Six files: the file argument first, then the five walked entries.
    ASSERT_EQ(list.files.size(), 6u);
    EXPECT_EQ(list.files[0], dir.file("f.png"));
    std::vector<std::string> walked(list.files.begin() + 1, list.files.end());
    for (const char* rel : {"d/x.png", "d/a.png", "d/sub", "d/sub/deeper", "d/sub/deeper/b.jpg"})
        EXPECT_NE(std::find(walked.begin(), walked.end(), dir.file(rel)), walked.end()) << rel;
    // Depth first: a directory comes before what it holds.
    auto pos = [&](const char* rel) { return std::find(walked.begin(), walked.end(), dir.file(rel)) - walked.begin(); };
    EXPECT_LT(pos("d/sub"), pos("d/sub/deeper"));
    EXPECT_LT(pos("d/sub/deeper"), pos("d/sub/deeper/b.jpg"));

    // An empty directory adds nothing and is not a failure.
    input_list empty = build_input_list({dir.file("empty")});
    EXPECT_EQ(empty.result, 0u);
    EXPECT_EQ(empty.directory_entries, 0u);
    EXPECT_TRUE(empty.files.empty());
}

// Entries that name one file (same device and inode) are listed once, at the first of them, so
// that two workers never work on one file at once; other files stay in their order.
TEST(BuildInputList, AFileNamedSeveralTimesIsListedOnce) {
    ScratchDir dir;
    fs::create_directories(dir.file("d/sub"));
    write_all(dir.file("d/a.png"), png_bytes(50));
    write_all(dir.file("d/sub/b.jpg"), jpeg_bytes(50));
    write_all(dir.file("c.png"), png_bytes(50));
    write_all(dir.file("same-bytes.png"), png_bytes(50));  // equal content, another file
    fs::create_symlink("d/a.png", dir.file("link.png"));
    fs::create_symlink("link.png", dir.file("link-to-link.png"));
    fs::create_hard_link(dir.file("c.png"), dir.file("hard.png"));
    fs::create_directory_symlink("d", dir.file("dlink"));

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"c.png", "c.png"}, {"c.png"}},
        {{"c.png", "./c.png", "d/../c.png"}, {"c.png"}},
        {{"link.png", "d/a.png", "link-to-link.png"}, {"link.png"}},
        {{"c.png", "hard.png", "same-bytes.png"}, {"c.png", "same-bytes.png"}},
        {{"d/sub/b.jpg", "d/sub"}, {"d/sub/b.jpg"}},
        {{"d", "d/a.png", "dlink"}, {"d/a.png", "d/sub", "d/sub/b.jpg"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(dir.file(a));
        input_list list = build_input_list(args);
        std::string seen;
        // Paths relative to the scratch directory, for the failure messages only; the +1 skips the
        // separator.
        for (const std::string& f : list.files) seen += f.substr(dir.path().size() + 1) + " ";
        // The count catches duplicates, and the loop below names any expected entry that is
        // missing.
        EXPECT_EQ(list.files.size(), c.expected.size()) << c.args[0] << ": " << seen;
        for (const std::string& e : c.expected)
            EXPECT_NE(std::find(list.files.begin(), list.files.end(), dir.file(e)), list.files.end())
                << c.args[0] << ": " << e << " missing from " << seen;
        EXPECT_EQ(list.result, 0u);
    }
}

// An unreadable subdirectory is listed but not entered, fails the walk, and the walk goes on.
// Root reads everything, so the walk runs in a child that has dropped to an unprivileged user.
TEST(BuildInputList, UnreadableSubdirectoryIsSkippedAndTheWalkGoesOn) {
    ScratchDir dir;
    for (const char* d : {"w/a", "w/locked", "w/z"}) fs::create_directories(dir.file(d));
    write_all(dir.file("w/a/1.png"), png_bytes(50));
    write_all(dir.file("w/locked/hidden.png"), png_bytes(50));
    write_all(dir.file("w/z/2.png"), png_bytes(50));
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(dir.file("w/locked").c_str(), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // setgid comes before setuid because once the user ID is dropped the group can no longer
        // be changed. Exit code 10 tells the parent that dropping failed. _exit skips the test
        // framework's teardown in the child.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        input_list list = build_input_list({dir.file("w")});
        auto has = [&](const char* rel) {
            return std::find(list.files.begin(), list.files.end(), dir.file(rel)) != list.files.end();
        };
        // Five entries: a, a/1.png, locked, z and z/2.png. The locked directory is listed but its
        // file is not.
        bool ok = list.result == 1 && has("w/a/1.png") && has("w/z/2.png") && has("w/locked") &&
                  !has("w/locked/hidden.png") && list.directory_entries == 5;
        ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Without an unprivileged child, root would read the locked directory and the test would prove
    // nothing.
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Workers, EveryFileOnceAndResultsOred) {
    ScratchDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        std::string name = dir.file("f" + std::to_string(i) + (i % 2 ? ".txt" : ".png"));
        // Text bytes never reach a road, so the results depend only on the ending.
        write_all(name, text_bytes(60));  // .png ones are refused (1), .txt ones skipped (0)
        files.push_back(name);
    }
    default_flags f;
    // Workers claim files by advancing next and OR their results into result.
    std::atomic<uint64_t> next{0};
    std::atomic<uint32_t> result{0};
    // Runs one worker on this thread with no other claimant, so it visits all 40 files.
    worker_thread(files, &next, f, &result);
    EXPECT_EQ(result.load(), 1u);
    // The worker stops at the first claim past the end, which leaves next one beyond the file
    // count.
    EXPECT_EQ(next.load(), files.size() + 1);

    f.worker_count = 3;
    // Several workers still OR to 1, because at least one .png file is refused.
    EXPECT_EQ(run_workers(files, f), 1u);
    f.worker_count = 2;  // two workers, one file: one finds the list exhausted at once
    // files[1] is a .txt file, so it is skipped and the result is 0.
    EXPECT_EQ(run_workers({files[1]}, f), 0u);
    // An empty list gives 0.
    EXPECT_EQ(run_workers({}, f), 0u);
}

}  // namespace
