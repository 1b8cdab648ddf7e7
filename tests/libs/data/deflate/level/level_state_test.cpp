// A compressor keeps no state between calls, and separate compressors run in parallel: the same
// input always gives the same bytes, whatever was compressed before and on other threads.
#include <gtest/gtest.h>

#include <thread>

#include "level_test_support.h"

namespace {

using level_test::Bytes;

// For each level the expected bytes come from a compressor that has compressed nothing before. The
// reused one first compresses b, a and b, then a again. Any window, table or statistics left over
// from an earlier call would change the final output and fail the comparison.
TEST(LevelState, EveryCallStartsAfresh) {
    const Bytes a = level_test::text_bytes(120000, 61);
    const Bytes b = level_test::run_bytes(90000, 62);
    for (int level : level_test::all_levels()) {
        LevelCompressor* fresh = create_level_compressor(level);
        const Bytes expected = level_test::compress_raw(fresh, a);
        free_level_compressor(fresh);

        LevelCompressor* reused = create_level_compressor(level);
        level_test::compress_raw(reused, b);
        level_test::compress_raw(reused, a);
        level_test::compress_raw(reused, b);
        EXPECT_EQ(level_test::compress_raw(reused, a), expected) << "level " << level;
        free_level_compressor(reused);
    }
}

// Four levels on eight threads: thread i uses levels[i % 4], so each level runs twice at once,
// each run with its own compressor. Every result must equal the sequential zlib-container output
// for the same level.
TEST(LevelState, SeparateCompressorsRunInParallel) {
    const Bytes input = level_test::text_bytes(200000, 63);
    const std::vector<int> levels = {1, 6, 9, 77};
    std::vector<Bytes> sequential;
    for (int level : levels) {
        LevelCompressor* c = create_level_compressor(level);
        sequential.push_back(level_test::compress_zlib(c, input));
        free_level_compressor(c);
    }
    std::vector<Bytes> parallel(levels.size() * 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < parallel.size(); ++i) {
        // i is captured by value so each thread keeps its own index. parallel is sized before any
        // thread starts, so no element moves while the threads write to it.
        threads.emplace_back([&, i] {
            LevelCompressor* c = create_level_compressor(levels[i % levels.size()]);
            parallel[i] = level_test::compress_zlib(c, input);
            free_level_compressor(c);
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < parallel.size(); ++i) EXPECT_EQ(parallel[i], sequential[i % levels.size()]) << i;
}

}  // namespace
