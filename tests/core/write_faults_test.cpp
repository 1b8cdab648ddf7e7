// A write over an input that fails part-way (a short write as on a full disk, a failed fsync, a
// refused rename): the input stays byte for byte as it was, no temporary file remains beside it,
// and a file whose road hit the failure counts as failed. Faults come through the test seam of
// replace_file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "driver.h"
#include "platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tavik_test::read_all;
using tavik_test::ScratchDir;
using tavik_test::write_all;

struct Fault {
    replace_fault step;
    const char* name;
};
const Fault faults[] = {
    {replace_fault::short_write, "short write"},
    {replace_fault::failed_sync, "failed fsync"},
    {replace_fault::failed_rename, "failed rename"},
};

// Clears the seam even when a check fails half-way.
struct FaultScope {
    explicit FaultScope(replace_fault f) { inject_replace_fault(f); }
    ~FaultScope() { inject_replace_fault(replace_fault::none); }
};

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

TEST(WriteFaults, ReplaceFileLeavesTheFileAndNoTemporary) {
    for (const Fault& f : faults) {
        ScratchDir dir;
        fs::create_directory(dir.file("real"));
        const std::vector<uint8_t> original(70000, 0x5A);
        write_all(dir.file("real/photo.jpg"), original);
        ASSERT_EQ(::chmod(dir.file("real/photo.jpg").c_str(), 0640), 0);
        fs::create_symlink("real/photo.jpg", dir.file("link.jpg"));
        const std::vector<uint8_t> fresh(50000, 0xA5);
        FaultScope scope(f.step);
        for (const char* path : {"real/photo.jpg", "link.jpg"}) {
            EXPECT_FALSE(replace_file(dir.file(path).c_str(), fresh)) << f.name << " " << path;
            EXPECT_EQ(read_all(dir.file("real/photo.jpg")), original) << f.name << " " << path;
        }
        EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"photo.jpg"}) << f.name;
        // A file that did not exist is not created either.
        EXPECT_FALSE(replace_file(dir.file("real/new.jpg").c_str(), fresh)) << f.name;
        EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"photo.jpg"}) << f.name;
    }
    ScratchDir dir;
    write_all(dir.file("a.png"), std::vector<uint8_t>(10, 1));
    EXPECT_TRUE(replace_file(dir.file("a.png").c_str(), std::vector<uint8_t>(5, 2)));
    EXPECT_EQ(read_all(dir.file("a.png")), std::vector<uint8_t>(5, 2));
}

// Through each road (JPEG, still PNG, animated PNG): the file would be rewritten smaller
// without the fault.
TEST(WriteFaults, ARoadThatCannotWriteFailsTheFileAndLeavesIt) {
    struct Input {
        const char* fixture;  // under tests/data
        const char* name;
    };
    const Input inputs[] = {
        {"samples/endless-sky-badlands5.jpg", "photo.jpg"},
        {"deflate/gnome-help-input-methods-switcher.png", "still.png"},
        {"apng/blend_op_over_near_transparent.png", "animation.png"},
    };
    default_flags flags;
    flags.lossless = 1;
    flags.worker_count = 1;
    for (const Input& in : inputs) {
        const std::vector<uint8_t> original = read_all(tavik_test::data_dir() + "/" + in.fixture);
        {
            ScratchDir dir;
            write_all(dir.file(in.name), original);
            ASSERT_EQ(process_file(dir.file(in.name).c_str(), flags), 0) << in.name;
            ASSERT_LT(read_all(dir.file(in.name)).size(), original.size()) << in.name << " is not rewritten";
        }
        for (const Fault& f : faults) {
            ScratchDir dir;
            write_all(dir.file(in.name), original);
            FaultScope scope(f.step);
            EXPECT_EQ(process_file(dir.file(in.name).c_str(), flags), 1) << in.name << ", " << f.name;
            EXPECT_EQ(read_all(dir.file(in.name)), original) << in.name << ", " << f.name;
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{in.name}) << in.name << ", " << f.name;
        }
    }
}

}  // namespace
