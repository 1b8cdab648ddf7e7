// The optimal-parse engine earns its cost: on the filtered rows of real PNG files it beats system
// zlib at level 9 and the level library at its level 13, and more iterations are not worse in
// total.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "level_deflate.h"
#include "optimal_test_util.h"
#include "test_support.h"

namespace {

using namespace optimal_test;
using tavik_optimal::OptimalOptions;
using tavik_optimal::options_from_level;

// Filtered rows of the corpus's valid PNG screenshots, icons and sprites, smallest first, up to
// `budget` bytes in total.
std::vector<Bytes> corpus_rows(size_t budget) {
    std::vector<std::pair<size_t, std::string>> files;
    std::ifstream index(tavik_test::corpus_dir() + "/INDEX.tsv");
    std::string line;
    while (std::getline(index, line)) {
        std::stringstream fields(line);
        std::string path, bytes, format, malformed;
        std::getline(fields, path, '\t');
        std::getline(fields, bytes, '\t');
        std::getline(fields, format, '\t');
        std::getline(fields, malformed, '\t');
        if (format != "png" || malformed != "no") continue;
        if (path.rfind("screenshots/", 0) != 0 && path.rfind("icons/", 0) != 0 && path.rfind("sprites/", 0) != 0) {
            continue;
        }
        files.push_back({std::stoul(bytes), path});
    }
    std::sort(files.begin(), files.end());
    std::vector<Bytes> rows;
    size_t total = 0;
    for (auto& [size, path] : files) {
        Bytes r = png_filtered_rows(tavik_test::corpus_dir() + "/" + path);
        if (r.size() < 2000 || total + r.size() > budget) continue;
        total += r.size();
        rows.push_back(std::move(r));
    }
    return rows;
}

size_t total_size(const std::vector<Bytes>& rows, uint32_t level, int iterations) {
    size_t total = 0;
    for (const Bytes& r : rows) {
        OptimalOptions o;
        options_from_level(&o, level, 1, 1, iterations, 0);
        Bytes packed = compress(o, r);
        Bytes back;
        EXPECT_TRUE(zlib_inflate(packed, true, back) && back == r);
        total += packed.size();
    }
    return total;
}

size_t level_size(const Bytes& in, int32_t level) {
    LevelCompressor* c = create_level_compressor(level);
    EXPECT_NE(c, nullptr);
    if (!c) return 0;
    Bytes out(level_deflate_bound(c, in.size()));
    size_t n = level_deflate(c, in.data(), in.size(), out.data(), out.size());
    free_level_compressor(c);
    return n;
}

TEST(OptimalSanity, SmallerThanZlibNineAndLevelThirteenOnCorpusRows) {
    if (tavik_test::corpus_dir().empty()) GTEST_SKIP() << "corpus not available";
    std::vector<Bytes> rows = corpus_rows(tavik_test::sanitized_build() ? 300000 : 1500000);
    ASSERT_FALSE(rows.empty());
    size_t zlib9 = 0, level13 = 0;
    for (const Bytes& r : rows) {
        zlib9 += zlib_deflate(r, 9).size();
        level13 += level_size(r, 13);
    }
    size_t one = total_size(rows, 5, 1);
    size_t more = total_size(rows, 5, tavik_test::sanitized_build() ? 2 : 8);
    EXPECT_LT(one, zlib9);
    EXPECT_LT(one, level13);
    EXPECT_LE(more, one);
    // The target: at least 5% below zlib -9 at the PNG optimiser's settings.
    EXPECT_LT(double(more), 0.95 * double(zlib9));
}

}  // namespace
