// The test environment itself: the fixtures are there and the binary was built.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

TEST(TestSupport, FixturesAndBinaryExist) {
    EXPECT_TRUE(std::filesystem::exists(tavik_test::data_dir() + "/samples/endless-sky-badlands5.jpg"));
    EXPECT_TRUE(std::filesystem::exists(tavik_test::tavik_binary()));
}

TEST(TestSupport, ScratchDirIsRemoved) {
    std::string kept;
    {
        tavik_test::ScratchDir dir;
        kept = dir.path();
        tavik_test::write_all(dir.file("a"), {1, 2, 3});
        EXPECT_EQ(tavik_test::read_all(dir.file("a")).size(), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}
