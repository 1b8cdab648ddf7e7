// The optimal-parse engine's output depends only on its input and options: threaded output is the
// same on every run, a thread's earlier inputs do not change it, and large inputs are cut into
// master segments whose ends are block ends.
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "optimal_test_util.h"
#include "reference_codecs.h"
#include "test_support.h"

namespace {

using namespace optimal_test;
using tavik_optimal::OptimalOptions;
using tavik_optimal::options_from_level;

Bytes mixed_input(size_t n) {
    Bytes rows = sample_rows();
    Bytes out;
    out.reserve(n);
    uint32_t seed = 1;
    while (out.size() < n) {
        Bytes part = (seed % 3 == 0) ? text_bytes(40000, seed) : (seed % 3 == 1) ? runs_bytes(30000, seed) : rows;
        out.insert(out.end(), part.begin(), part.end());
        seed++;
    }
    out.resize(n);
    return out;
}

// Uncompressed offsets at which the blocks of a raw DEFLATE stream end, read with zlib's Z_BLOCK.
std::vector<size_t> block_ends(const Bytes& packed, size_t size) {
    std::vector<size_t> ends;
    Bytes out(size + 1);
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return ends;
    zs.next_in = const_cast<Bytef*>(packed.data());
    zs.avail_in = uInt(packed.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    for (;;) {
        int rc = inflate(&zs, Z_BLOCK);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        // data_type bit 7: stopped at the end of a block header or block; bit 6: last block.
        if ((zs.data_type & 128) && (ends.empty() || ends.back() != zs.total_out)) ends.push_back(zs.total_out);
        if (rc == Z_STREAM_END) break;
    }
    inflateEnd(&zs);
    return ends;
}

TEST(OptimalDeterminism, ThreadedOutputRepeats) {
    Bytes in = mixed_input(tavik_test::sanitized_build() ? 150000 : 600000);
    for (uint32_t level : {2u, 5u, 7u}) {
        Bytes first;
        for (uint32_t threads : {2u, 8u, 2u, 8u}) {
            OptimalOptions o;
            options_from_level(&o, level, threads, 1, level == 5 ? 2 : -1, 0);
            Bytes packed = compress(o, in);
            if (first.empty()) {
                first = packed;
                Bytes back;
                ASSERT_TRUE(tavik_test::zlib_inflate(packed, -15, back));
                ASSERT_TRUE(back == in);
            } else {
                EXPECT_TRUE(packed == first) << "level " << level << " threads " << threads;
            }
        }
    }
}

TEST(OptimalDeterminism, EarlierInputsOfAThreadDoNotMatter) {
    // Level 7 on one thread carries statistics from block to block (with one iteration the
    // second block reads them before any block of the call wrote them); threads 0 also blends them
    // into single-pass blocks; level 5 with extra passes re-splits. A thread that compressed
    // something else first must give the same bytes as a fresh one.
    Bytes earlier = text_bytes(120000, 77);
    Bytes in = mixed_input(tavik_test::sanitized_build() ? 60000 : 200000);
    struct Case {
        uint32_t level;
        uint32_t threads;
        int tuning;
        int iterations;
    };
    const Case cases[] = {{7, 1, 1, 1}, {7, 1, 1, 4}, {2, 0, 1, 1}, {4, 0, 0, 2}, {10005, 1, 1, 2}};
    for (const Case& c : cases) {
        OptimalOptions o;
        options_from_level(&o, c.level, c.threads, c.tuning, c.iterations, 0);
        Bytes fresh, reused;
        std::thread([&] { fresh = compress(o, in); }).join();
        std::thread([&] {
            compress(o, earlier);
            reused = compress(o, in);
        }).join();
        EXPECT_TRUE(fresh == reused) << "level " << c.level << " threads " << c.threads;
        Bytes back;
        ASSERT_TRUE(tavik_test::zlib_inflate(fresh, -15, back));
        EXPECT_TRUE(back == in);
    }
}

TEST(OptimalDeterminism, MasterSegmentsEndBlocks) {
    // 5,000,001 bytes are two master segments, the second of one byte; with the tuning flag off
    // and one iteration segments are 2,000,000 bytes.
    struct Case {
        size_t size;
        uint32_t threads;
        int tuning;
        std::vector<size_t> segment_ends;
    };
    const Case cases[] = {
        {5000001, 8, 1, {5000000, 5000001}},
        {6500000, 1, 0, {2000000, 4000000, 6000000, 6500000}},
    };
    for (const Case& c : cases) {
        Bytes in = mixed_input(c.size);
        OptimalOptions o;
        options_from_level(&o, 2, c.threads, c.tuning, 1, 0);
        Bytes packed = compress(o, in);
        Bytes back;
        ASSERT_TRUE(tavik_test::zlib_inflate(packed, -15, back));
        ASSERT_TRUE(back == in);
        std::vector<size_t> ends = block_ends(packed, in.size());
        for (size_t e : c.segment_ends) {
            EXPECT_NE(std::find(ends.begin(), ends.end(), e), ends.end()) << "segment end " << e;
        }
    }
}

}  // namespace
