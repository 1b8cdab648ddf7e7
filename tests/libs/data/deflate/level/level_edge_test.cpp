// Edge cases of the level-based deflate library: the level table, short and empty inputs, the
// bounds and tight output capacities, block splitting and block types, and the Huffman builder.
#include <gtest/gtest.h>

#include "level_internal.h"
#include "level_test_support.h"

namespace {

using level_test::Bytes;

// Lets unique_ptr release compressors through the library's own free.
struct CompressorDeleter {
    void operator()(LevelCompressor* c) const { free_level_compressor(c); }
};
using CompressorPtr = std::unique_ptr<LevelCompressor, CompressorDeleter>;
// The pointer is null when the level has no compressor.
CompressorPtr make(int level) { return CompressorPtr(create_level_compressor(level)); }

TEST(LevelTable, LevelsOutsideTheTableHaveNoCompressor) {
    for (int level : {-1, -100, 14, 50, 76, 78, 79, 81, 87, 90, 1000}) {
        EXPECT_EQ(make(level), nullptr) << level;
    }
    for (int level : level_test::all_levels()) {
        EXPECT_NE(make(level), nullptr) << level;
    }
    // Freeing null must be accepted.
    free_level_compressor(nullptr);
}

TEST(LevelTable, StaticCodesAreTheFixedCodesOfRfc1951) {
    CompressorPtr c = make(6);
    for (int s = 0; s < 288; ++s) {
        // Fixed lengths: symbols 0 to 143 use 8 bits, 144 to 255 use 9, 256 to 279 use 7 and 280
        // to 287 use 8; all 32 offset codes use 5.
        int expected = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        ASSERT_EQ(c->static_codes.litlen_lengths[s], expected) << s;
    }
    for (int s = 0; s < 32; ++s) {
        ASSERT_EQ(c->static_codes.offset_lengths[s], 5) << s;
    }
    // Canonical codes, sent bit-reversed: literal 0 is 00110000, end of block 0000000.
    EXPECT_EQ(c->static_codes.litlen_codewords[0], 0x0Cu);
    EXPECT_EQ(c->static_codes.litlen_codewords[256], 0u);
}

TEST(LevelShortInput, EmptyInputIsOneStoredBlockAtEveryLevel) {
    for (int level : level_test::all_levels()) {
        CompressorPtr c = make(level);
        // 0x01 sets BFINAL with block type 00 (stored), then LEN 0x0000 and its complement NLEN
        // 0xFFFF.
        EXPECT_EQ(level_test::compress_raw(c.get(), {}), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF})) << level;
        // The top two bits of the second header byte carry FLEVEL (00 below level 2, 01 below 6,
        // 10 below 8, 11 otherwise), with check bits making the pair divisible by 31, e.g. 0x789C
        // = 30876 = 31 * 996; the trailer 00 00 00 01 is the big-endian Adler-32 of empty input.
        uint8_t flags = level < 2 ? 0x01 : level < 6 ? 0x5E : level < 8 ? 0x9C : 0xDA;
        EXPECT_EQ(level_test::compress_zlib(c.get(), {}),
                  (Bytes{0x78, flags, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}))
            << level;
    }
}

TEST(LevelShortInput, FifteenBytesAreStoredAndSixteenGoThroughTheStrategy) {
    Bytes fifteen(15, 'a');
    Bytes sixteen(16, 'a');
    for (int level : level_test::all_levels()) {
        SCOPED_TRACE(level);
        CompressorPtr c = make(level);
        Bytes raw = level_test::compress_raw(c.get(), fifteen);
        // One header byte, 2 bytes LEN, 2 bytes NLEN and 15 data bytes make 20, so the data starts
        // at offset 5.
        ASSERT_EQ(raw.size(), 20u);
        EXPECT_EQ(raw[0], 0x01);
        EXPECT_TRUE(std::equal(fifteen.begin(), fifteen.end(), raw.begin() + 5));
        // Capacity must exceed length + 13.
        EXPECT_EQ(level_test::compress_raw(c.get(), fifteen, 28).size(), 0u);
        EXPECT_EQ(level_test::compress_raw(c.get(), fifteen, 29).size(), 20u);

        level_test::Trace trace = level_test::trace_deflate(level_test::compress_raw(c.get(), sixteen));
        ASSERT_TRUE(trace.ok);
        EXPECT_EQ(trace.out, sixteen);
        ASSERT_EQ(trace.blocks.size(), 1u);
        EXPECT_NE(trace.blocks[0].type, 0) << "a run of 16 equal bytes is coded, not stored";
        // Every level except 77 is expected to code the run with at least one match.
        EXPECT_EQ(trace.blocks[0].matches > 0, level != 77);
    }
}

