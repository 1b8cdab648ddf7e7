// The platform layer: safe replacement (content, permission bits, owner, symbolic links, a
// failing write), file times at nanosecond precision, the preview folder and temporary files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver.h"
#include "platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tavik_test::read_all;
using tavik_test::ScratchDir;
using tavik_test::write_all;

// The byte at index i is seed + 7 * i, wrapping at 256, so files made from different seeds or
// lengths differ and a leftover old content is caught.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Names in `dir` other than `keep`: a failed or finished replacement leaves no temporary behind.
std::vector<std::string> other_entries(const std::string& dir, const std::vector<std::string>& keep) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        bool kept = false;
        for (const std::string& k : keep) kept = kept || k == name;
        if (!kept) out.push_back(name);
    }
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesContentAndKeepsPermissionBits) {
    // Includes 0444, a file its owner cannot write, whose mode must also come back unchanged.
    for (mode_t mode : {0600, 0640, 0755, 0444}) {
        ScratchDir dir;
        std::string f = dir.file("a.png");
        write_all(f, pattern(5000, 1));
        ASSERT_EQ(::chmod(f.c_str(), mode), 0);
        std::vector<uint8_t> fresh = pattern(1234, 9);
        ASSERT_TRUE(replace_file(f.c_str(), fresh)) << std::oct << mode;
        EXPECT_EQ(read_all(f), fresh);
        EXPECT_EQ(mode_of(f), mode);
        EXPECT_TRUE(other_entries(dir.path(), {"a.png"}).empty());
    }
}

TEST(ReplaceFile, KeepsOwnerAndGroupWhenPermitted) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ScratchDir dir;
    std::string f = dir.file("owned.jpg");
    write_all(f, pattern(100, 3));
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(replace_file(f.c_str(), pattern(50, 4)));
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST(ReplaceFile, FollowsSymbolicLinkAndKeepsTheLink) {
    ScratchDir dir;
    fs::create_directory(dir.file("links"));
    std::string target = dir.file("real.png");
    std::string link = dir.file("links/link.png");
    write_all(target, pattern(300, 5));
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // The link target is relative (../real.png), so it resolves from the links folder. Afterwards
    // the link must still exist with the same target text, and only the target's content changes.
    fs::create_symlink("../real.png", link);
    std::vector<uint8_t> fresh = pattern(200, 6);
    ASSERT_TRUE(replace_file(link.c_str(), fresh));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("../real.png"));
    EXPECT_EQ(read_all(target), fresh);
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(other_entries(dir.path(), {"real.png", "links"}).empty());
    EXPECT_TRUE(other_entries(dir.file("links"), {"link.png"}).empty());
}

TEST(ReplaceFile, CreatesAMissingFilePrivately) {
    ScratchDir dir;
    std::string f = dir.file("new.png");
    ASSERT_TRUE(replace_file(f.c_str(), std::string("abc")));
    EXPECT_EQ(read_all(f), (std::vector<uint8_t>{'a', 'b', 'c'}));
    // A file that did not exist is created with mode 0600, readable and writable by the owner
    // only.
    EXPECT_EQ(mode_of(f), 0600u);
}

TEST(ReplaceFile, RefusesWhatIsNotARegularFile) {
    ScratchDir dir;
    fs::create_directory(dir.file("d.png"));
    EXPECT_FALSE(replace_file(dir.file("d.png").c_str(), pattern(10, 1)));
    fs::create_symlink("missing.png", dir.file("dangling.png"));
    // A dangling link is refused, and its missing target is not created through it.
    EXPECT_FALSE(replace_file(dir.file("dangling.png").c_str(), pattern(10, 1)));
    EXPECT_FALSE(fs::exists(dir.file("missing.png")));
}

// A write that fails part-way (the file-size limit is lowered in a child process) must leave the
// original byte for byte and report failure.
TEST(ReplaceFile, FailingWriteLeavesTheOriginal) {
    ScratchDir dir;
    std::string f = dir.file("big.png");
    std::vector<uint8_t> original = pattern(3000, 11);
    write_all(f, original);
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    // Fork, so that the lowered file-size limit applies only to the child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform_startup();  // the write must fail with EFBIG, not end the process
        // An 8192-byte limit is above the 3000-byte original but below the 100000-byte
        // replacement, so the write fails part-way.
        struct rlimit lim = {8192, 8192};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
        // Exit codes: 10 means setrlimit failed, 3 means replace_file reported failure, 0 means it
        // claimed success. The parent expects 3.
        bool ok = replace_file(f.c_str(), pattern(100000, 12));
        ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_all(f), original);
    EXPECT_EQ(mode_of(f), 0644u);
    EXPECT_TRUE(other_entries(dir.path(), {"big.png"}).empty());
}

