// The optimal-parse engine earns its cost: on the filtered rows of real PNG files it beats system
// zlib at level 9 and the level library at its level 13, and more iterations are not worse in
// total.
#include <gtest/gtest.h>

#include <algorithm>

#include "level_deflate.h"
#include "optimal_test_util.h"
#include "reference_codecs.h"
#include "test_support.h"

namespace {

using namespace optimal_test;
using tavik_optimal::OptimalOptions;
using tavik_optimal::options_from_level;

// Filtered rows of the corpus's valid PNG screenshots, icons and sprites, smallest first, up to
// `budget` bytes in total.
std::vector<Bytes> corpus_rows(size_t budget) {
    std::vector<std::pair<size_t, std::string>> files;
    for (const tavik_test::CorpusEntry& e : tavik_test::corpus_index()) {
        if (e.format != "png" || e.malformed) continue;
        if (e.path.rfind("screenshots/", 0) != 0 && e.path.rfind("icons/", 0) != 0 &&
            e.path.rfind("sprites/", 0) != 0) {
            continue;
        }
        files.push_back({size_t(e.bytes), e.path});
    }
    std::sort(files.begin(), files.end());
    std::vector<Bytes> rows;
    size_t total = 0;
    for (auto& [size, path] : files) {
        Bytes r = tavik_test::png_filtered_rows(tavik_test::read_all(tavik_test::corpus_dir() + "/" + path));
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
        EXPECT_TRUE(tavik_test::zlib_inflate(packed, -15, back) && back == r);
        total += packed.size();
    }
    return total;
}

size_t level_size(const Bytes& in, int32_t level) {
    level_lib::LevelCompressor* c = level_lib::create_level_compressor(level);
    EXPECT_NE(c, nullptr);
    if (!c) return 0;
    Bytes out(level_lib::level_deflate_bound(c, in.size()));
    size_t n = level_lib::level_deflate(c, in.data(), in.size(), out.data(), out.size());
    level_lib::free_level_compressor(c);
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
    // What the engine is there for: at least 5% below zlib -9 at the PNG optimiser's settings.
    EXPECT_LT(double(more), 0.95 * double(zlib9));
}

}  // namespace