// A match is searched only where at least 5 bytes remain: "abcde" repeats 10 bytes on with 5
// bytes left, "abcd" with 4 left stays literal.
TEST(LevelShortInput, NoMatchSearchWithinFiveBytesOfTheEnd) {
    const std::string inputs[2] = {"xabcdefghijabcde", "xabcdefghijkabcd"};
    for (int level : level_test::all_levels()) {
        CompressorPtr c = make(level);
        for (int i = 0; i < 2; ++i) {
            const Bytes data(inputs[i].begin(), inputs[i].end());
            level_test::Trace trace = level_test::trace_deflate(level_test::compress_raw(c.get(), data));
            ASSERT_TRUE(trace.ok);
            ASSERT_EQ(trace.out, data);
            // Only the first input, at any level but 77, should yield exactly one match.
            const bool expect_match = level != 77 && i == 0;
            EXPECT_EQ(trace.blocks[0].matches, expect_match ? 1u : 0u) << "level " << level << " " << inputs[i];
        }
    }
}

TEST(LevelBounds, BoundValues) {
    // One byte past 10000 raises the bound by 6, from 10014 to 10020.
    EXPECT_EQ(level_deflate_bound(nullptr, 0), 14u);
    EXPECT_EQ(level_deflate_bound(nullptr, 10000), 10014u);
    EXPECT_EQ(level_deflate_bound(nullptr, 10001), 10020u);
    // Each zlib bound is the raw bound plus 6, for the 2-byte header and the 4-byte Adler-32
    // trailer.
    EXPECT_EQ(level_zlib_bound(nullptr, 0), 20u);
    EXPECT_EQ(level_zlib_bound(nullptr, 10001), 10026u);
}

// Writes into a buffer with a guard zone after the capacity; checks nothing lands there.
uint64_t compress_guarded(LevelCompressor* c, const Bytes& in, uint64_t capacity, Bytes& out, bool zlib) {
    // 64 guard bytes of 0xA5 follow the capacity, so any change there means a write past it.
    Bytes buffer(capacity + 64, 0xA5);
    uint64_t n = zlib ? level_zlib_deflate(c, in.data(), in.size(), buffer.data(), capacity)
                      : level_deflate(c, in.data(), in.size(), buffer.data(), capacity);
    for (size_t i = capacity; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "write past the capacity";
    }
    // A result of 0 leaves out empty.
    out.assign(buffer.begin(), buffer.begin() + n);
    return n;
}

// Around the size of the real output, every capacity either gives the whole stream or 0; the
// overflow of a multi-block stream happens in its last block here.
TEST(LevelBounds, TightCapacitiesGiveTheWholeStreamOrZero) {
    const Bytes text = level_test::text_bytes(350000, 21);
    const Bytes random = level_test::random_bytes(20000, 22);
    for (int level : {0, 6, 9, 77}) {
        CompressorPtr c = make(level);
        for (const Bytes* input : {&text, &random}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " size " << input->size());
            const Bytes full = level_test::compress_raw(c.get(), *input);
            ASSERT_NE(full.size(), 0u);
            // The capacities cover an empty buffer, a few bytes, half the stream and the range
            // just around the stream's size.
            for (uint64_t capacity : {uint64_t{0}, uint64_t{6}, uint64_t{7}, uint64_t{8}, uint64_t{full.size() / 2},
                                      uint64_t{full.size()}, uint64_t{full.size() + 7}, uint64_t{full.size() + 8},
                                      uint64_t{full.size() + 9}, uint64_t{full.size() + 100}}) {
                Bytes out;
                uint64_t n = compress_guarded(c.get(), *input, capacity, out, false);
                if (n != 0) {
                    EXPECT_EQ(out, full) << capacity;
                }
                // The stream needs 8 bytes of slack: with full = 1000, capacities up to 1007 give
                // 0, 1008 may give either result, and 1009 or more give all 1000 bytes.
                if (capacity < full.size() + 8) {
                    EXPECT_EQ(n, 0u) << capacity;
                }
                if (capacity >= full.size() + 9) {
                    EXPECT_EQ(n, full.size()) << capacity;
                }
                // The zlib call gets 6 more bytes for header and trailer, so the thresholds carry
                // over: with full = 1000, capacity 1009 becomes 1015 and yields 1006 bytes.
                n = compress_guarded(c.get(), *input, capacity + 6, out, true);
                if (capacity >= full.size() + 9) {
                    EXPECT_EQ(n, full.size() + 6) << capacity;
                }
                if (n == 0) {
                    EXPECT_LT(capacity, full.size() + 9);
                }
            }
        }
    }
}