TEST(FileUtilities, SizesExistenceAndWritability) {
    ScratchDir dir;
    std::string f = dir.file("s.bin");
    write_all(f, pattern(777, 0));
    EXPECT_EQ(file_size(f.c_str()), 777);
    EXPECT_TRUE(file_exists(f.c_str()));
    EXPECT_TRUE(file_writable(f.c_str()));
    EXPECT_EQ(file_size(dir.file("none").c_str()), -1);
    EXPECT_FALSE(file_exists(dir.file("none").c_str()));
    EXPECT_FALSE(file_writable(dir.file("none").c_str()));
    // A sparse file past 4 GiB reports its full 64-bit size.
    std::string big = dir.file("sparse.bin");
    write_all(big, {});
    // 2^32 + 20 bytes without writing any data. A size kept in 32 bits would wrap and read as 20.
    fs::resize_file(big, (uintmax_t(1) << 32) + 20);
    EXPECT_EQ(file_size(big.c_str()), (int64_t(1) << 32) + 20);
}

TEST(FileUtilities, ModificationTimeRoundTripsWithNanoseconds) {
    ScratchDir dir;
    std::string f = dir.file("t.png");
    write_all(f, pattern(10, 0));
    file_time saved;
    saved.seconds = 1500000000;
    saved.nanoseconds = 123456789;
    // Taken before set_file_times so the new access time can be checked as no earlier than this.
    time_t before = ::time(nullptr);
    set_file_times(f.c_str(), saved);
    file_time got = file_mtime(f.c_str());
    EXPECT_EQ(got.seconds, saved.seconds);
    EXPECT_EQ(got.nanoseconds, saved.nanoseconds);
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_GE(st.st_atim.tv_sec, before);  // access time is now
    // A missing file gives a time whose known() is false.
    EXPECT_FALSE(file_mtime(dir.file("none").c_str()).known());
}

