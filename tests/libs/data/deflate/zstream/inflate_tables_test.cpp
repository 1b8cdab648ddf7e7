// The inflate decoding tables against a brute-force decode: random complete codes with lengths up
// to 15 bits (long codes go through sub-tables), and a real stream whose literal codes reach
// 15 bits (Fibonacci-distributed bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zstream_inflate_internal.h"
#include "stream_test_util.h"
#include "test_support.h"

using namespace zstream;

TEST(InflateTables, RandomCompleteCodesDecodeEverySymbol) {
    std::mt19937 rng(31);
    const int rounds = tavik_test::sanitized_build() ? 300 : 3000;
    for (int round = 0; round < rounds; round++) {
        // Between 257 and 286 symbols, so the 256 literals and the end-of-block symbol at 256 are
        // always in range, while symbols above 256 may or may not get a length.
        unsigned n = 257 + rng() % 30;
        // A complete code: split leaves of a binary tree, preferring deep ones to reach 15 bits.
        std::vector<int> leaves = {0};
        // Each split turns one leaf into two, adding one leaf, so target (2 to n) is the number of
        // used symbols; the leaves of a full binary tree always fill the code space exactly, e.g.
        // {0} becomes {1,1}, then {2,1,2}.
        unsigned target = 2 + rng() % (n - 1);
        while (leaves.size() < target) {
            size_t pick = rng() % leaves.size();
            // Three extra draws move the pick to a deeper leaf still under 15, which pushes the
            // tree towards the 15-bit limit.
            for (int k = 0; k < 3; k++) {
                size_t j = rng() % leaves.size();
                if (leaves[j] > leaves[pick] && leaves[j] < 15) pick = j;
            }
            // A leaf already at depth 15 cannot be split, so the round draws again without adding
            // a leaf.
            if (leaves[pick] >= 15) continue;
            leaves[pick]++;
            leaves.push_back(leaves[pick]);
        }
        std::vector<uint16_t> lens(n, 0);
        std::vector<unsigned> order(n);
        for (unsigned i = 0; i < n; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // Only the first leaves.size() shuffled symbols get a length; the rest keep 0 and are
        // unused.
        for (size_t k = 0; k < leaves.size(); k++) lens[order[k]] = static_cast<uint16_t>(leaves[k]);

        std::vector<code_entry> table(table_space);
        code_entry* next = table.data();
        // root is passed by pointer, so the builder may change it; the lookup below uses the value
        // it leaves there.
        unsigned root = 9;
        uint16_t work[288];
        ASSERT_EQ(build_inflate_table(table_kind::lens, lens.data(), n, &next, &root, work), 0);
        ASSERT_LE(next - table.data(), static_cast<long>(table_space_lens));

        // Canonical codes (RFC 1951, 3.2.2), then decode each one, followed by random bits.
        unsigned count[16] = {};
        for (uint16_t l : lens) count[l]++;
        // Unused symbols must not take part in code assignment, so their count is dropped before
        // the first codes are worked out.
        count[0] = 0;
        unsigned next_code[16], code = 0;
        // Code values per length as in the RFC: with count[1]=0 and count[2]=3, next_code[2]=0 and
        // next_code[3]=(0+3)<<1=6.
        for (int b = 1; b < 16; b++) next_code[b] = code = (code + count[b - 1]) << 1;
        for (unsigned sym = 0; sym < n; sym++) {
            unsigned len = lens[sym];
            if (len == 0) continue;
            unsigned c = next_code[len]++, rev = 0;
            // Deflate sends Huffman codes most significant bit first into an LSB-first bit buffer,
            // so the code is reversed: c=0b110 with len 3 gives rev=0b011.
            for (unsigned i = 0; i < len; i++) rev |= ((c >> (len - 1 - i)) & 1u) << i;
            // Random bits above the code check that the table entry depends only on the code's own
            // bits.
            uint64_t hold = rev | (static_cast<uint64_t>(rng()) << len);
            code_entry e = table[hold & ((1u << root) - 1)];
            unsigned used = e.bits;
            // The test treats a nonzero op with an empty high nibble as a link: val is the
            // sub-table's offset and op the number of further index bits, and the bits used add up
            // over both levels.
            if (e.op != 0 && (e.op & 0xF0) == 0) {
                e = table[e.val + ((hold >> e.bits) & ((1u << e.op) - 1))];
                used += e.bits;
            }
            ASSERT_EQ(used, len) << "round " << round << " symbol " << sym;
            if (sym < 256) {
                ASSERT_EQ(e.op, op_literal);
                ASSERT_EQ(e.val, sym);
            } else if (sym == 256) {
                ASSERT_EQ(e.op, op_end_of_block);
            }
        }
    }
}

// Symbol k appears F(k+1) times (1, 1, 2, 3, 5, …), 196417 bytes in all; such skewed counts would
// give codes far deeper than 15 bits unless the encoder limits them, so the stream carries literal
// codes of the maximum length.
TEST(InflateTables, FifteenBitLiteralCodesInARealStream) {
    std::mt19937 rng(32);
    zs_test::Bytes data;
    uint32_t a = 1, b = 1;
    for (int sym = 0; sym < 25; sym++) {
        data.insert(data.end(), a, static_cast<uint8_t>(sym * 9));
        uint32_t c = a + b;
        a = b;
        b = c;
    }
    // Strategy 2 is Huffman only, so the byte order does not matter to the code lengths and only
    // the frequencies shape them.
    std::shuffle(data.begin(), data.end(), rng);
    zs_test::Bytes z = zs_test::zlib_compress(data, 6, 2, 15);  // Huffman only: literals alone
    zs_test::InflateRun ours = zs_test::ours_inflate(z, 15, z.size(), data.size() + 10);
    ASSERT_EQ(ours.codes.back(), zs_stream_end);
    EXPECT_TRUE(ours.output == data);
}