TEST(LevelBlocks, StoredBlockOf65536BytesIsWrittenAsTwo) {
    const Bytes random = level_test::random_bytes(65536, 31);
    for (int level : {1, 77}) {
        CompressorPtr c = make(level);
        level_test::Trace trace = level_test::trace_deflate(level_test::compress_raw(c.get(), random));
        ASSERT_TRUE(trace.ok);
        EXPECT_EQ(trace.out, random);
        // LEN is a 16-bit field, so 65536 stored bytes need a non-final block of 65535 and a final
        // block of 1.
        ASSERT_EQ(trace.blocks.size(), 2u);
        EXPECT_EQ(trace.blocks[0].type, 0);
        EXPECT_EQ(trace.blocks[0].bytes, 65535u);
        EXPECT_FALSE(trace.blocks[0].final);
        EXPECT_EQ(trace.blocks[1].type, 0);
        EXPECT_EQ(trace.blocks[1].bytes, 1u);
        EXPECT_TRUE(trace.blocks[1].final);
    }
}

TEST(LevelBlocks, SingleLiteralValueGetsOneBitCodewords) {
    CompressorPtr c = make(77);
    const Bytes same(50000, 'q');
    level_test::Trace trace = level_test::trace_deflate(level_test::compress_raw(c.get(), same));
    ASSERT_TRUE(trace.ok);
    ASSERT_EQ(trace.blocks.size(), 1u);
    // Type 2 is a block with dynamic Huffman codes.
    ASSERT_EQ(trace.blocks[0].type, 2);
    const auto& lengths = trace.blocks[0].litlen_lengths;
    // Only 'q' and end of block occur, so each gets a one-bit codeword.
    EXPECT_EQ(lengths['q'], 1);
    EXPECT_EQ(lengths[256], 1);
    // 50,000 one-bit literals plus a small header.
    EXPECT_LT(level_test::compress_raw(c.get(), same).size(), 50000u / 8 + 64);
}

// Bytes drawn independently from one skewed distribution: uniform statistics throughout.
Bytes uniform_statistics(size_t n, uint64_t seed) {
    level_test::Random r(seed);
    Bytes b(n);
    for (auto& x : b) {
        // Half the bytes are 'e' to 'g', 30% 'a' to 'g' and 20% 'A' to 'Z'; e.g. v = 613 gives 'a'
        // + 613 % 7 = 'e'.
        uint32_t v = r.below(1000);
        x = static_cast<uint8_t>(v < 500 ? 'e' + v % 3 : v < 800 ? 'a' + v % 7 : 'A' + v % 26);
    }
    return b;
}

TEST(LevelBlocks, UniformStatisticsOfAMillionBytesGiveFourBlocks) {
    const Bytes data = uniform_statistics(1000000, 41);
    for (int level : {1, 6, 77}) {
        CompressorPtr c = make(level);
        level_test::Trace trace = level_test::trace_deflate(level_test::compress_raw(c.get(), data));
        ASSERT_TRUE(trace.ok) << level;
        ASSERT_EQ(trace.blocks.size(), 4u) << level;
        // The first block must end at 300000 bytes or just past it.
        EXPECT_GE(trace.blocks[0].bytes, 300000u) << level;
        EXPECT_LE(trace.blocks[0].bytes, 300000u + 257) << "plus the tail of its last match";
        EXPECT_EQ(trace.blocks[3].final, true);
    }
}

