// Huffman coding: the standard tables against cjpeg's, the optimal builder's limits and
// optimality (jpegtran -optimize gains nothing), DC difference coding and the bit writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"
#include "jpgenc_test_util.h"
#include "test_support.h"

namespace {

using jpgenc_test::Segments;

// Kraft sum of the counts in units of 2^-16, and the code lengths in symbol order.
uint64_t Kraft(const jpgenc::HuffmanTableSpec& t) {
    uint64_t k = 0;
    for (int l = 1; l <= 16; ++l) k += uint64_t{t.counts[l - 1]} << (16 - l);
    return k;
}

std::map<int, int> Lengths(const jpgenc::HuffmanTableSpec& t) {
    std::map<int, int> len;
    int k = 0;
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < t.counts[l - 1]; ++i) len[t.values[k++]] = l;
    return len;
}

// Cost of an unrestricted Huffman code for the frequencies (plus one reserved count-1 symbol).
uint64_t HuffmanCost(std::vector<uint64_t> f) {
    f.push_back(1);
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> pq(f.begin(), f.end());
    uint64_t cost = 0;
    while (pq.size() > 1) {
        uint64_t a = pq.top();
        pq.pop();
        uint64_t b = pq.top();
        pq.pop();
        cost += a + b;
        pq.push(a + b);
    }
    return cost;
}

TEST(OptimalTable, SingleSymbolAndOptimality) {
    uint8_t values[256];
    jpgenc::HuffmanTableSpec t{{}, values, 0};
    uint32_t freq[256] = {};
    freq[7] = 100;
    jpgenc::BuildOptimalHuffmanTable(&t, freq, 12);
    EXPECT_EQ(t.nb_values, 1);
    EXPECT_EQ(t.counts[0], 1);
    EXPECT_EQ(values[0], 7);

    // Random frequencies: a complete code minus the reserved all-ones code, and as cheap as an
    // unrestricted Huffman code whenever that needs no more than 16 bits.
    uint32_t seed = 1;
    for (int trial = 0; trial < 50; ++trial) {
        std::memset(freq, 0, sizeof(freq));
        std::vector<uint64_t> used;
        for (int s = 0; s < 256; ++s) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 3 == 0) continue;
            freq[s] = 1 + (seed >> 8) % 1000;
            used.push_back(freq[s]);
        }
        jpgenc::BuildOptimalHuffmanTable(&t, freq, 256);
        ASSERT_EQ(t.nb_values, used.size());
        auto len = Lengths(t);
        uint64_t cost = 0;
        int deepest = 0;
        for (auto [s, l] : len) {
            cost += uint64_t{freq[s]} * l;
            deepest = std::max(deepest, l);
        }
        // The reserved code is the deepest one (a sibling of a real symbol).
        EXPECT_EQ(Kraft(t) + (1u << (16 - deepest)), 65536u);
        EXPECT_EQ(cost + deepest, HuffmanCost(used));
    }
}

// Fibonacci-like counts make an unrestricted code far longer than 32 bits; the limited code is
// still a valid prefix code over every symbol.
TEST(OptimalTable, DeepTreesAreLimitedTo16Bits) {
    uint8_t values[256];
    jpgenc::HuffmanTableSpec t{{}, values, 0};
    uint32_t freq[256] = {};
    uint32_t a = 1, b = 1;
    for (int s = 0; s < 45; ++s) {
        freq[s] = a;
        uint32_t c = a + b;
        a = b;
        b = c;
    }
    jpgenc::BuildOptimalHuffmanTable(&t, freq, 256);
    EXPECT_EQ(t.nb_values, 45);
    EXPECT_LE(Kraft(t), 65535u);
    EXPECT_EQ(Lengths(t).size(), 45u);
}

TEST(EntropyCoding, DcDeltas) {
    int pred = 5;
    EXPECT_EQ(jpgenc::EncodeDcDelta(5, &pred), 0);
    EXPECT_EQ(jpgenc::EncodeDcDelta(4, &pred), 1 | 0 << 4);   // -1: size 1, bit 0
    EXPECT_EQ(jpgenc::EncodeDcDelta(5, &pred), 1 | 1 << 4);   // +1: size 1, bit 1
    EXPECT_EQ(jpgenc::EncodeDcDelta(-1019, &pred), 11 | ((-1024 - 1) & 2047) << 4);
    EXPECT_EQ(pred, -1019);
}