// Sets or clears an environment variable for the life of the object.
class EnvVar {
public:
    // Remembers whether the variable was set and its old value, then sets it to value, or unsets
    // it when value is null.
    EnvVar(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    // had_ tells a variable that was unset apart from one set to an empty string, so the
    // destructor restores the right state.
    bool had_;
};

// LOCALAPPDATA is used as it is, and when it names a missing folder the result is empty. Otherwise
// XDG_CACHE_HOME/tavik is used, then HOME/.cache/tavik, with each created folder at 0700. With
// none of these set the result is empty.
TEST(PreviewFolder, ChosenFromTheEnvironment) {
    ScratchDir dir;
    {
        EnvVar a("LOCALAPPDATA", dir.path().c_str());
        EnvVar b("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(preview_folder(), dir.path());
        EXPECT_EQ(preview_path("temp-view.png"), dir.path() + "/temp-view.png");
    }
    {
        EnvVar a("LOCALAPPDATA", dir.file("missing").c_str());
        EXPECT_EQ(preview_folder(), "");
        EXPECT_EQ(preview_path("temp-view.png"), "");
    }
    {
        EnvVar a("LOCALAPPDATA", nullptr);
        // Only the variable is set here; the folder is made before preview_folder is called.
        EnvVar b("XDG_CACHE_HOME", dir.file("xdg").c_str());
        fs::create_directory(dir.file("xdg"));
        EXPECT_EQ(preview_folder(), dir.file("xdg/tavik"));
        EXPECT_EQ(mode_of(dir.file("xdg/tavik")), 0700u);
    }
    {
        EnvVar a("LOCALAPPDATA", nullptr);
        EnvVar b("XDG_CACHE_HOME", nullptr);
        EnvVar c("HOME", dir.file("home").c_str());
        fs::create_directory(dir.file("home"));
        EXPECT_EQ(preview_folder(), dir.file("home/.cache/tavik"));
        EXPECT_EQ(mode_of(dir.file("home/.cache/tavik")), 0700u);
        EXPECT_EQ(mode_of(dir.file("home/.cache")), 0700u);
    }
    {
        EnvVar a("LOCALAPPDATA", nullptr);
        EnvVar b("XDG_CACHE_HOME", nullptr);
        EnvVar c("HOME", nullptr);
        EXPECT_EQ(preview_folder(), "");
    }
    {
        // A folder planted as a link to somewhere else is not used.
        EnvVar a("LOCALAPPDATA", nullptr);
        EnvVar b("XDG_CACHE_HOME", dir.file("planted").c_str());
        fs::create_directories(dir.file("planted"));
        fs::create_directory(dir.file("elsewhere"));
        // tavik already exists but as a link to another folder, so preview_folder must return
        // empty instead of following it.
        fs::create_directory_symlink(dir.file("elsewhere"), dir.file("planted/tavik"));
        EXPECT_EQ(preview_folder(), "");
    }
}

TEST(TempFile, PrivateUniqueAndRemoved) {
    ScratchDir dir;
    std::string first, second;
    {
        // Two creates in the same folder must give different names, each with the suffix and the
        // prefix, mode 0600 and no content. Both files are removed when a and b go out of scope,
        // even after a has been written through replace_file.
        temp_file a, b;
        ASSERT_TRUE(a.create(dir.path(), ".jpg"));
        ASSERT_TRUE(b.create(dir.path(), ".jpg"));
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_EQ(first.substr(first.size() - 4), ".jpg");
        EXPECT_EQ(fs::path(first).filename().string().rfind(temp_file_prefix, 0), 0u) << first;
        EXPECT_EQ(mode_of(first), 0600u);
        EXPECT_EQ(file_size(first.c_str()), 0);
        ASSERT_TRUE(replace_file(a.c_str(), pattern(40, 2)));
        EXPECT_EQ(file_size(first.c_str()), 40);
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    // A temporary file that serves an input names it; a long name is cut at a character.
    const std::string long_name = std::string(127, 'a') + "\xC3\xA9" + std::string(100, 'b') + ".jpg";
    for (const std::string& input : {std::string("/some/where/photo.jpg"), long_name}) {
        temp_file t;
        ASSERT_TRUE(t.create(dir.path(), ".jpg", input.c_str()));
        const std::string name = fs::path(t.path()).filename().string();
        const std::string base = fs::path(input).filename().string();
        EXPECT_EQ(name.rfind(std::string(temp_file_prefix) + base.substr(0, 40), 0), 0u) << name;
        EXPECT_LE(name.size(), 160u);
        // The lead byte of the two-byte sequence must not appear, so the cut falls before the
        // sequence and never inside it.
        EXPECT_EQ(name.find('\xC3'), std::string::npos) << name;
    }
    temp_file none;
    // An empty folder name and a folder that does not exist both make create fail.
    EXPECT_FALSE(none.create("", ".png"));
    EXPECT_FALSE(none.create(dir.file("missing"), ".png"));
}

}  // namespace

namespace {

// 1e-38 * 1e-3 is about 1e-41, below the smallest normal float of about 1.18e-38, so the product
// is nonzero only when subnormals are kept. volatile stops the compiler from folding the product
// at compile time.
bool denormals_survive() {
    volatile float tiny = 1e-38f;
    volatile float scale = 1e-3f;
    return tiny * scale != 0.0f;
}

// Flush-to-zero is a per-thread mode; a worker drops what the thread that started it had.
TEST(FloatMode, FlushToZeroAndWorkersStartAtDefault) {
    bool flushed = false, restored = false, worker_default = false;
    // Runs in a thread of its own so that the test thread's float mode is never changed.
    std::thread t([&] {
        set_flush_to_zero_mode();
        flushed = !denormals_survive();
        set_default_float_mode();
        restored = denormals_survive();
        set_flush_to_zero_mode();
        // Started while flush-to-zero is on. worker_thread gets no files to process, and the check
        // after it returns sees the mode it left on this thread.
        std::thread inner([&] {
            std::vector<std::string> none;
            std::atomic<uint64_t> next{0};
            std::atomic<uint32_t> result{0};
            worker_thread(none, &next, default_flags(), &result);
            worker_default = denormals_survive();
        });
        inner.join();
    });
    t.join();
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_TRUE(flushed);
#endif
    EXPECT_TRUE(restored);
    EXPECT_TRUE(worker_default);
}

}  // namespace

namespace {

// "-process=0": nice 19 and the idle I/O class, inherited by threads started afterwards. Checked
// in a child process so that the test program keeps its priority.
TEST(Priority, BackgroundIsNice19AndIdleIo) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        lower_process_priority();
        // Start values no real result can take, so a thread that never ran fails both checks.
        // errno is cleared because getpriority can legitimately return -1.
        int nice_value = -100;
        long ioprio = -1;
        // Read in a thread started after lowering the priority, to show that new threads inherit
        // both settings.
        std::thread t([&] {
            errno = 0;
            nice_value = ::getpriority(PRIO_PROCESS, 0);
            ioprio = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, 0);
        });
        t.join();
        if (nice_value != 19) ::_exit(3);
        // The I/O priority class sits in the bits above bit 13 of the value ioprio_get returns.
        if ((ioprio >> 13) != 3 /* IOPRIO_CLASS_IDLE */) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: nice is not 19, 4: I/O class is not idle";
}

}  // namespace

namespace {

// The thread-local generator repeats the C runtime's rand() sequence for a seed, and what one
// thread draws does not move another thread's sequence.
TEST(ThreadRand, RuntimeSequencePerThread) {
    const std::vector<int> seed_1 = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    auto draw = [](uint32_t seed, std::size_t n) {
        thread_srand(seed);
        std::vector<int> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(thread_rand());
        return out;
    };
    EXPECT_EQ(draw(1, seed_1.size()), seed_1);

    thread_srand(1);
    std::vector<int> mine, theirs;
    mine.push_back(thread_rand());
    // The other thread reseeds with 1 and draws 1000 values between this thread's first and second
    // draws; this thread's sequence must carry on as if nothing happened.
    std::thread other([&] { theirs = draw(1, 1000); });
    other.join();
    for (std::size_t i = 1; i < seed_1.size(); ++i) mine.push_back(thread_rand());
    EXPECT_EQ(mine, seed_1);
    EXPECT_EQ(std::vector<int>(theirs.begin(), theirs.begin() + seed_1.size()), seed_1);
    // Every value drawn must fit in 15 bits, 0 to 0x7FFF.
    for (int v : theirs) ASSERT_LE(v, 0x7FFF);
}

}  // namespace