// Content that changes every 6,000 bytes: blocks end at changes, but never before 10,000 bytes
// and never within 10,000 bytes of the end of the input.
TEST(LevelBlocks, SplitsRespectTheMinimumDistances) {
    Bytes data;
    // Text parts (even i) alternate with random parts (odd i) of 6000 bytes each; 34 parts give
    // 204000 bytes.
    for (int i = 0; data.size() < 200000; ++i) {
        Bytes part = i % 2 ? level_test::random_bytes(6000, 50 + i) : level_test::text_bytes(6000, 50 + i);
        data.insert(data.end(), part.begin(), part.end());
    }
    for (int level : {1, 6, 9, 77}) {
        CompressorPtr c = make(level);
        level_test::Trace trace = level_test::trace_deflate(level_test::compress_raw(c.get(), data));
        ASSERT_TRUE(trace.ok) << level;
        ASSERT_EQ(trace.out, data);
        size_t blocks = 0;
        size_t position = 0;
        for (size_t i = 0; i < trace.blocks.size(); ++i) {
            const auto& block = trace.blocks[i];
            position += block.bytes;
            // Stored data is cut into blocks of at most 65,535 bytes; count real block ends.
            if (block.type == 0 && block.bytes == 65535 && i + 1 < trace.blocks.size()) continue;
            ++blocks;
        }
        EXPECT_GT(blocks, 1u) << "the content changes, so the data is split; level " << level;
        position = 0;
        size_t block_bytes = 0;
        for (size_t i = 0; i < trace.blocks.size(); ++i) {
            block_bytes += trace.blocks[i].bytes;
            position += trace.blocks[i].bytes;
            // Full stored pieces add their bytes to block_bytes, and the check waits for the block
            // that ends the split.
            if (trace.blocks[i].type == 0 && trace.blocks[i].bytes == 65535) continue;
            // Each split block holds at least 10000 bytes, stored pieces included.
            EXPECT_GE(block_bytes, 10000u) << "level " << level << " block ending at " << position;
            if (i + 1 < trace.blocks.size()) {
                // Every block but the last must end at least 10000 bytes before the end of the
                // input.
                EXPECT_GE(data.size() - position, 10000u) << level;
            }
            block_bytes = 0;
        }
    }
}

TEST(LevelMatchFinder, RebaseMovesPositionsDownOneWindowAndEmptiesOldOnes) {
    std::vector<int16_t> table(128);
    const int16_t before[] = {-32768, -32767, -1, 0, 1, 12345, 32767};
    // Positive positions drop by 32768 and all others become -32768: 1 gives -32767, 12345 gives
    // -20423 and 32767 gives -1, while -32767, -1 and 0 become -32768.
    const int16_t after[] = {-32768, -32768, -32768, -32768, -32767, 12345 - 32768, -1};
    // The 7 values repeat over 128 entries, so each one appears at many offsets.
    for (size_t i = 0; i < table.size(); ++i) table[i] = before[i % 7];
    level_lib::rebase_positions(table.data(), table.size());
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i], after[i % 7]) << i;
}

