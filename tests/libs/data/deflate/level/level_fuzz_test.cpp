// Bounded deterministic fuzz of level_deflate: generated inputs of many shapes and lengths at a
// few levels, with the bound or a random smaller capacity. Every result is 0 or a stream that
// system zlib inflates to the input; with the bound it is never 0. The buffers are exact-size
// heap blocks, so the sanitizer build catches any read or write past them.
#include <gtest/gtest.h>

#include <memory>

#include "level_test_support.h"
#include "reference_codecs.h"

namespace {

using level_test::Bytes;

// Builds an input from random parts: fresh bytes, copies of earlier data at random distances
// (with small edits), runs, and text.
Bytes fuzz_input(level_test::Random& r, size_t length) {
    Bytes b;
    b.reserve(length);
    while (b.size() < length) {
        size_t part = 1 + r.below(r.below(4) == 0 ? 3000 : 60);
        switch (r.below(4)) {
            case 0:
                for (size_t i = 0; i < part; ++i) b.push_back(static_cast<uint8_t>(r.next()));
                break;
            case 1:
                if (!b.empty()) {
                    size_t distance = 1 + r.below(static_cast<uint32_t>(std::min<size_t>(b.size(), 40000)));
                    for (size_t i = 0; i < part; ++i) b.push_back(b[b.size() - distance]);
                    if (r.below(2)) b.back() ^= static_cast<uint8_t>(1 + r.below(255));
                }
                break;
            case 2:
                b.insert(b.end(), part, static_cast<uint8_t>(r.below(3)));
                break;
            default: {
                Bytes t = level_test::text_bytes(part, r.next());
                b.insert(b.end(), t.begin(), t.end());
            }
        }
    }
    b.resize(length);
    return b;
}

TEST(LevelFuzz, RoundTripsOrReportsOverflow) {
    const int rounds = tavik_test::sanitized_build() ? 40 : 150;
    level_test::Random r(20261212);
    for (int level : {0, 4, 6, 8, 12, 77, 80}) {
        std::unique_ptr<LevelCompressor, decltype(&free_level_compressor)> c(create_level_compressor(level),
                                                                             free_level_compressor);
        ASSERT_NE(c, nullptr);
        for (int round = 0; round < rounds; ++round) {
            // Mostly short inputs, sometimes across the 32 KiB window and past 64 KiB.
            size_t length = r.below(3) == 0 ? r.below(100000) : r.below(600);
            Bytes input = fuzz_input(r, length);
            Bytes exact(input);  // exact-size block: no slack after the last byte
            SCOPED_TRACE(testing::Message() << "level " << level << " round " << round << " length " << length);
            uint64_t bound = level_deflate_bound(c.get(), length);
            uint64_t capacity = r.below(2) == 0 ? bound : r.below(static_cast<uint32_t>(bound + 1));
            Bytes out(capacity);
            uint64_t n = level_deflate(c.get(), exact.data(), exact.size(), out.data(), out.size());
            if (capacity == bound) {
                ASSERT_NE(n, 0u);
            }
            if (n == 0) continue;
            ASSERT_LE(n, capacity);
            out.resize(n);
            Bytes back;
            ASSERT_TRUE(tavik_test::zlib_inflate(out, -15, back));
            ASSERT_TRUE(back == input);
        }
    }
}

}  // namespace