TEST(EntropyCoding, FlushPadsWithOnesAndStuffs) {
    uint8_t buf[16] = {};
    jpgenc::BitWriter bw;
    bw.buf = buf;
    bw.nb_bits = 3;
    bw.bits = 0b101u << 29;
    jpgenc::FlushBits(bw);
    ASSERT_EQ(bw.pos, 1u);
    EXPECT_EQ(buf[0], 0xBF);
    bw.pos = 0;
    bw.nb_bits = 8;
    bw.bits = 0xFFu << 24;
    jpgenc::FlushBits(bw);
    ASSERT_EQ(bw.pos, 2u);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0x00);
}

std::string EncodeMethod(const std::vector<uint8_t>& rgb, int w, int h, int mode, int method, float quality) {
    uint8_t* buf = nullptr;
    size_t n = jpgenc::EncodeToBuffer(rgb.data(), w, h, 3 * w, &buf, quality, method, mode);
    std::string out(reinterpret_cast<char*>(buf), n);
    jpgenc::FreeBuffer(buf);
    return out;
}

std::vector<std::string> DhtPayloads(const std::string& jpeg) {
    std::vector<std::string> out;
    for (auto& s : Segments(jpeg))
        if (s.marker == 0xFFC4) out.push_back(s.payload);
    return out;
}

// With standard tables the DHT segments are exactly cjpeg's (which writes Annex K's tables).
TEST(EntropyCoding, StandardTablesEqualCjpegs) {
    tavik_test::ScratchDir dir;
    auto rgb = jpgenc_test::MakePicture(32, 32);
    jpgenc_test::WritePpm(dir.file("in.ppm"), rgb, 32, 32);
    ASSERT_EQ(tavik_test::run_shell("cjpeg -outfile '" + dir.file("c.jpg") + "' '" + dir.file("in.ppm") + "'"), 0);
    auto theirs = DhtPayloads(jpgenc_test::ReadFile(dir.file("c.jpg")));
    // cjpeg writes all four tables in one segment; ours has one segment per table.
    std::string joined;
    for (auto& p : DhtPayloads(EncodeMethod(rgb, 32, 32, 1, 0, 75))) joined += p;
    std::string their_joined;
    for (auto& p : theirs) their_joined += p;
    // Same set of tables (order DC0, AC0, DC1, AC1 in both).
    EXPECT_EQ(joined.size(), their_joined.size());
    auto split = [](const std::string& all) {
        std::vector<std::string> tables;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t m = 0;
            for (int i = 0; i < 16; ++i) m += static_cast<uint8_t>(all[pos + 1 + i]);
            tables.push_back(all.substr(pos, 17 + m));
            pos += 17 + m;
        }
        std::sort(tables.begin(), tables.end());
        return tables;
    };
    EXPECT_EQ(split(joined), split(their_joined));
}

size_t StuffedBytes(const std::string& jpeg) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && jpeg[i + 1] == 0) ++n;
    return n;
}

// jpegtran -optimize rebuilds the Huffman tables from the same symbols: it finds nothing smaller.
TEST(EntropyCoding, OptimisedTablesLeaveNothingToJpegtran) {
    tavik_test::ScratchDir dir;
    // 4:2:0 at whole macroblocks: the luma blocks our encoder fills beyond the picture's edge
    // carry the mean of their neighbour, whose DC can round one step away from the neighbour's
    // DC; jpegtran recodes such padding blocks with the neighbour's exact DC.
    for (int mode : {1, 3, 4}) {
        const int w = mode == 1 ? 160 : 161, h = mode == 1 ? 96 : 97;
        auto rgb = jpgenc_test::MakePicture(w, h, 3);
        for (int method : {1, 2, 4, 5, 6, 7, 8}) {
            std::string ours = EncodeMethod(rgb, w, h, mode, method, 85);
            tavik_test::write_all(dir.file("o.jpg"), std::vector<uint8_t>(ours.begin(), ours.end()));
            ASSERT_EQ(tavik_test::run_shell("jpegtran -optimize -copy none -outfile '" + dir.file("t.jpg") + "' '" +
                                            dir.file("o.jpg") + "'"),
                      0);
            size_t our_scan = 0, their_scan = 0;
            auto our_dht = DhtPayloads(ours);
            std::string theirs = jpgenc_test::ReadFile(dir.file("t.jpg"));
            Segments(ours, &our_scan);
            auto their_dht = DhtPayloads(theirs);
            Segments(theirs, &their_scan);
            size_t our_tables = 0, their_tables = 0;
            for (auto& p : our_dht) our_tables += p.size();
            for (auto& p : their_dht) their_tables += p.size();
            // Byte stuffing depends on which codes the symbols get; compare the coded bits.
            our_scan -= StuffedBytes(ours);
            their_scan -= StuffedBytes(theirs);
            EXPECT_LE(our_scan, their_scan) << "mode " << mode << " method " << method;
        }
    }
}

}  // namespace