TEST(LevelAlloc, AlignedBlocksAreAlignedAndWholeAndBadAlignmentsFail) {
    for (size_t alignment : {1, 8, 16, 64, 4096}) {
        for (size_t size : {0, 1, 100, 70000}) {
            // Every tested alignment is a power of two, and even size 0 must give a non-null
            // block.
            void* p = level_aligned_alloc(alignment, size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
            std::memset(p, 0x5A, size);  // the whole size is usable (sanitizer build)
            level_aligned_free(p);
        }
    }
    // 24 is not a power of two, so the allocation must fail.
    EXPECT_EQ(level_aligned_alloc(24, 10), nullptr);
    // A size this close to SIZE_MAX must fail too.
    EXPECT_EQ(level_aligned_alloc(16, SIZE_MAX - 8), nullptr);
    // Freeing null must be accepted.
    level_aligned_free(nullptr);
}

// ---- The Huffman code builder ----

void expect_complete_limited_code(const std::vector<uint32_t>& freq, uint32_t max_length) {
    const uint32_t n = static_cast<uint32_t>(freq.size());
    // The 99 fill makes any entry the builder does not write stand out.
    std::vector<uint8_t> lengths(n, 99);
    std::vector<uint32_t> codewords(n, 99);
    level_lib::build_level_huffman_code(n, max_length, freq.data(), lengths.data(), codewords.data());
    double kraft = 0;
    size_t used = 0;
    for (uint32_t s = 0; s < n; ++s) {
        if (freq[s] == 0) {
            // A single used symbol pairs with symbol 0 or 1; otherwise unused symbols get nothing.
            continue;
        }
        ++used;
        EXPECT_GE(lengths[s], 1);
        EXPECT_LE(lengths[s], max_length);
    }
    for (uint32_t s = 0; s < n; ++s)
        if (lengths[s] != 0) kraft += 1.0 / double(1u << lengths[s]);
    if (used > 0) {
        EXPECT_DOUBLE_EQ(kraft, 1.0);
    }
    // More frequent symbols never get longer codewords.
    for (uint32_t a = 0; a < n; ++a)
        for (uint32_t b = 0; b < n; ++b)
            if (freq[a] > freq[b] && freq[b] != 0) {
                EXPECT_LE(lengths[a], lengths[b]);
            }
    // Prefix-free: no codeword (bit-reversed on output) is a prefix of another.
    for (uint32_t a = 0; a < n; ++a)
        for (uint32_t b = 0; b < n; ++b)
            if (a != b && lengths[a] != 0 && lengths[b] != 0 && lengths[a] <= lengths[b]) {
                // Codewords are stored bit-reversed, so a prefix in sending order lies in the low
                // bits: codeword 0 of length 1 prefixes 0b10 of length 2, since 0b10 & 1 = 0.
                uint32_t mask = (1u << lengths[a]) - 1;
                EXPECT_NE(codewords[a], codewords[b] & mask) << a << " " << b;
            }
}

TEST(LevelHuffman, LengthLimitsHoldAndCodesAreComplete) {
    // Fibonacci frequencies would need codewords far longer than the limits.
    for (auto [n, limit] : {std::pair{288u, 14u}, std::pair{32u, 15u}, std::pair{19u, 7u}}) {
        std::vector<uint32_t> freq(n, 0);
        uint32_t a = 1, b = 1;
        // The 28 Fibonacci values go to index s*7 mod n; for n = 19, s = 19 lands on index 0 and
        // overwrites the value from s = 0.
        for (uint32_t s = 0; s < n && s < 28; ++s) {
            freq[(s * 7) % n] = a;
            uint32_t next = a + b;
            a = b;
            b = next;
        }
        SCOPED_TRACE(n);
        expect_complete_limited_code(freq, limit);
        // Equal frequencies, and random ones with about a third zero, must meet the same checks.
        std::vector<uint32_t> flat(n, 5);
        expect_complete_limited_code(flat, limit);
        level_test::Random r(n);
        std::vector<uint32_t> random(n);
        for (auto& f : random) f = r.below(3) == 0 ? 0 : r.below(100000);
        expect_complete_limited_code(random, limit);
    }
}

TEST(LevelHuffman, NoneOrOneUsedSymbol) {
    std::vector<uint32_t> freq(32, 0);
    uint8_t lengths[32];
    uint32_t codewords[32];
    level_lib::build_level_huffman_code(32, 15, freq.data(), lengths, codewords);
    for (int s = 0; s < 32; ++s) {
        // With no used symbol, every length and codeword is 0.
        EXPECT_EQ(lengths[s] | codewords[s], 0u);
    }
    freq[9] = 4;
    level_lib::build_level_huffman_code(32, 15, freq.data(), lengths, codewords);
    // A lone symbol 9 is paired with symbol 0: both get one bit, with codeword 0 for symbol 0 and
    // 1 for symbol 9.
    EXPECT_EQ(lengths[0], 1);
    EXPECT_EQ(codewords[0], 0u);
    EXPECT_EQ(lengths[9], 1);
    EXPECT_EQ(codewords[9], 1u);
    freq[9] = 0;
    freq[0] = 4;
    level_lib::build_level_huffman_code(32, 15, freq.data(), lengths, codewords);
    // A lone symbol 0 is paired with symbol 1 instead.
    EXPECT_EQ(lengths[0], 1);
    EXPECT_EQ(lengths[1], 1);
    EXPECT_EQ(codewords[1], 1u);
}

TEST(LevelSplit, FirstCheckMergesAndChangedStatisticsEndTheBlock) {
    level_lib::SplitStats s;
    level_lib::reset_split_stats(s);
    for (int i = 0; i < 600; ++i) level_lib::observe(s, i % 4);
    // The first check returns false and merges the new observations into the totals, leaving 600
    // total and 0 new.
    EXPECT_FALSE(level_lib::block_split_check(s, 20000));
    EXPECT_EQ(s.total_count, 600u);
    EXPECT_EQ(s.new_count, 0u);
    for (int i = 0; i < 600; ++i) level_lib::observe(s, i % 4);
    EXPECT_FALSE(level_lib::block_split_check(s, 20000)) << "same distribution";
    for (int i = 0; i < 600; ++i) level_lib::observe(s, 8 + i % 2);
    // The new batch holds only symbols 8 and 9, which the totals lack, so the check reports a
    // split.
    EXPECT_TRUE(level_lib::block_split_check(s, 20000)) << "matches only where literals were";
}

}  // namespace
