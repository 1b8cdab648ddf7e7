// Unit checks of the optimal-parse engine's parts: options, code lengths, the code-length tree
// encoder, the stores and match finders, the cost model and single blocks decoded by system zlib.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "optimal_blocksplit.h"
#include "optimal_blocks.h"
#include "optimal_lz77.h"
#include "optimal_test_util.h"
#include "reference_codecs.h"
#include "optimal_parse.h"
#include "optimal_packagemerge.h"

namespace {

using namespace optimal_test;
using namespace tavik_optimal;

TEST(OptimalOptions, LevelTableRows) {
    OptimalOptions o;
    for (uint32_t level : {0u, 1u}) {
        options_from_level(&o, level, 1, 1, -1, 0);
        EXPECT_EQ(o.iterations, 1);
        EXPECT_EQ(o.threaded_min_bytes, 800u);
        EXPECT_EQ(o.split_min_symbols, 100u);
        EXPECT_EQ(o.literal_rounds, 1u);
    }
    // Here the iterations argument is 3, yet the test expects o.iterations to read 12 for this
    // level.
    options_from_level(&o, 12, 1, 1, 3, 0);
    EXPECT_EQ(o.iterations, 12);
    EXPECT_EQ(o.tree_search_mode, 2u);
    EXPECT_EQ(o.fixed_trial_symbols, 3000u);
    EXPECT_EQ(o.split_candidates, 9u);
    options_from_level(&o, 20003, 1, 0, -1, 0);
    EXPECT_EQ(o.extra_passes, 2u);
    EXPECT_EQ(o.threaded_min_bytes, 2000u);
    EXPECT_EQ(o.split_min_symbols, 512u);
    EXPECT_EQ(o.lazy_limit, 258u);
    options_from_level(&o, 3, 1, 1, -1, 0);
    EXPECT_EQ(o.lazy_limit, 50u);
    options_from_level(&o, 7, 1, 1, -1, 0);
    EXPECT_EQ(o.thread_local_stats, 1u);
    EXPECT_EQ(o.iterations, 4);
    options_from_level(&o, 6, 1, 1, -1, 0);
    EXPECT_EQ(o.thread_local_stats, 0u);
    // With these arguments the second argument shows up as threads (4) and the iterations argument
    // as iterations (2).
    options_from_level(&o, 5, 4, 1, 2, 1);
    EXPECT_EQ(o.iterations, 2);
    EXPECT_EQ(o.length_variants, 1);
    EXPECT_EQ(o.skip_seed_costs, 1);
    EXPECT_EQ(o.threads, 4u);
}

// A final fixed-code block is BFINAL = 1 and BTYPE = 01, written LSB first (bits 1, 1, 0 give
// 0x03), followed by the seven zero bits of end-of-block code 256. That is 10 bits in all, so the
// second byte holds 2 used bits and bp is 2.
TEST(OptimalDriver, EmptyInputIsOneFixedEndOfBlock) {
    OptimalOptions o;
    options_from_level(&o, 5, 1, 1, -1, 0);
    uint8_t bp = 0;
    uint8_t* out = nullptr;
    size_t outsize = 0;
    ASSERT_EQ(deflate_buffer(&o, 1, nullptr, 0, &bp, &out, &outsize), kOptimalOk);
    ASSERT_EQ(outsize, 2u);
    EXPECT_EQ(out[0], 0x03);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(bp, 2);
    std::free(out);
}

TEST(OptimalDriver, AppendsToAPartlyUsedByte) {
    // Two calls append to one stream: a non-final empty block, then the data as the final one.
    OptimalOptions o;
    options_from_level(&o, 4, 1, 1, -1, 0);
    Bytes text = text_bytes(3000, 5);
    uint8_t bp = 0;
    uint8_t* out = nullptr;
    size_t outsize = 0;
    // The second call gets the same bp, out and outsize. It therefore continues after the first
    // call's bits, which need not end on a byte boundary.
    ASSERT_EQ(deflate_buffer(&o, 0, nullptr, 0, &bp, &out, &outsize), kOptimalOk);
    ASSERT_EQ(deflate_buffer(&o, 1, text.data(), text.size(), &bp, &out, &outsize), kOptimalOk);
    Bytes stream(out, out + outsize), back;
    std::free(out);
    ASSERT_TRUE(tavik_test::zlib_inflate(stream, -15, back));
    EXPECT_TRUE(back == text);
}

// The first two bytes are the zlib header. 0x78 selects deflate with a 32 KiB window. 0x78DA =
// 30938 = 31 × 998, which meets the header check. The 0xDA flags are the ones zlib writes for its
// highest levels. The stream is at least 6 bytes because of the 2-byte header and the 4-byte
// Adler-32 trailer.
TEST(OptimalZlib, ContainerAroundTheEngine) {
    OptimalOptions o;
    options_from_level(&o, 6, 1, 1, 4, 0);
    Bytes text = text_bytes(20000, 11);
    uint8_t* out = nullptr;
    size_t outsize = 0;
    ASSERT_EQ(optimal_zlib_compress(&o, text.data(), text.size(), &out, &outsize), kOptimalOk);
    Bytes stream(out, out + outsize), back;
    std::free(out);
    ASSERT_GE(stream.size(), 6u);
    EXPECT_EQ(stream[0], 0x78);
    EXPECT_EQ(stream[1], 0xDA);
    ASSERT_TRUE(tavik_test::zlib_inflate(stream, 15, back));  // zlib checks the Adler-32 trailer
    EXPECT_TRUE(back == text);
}

// With two used symbols each gets length 1, and zero counts keep length 0. With counts 1, 1000 and
// 1000000 the most frequent symbol gets 1 bit and the other two get 2.
TEST(OptimalPackageMerge, EdgeCases) {
    uint32_t lengths[4];
    const uint64_t two[4] = {5, 0, 0, 7};
    package_merge_lengths(two, 4, 15, lengths);
    EXPECT_EQ(lengths[0], 1u);
    EXPECT_EQ(lengths[1], 0u);
    EXPECT_EQ(lengths[2], 0u);
    EXPECT_EQ(lengths[3], 1u);
    const uint64_t three[3] = {1, 1000, 1000000};
    package_merge_lengths(three, 3, 15, lengths);
    for (int i = 0; i < 3; i++) EXPECT_LE(lengths[i], 2u);
    EXPECT_EQ(lengths[2], 1u);
}

TEST(OptimalPackageMerge, CompleteLimitedAndOptimal) {
    // Geometric counts want lengths up to n - 1; the limit must hold and the code stay complete.
    // Without a binding limit the total must match an unlimited Huffman code's.
    uint32_t x = 99;
    for (int trial = 0; trial < 40; trial++) {
        // Because % binds tighter than +, n runs from 2 to 275 over the 40 trials, which stays
        // within the 288-entry arrays.
        int n = 2 + trial * 7 % 287;
        uint64_t counts[288];
        for (int i = 0; i < n; i++) {
            x = x * 1103515245u + 12345u;
            // Every third trial uses powers of two, so an unlimited Huffman code would need very
            // long lengths. The other trials use random counts in 0 to 49, zeros included.
            counts[i] = trial % 3 == 0 ? (uint64_t(1) << (i % 40)) : (x >> 16) % 50;
        }
        for (int maxbits : {7, 9, 15}) {
            uint32_t lengths[288];
            int used = 0;
            for (int i = 0; i < n; i++) used += counts[i] != 0;
            // No code of at most maxbits bits can hold more than 2^maxbits used symbols, so those
            // combinations are skipped.
            if ((1 << maxbits) < used) continue;
            package_merge_lengths(counts, n, maxbits, lengths);
            double kraft = 0;
            for (int i = 0; i < n; i++) {
                EXPECT_LE(lengths[i], uint32_t(maxbits));
                EXPECT_EQ(lengths[i] == 0, counts[i] == 0);
                if (lengths[i]) kraft += std::ldexp(1.0, -int(lengths[i]));
            }
            // The Kraft sum equals 1 only for a complete code. A single used symbol cannot form a
            // complete code, so the check needs at least two.
            if (used >= 2) {
                EXPECT_DOUBLE_EQ(kraft, 1.0);
            }
        }
    }
}

TEST(OptimalCosts, FromCounts) {
    uint64_t zeros[32] = {};
    float costs[32];
    // With all counts zero, each of the 32 symbols costs 5 bits, which is log2 32.
    costs_from_counts(zeros, 32, costs);
    for (float c : costs) EXPECT_EQ(c, 5.0f);
    uint64_t one[32] = {};
    one[7] = 1000000;
    // When one symbol holds the whole count its cost is log2(total / count) = 0. The unseen
    // entries of this 32-entry table cost 10 bits.
    costs_from_counts(one, 32, costs);
    EXPECT_NEAR(costs[7], 0.0f, 1e-5);
    EXPECT_EQ(costs[0], 10.0f);
    EXPECT_EQ(costs[31], 10.0f);
    uint64_t ll[288] = {};
    ll[65] = 3;
    ll[66] = 1;
    float ll_costs[288];
    // The total is 4, so symbol 65 costs log2(4/3) = 2 - log2 3 and symbol 66 costs log2 4 = 2.
    costs_from_counts(ll, 288, ll_costs);
    EXPECT_FLOAT_EQ(ll_costs[65], 2.0f - std::log2(3.0f));
    EXPECT_EQ(ll_costs[66], 2.0f);
    EXPECT_EQ(ll_costs[0], 2.0f);  // a literal/length symbol never seen costs log2 of the total
}

// The blend keeps 1 - w and the sum in double and rounds once to float; only w x source is a
// float product. With w = 0.2 that differs from taking 1 - w in float for these values.
TEST(OptimalCosts, BlendRoundsOnceFromDouble) {
    CostStats source{}, destination{};
    source.ll_costs[5] = 0x1.99999ap-4f;  // 0.1f
    destination.ll_costs[5] = 0.5f;
    source.d_costs[3] = 0x1.f5c29p+0f;
    destination.d_costs[3] = 0.5f;
    destination.ll_counts[5] = 17;
    // The destination keeps weight 1 - w. For the literal entry, 0.8 × 0.5 + 0.2 × 0.1 = 0.42. For
    // the distance entry, 0.8 × 0.5 + 0.2 × about 1.96 gives about 0.792. Counts are left alone,
    // and entries that are zero on both sides stay zero.
    blend_costs(&source, &destination, 0.2f);
    EXPECT_EQ(destination.ll_costs[5], 0x1.ae147ap-2f);
    EXPECT_EQ(destination.d_costs[3], 0x1.958106p-1f);
    EXPECT_EQ(destination.ll_counts[5], 17u);
    EXPECT_EQ(destination.ll_costs[0], 0.0f);
}

TEST(OptimalStores, HistogramAndPackedValues) {
    LzStore store;
    uint64_t ll[288], d[32];
    // Even an empty range counts one end-of-block symbol (256), because every block ends with one.
    store_histogram(store, 0, 0, ll, d);
    for (int i = 0; i < 288; i++) EXPECT_EQ(ll[i], i == 256 ? 1u : 0u);
    for (int i = 0; i < 32; i++) EXPECT_EQ(d[i], 0u);
    // The low 9 bits of a packed value hold the length code. Length 258 has its own code, 285,
    // while 257 still falls in code 284.
    EXPECT_EQ(packed_match_value(200), 283 + (100 << 9));
    EXPECT_EQ(packed_match_value(258) & 511, 285);
    EXPECT_EQ(length_code(258), 285);
    EXPECT_EQ(length_code(257), 284);
    EXPECT_EQ(distance_code(1), 0);
    EXPECT_EQ(distance_code(5), 4);
    // Distance code 29 covers 24577 to 32768 with 13 extra bits, so 32768 carries extra value
    // 32768 - 24577 = 8191. Code 4 starts at distance 5.
    EXPECT_EQ(distance_code(32768), 29);
    EXPECT_EQ(distance_extra_bits(32768), 13);
    EXPECT_EQ(distance_extra_value(32768), 8191);
}

// The first byte has no history and must be a literal, stored with distance 0. Each following
// 258-byte match copies from distance 1. After 1 + 3 × 258 = 775 bytes the remaining 225 are coded
// by the rest of the entries, and all the entry lengths must add up to 1000.
TEST(OptimalQuickParse, RunOfEqualBytes) {
    OptimalOptions o;
    options_from_level(&o, 5, 1, 1, -1, 0);
    Bytes in(1000, 0x55);
    LzStore store;
    quick_lazy_parse(&o, in.data(), 0, in.size(), &store);
    // packed is set before the entries are read, as every test here does after a parse, so
    // store_entry_length reads the stored values in the packed form that the comparisons use.
    store.packed = 1;
    ASSERT_GE(store.size(), 4u);
    EXPECT_EQ(store.dists[0], 0);
    EXPECT_EQ(store.litlens[0], 0x55);
    size_t covered = 1;
    for (size_t i = 1; i <= 3; i++) {
        EXPECT_EQ(store.litlens[i], packed_match_value(258));
        EXPECT_EQ(store.dists[i], 1);  // distance code 0, plus one
        covered += store_entry_length(store, i);
    }
    for (size_t i = 4; i < store.size(); i++) covered += store_entry_length(store, i);
    EXPECT_EQ(covered, 1000u);
}

TEST(OptimalQuickParse, StopsAtTheRangeEnd) {
    // A range ending right after a repeat: the parse must cover exactly the range (and, under
    // the sanitizers, read nothing past it).
    OptimalOptions o;
    options_from_level(&o, 3, 1, 1, -1, 0);
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 64u}) {
        Bytes in(n);
        // The input repeats "abcab", so some sizes end just after a repeat starts.
        for (size_t i = 0; i < n; i++) in[i] = uint8_t("abcab"[i % 5]);
        Bytes exact(in);  // a heap block of exactly n bytes
        LzStore store;
        quick_lazy_parse(&o, exact.data(), 0, n, &store);
        store.packed = 1;
        size_t covered = 0;
        for (size_t i = 0; i < store.size(); i++) covered += store_entry_length(store, i);
        EXPECT_EQ(covered, n);
    }
}

TEST(OptimalTreeMatcher, EndOfDataAndWindow) {
    Bytes in = random_bytes(40300, 4);
    // The copy of the first 300 bytes lies 40000 bytes back, beyond the 32768-byte window, so none
    // of its matches may be reported. The list holds (length, distance) pairs, and every pair must
    // keep distance at most 32767 and a short chance length.
    std::memcpy(in.data() + 40000, in.data(), 300);
    TreeMatcher m;
    init_tree_matcher(&m);
    m.pos = in.data();
    m.end = in.data() + in.size();
    tree_matcher_skip(&m, 40000);
    uint16_t list[520];
    unsigned n = tree_matcher_find_all(&m, list);
    for (unsigned i = 0; i < n; i += 2) {
        EXPECT_LE(list[i + 1], 32767u);
        EXPECT_LT(list[i], 10u);  // only chance coincidences
    }
    Bytes twice = {1, 2, 3, 1, 2};
    TreeMatcher t;
    init_tree_matcher(&t);
    t.pos = twice.data();
    t.end = twice.data() + twice.size();
    // At position 3 only two bytes remain, fewer than a DEFLATE match needs. The search must
    // report nothing and leave pos where it was.
    tree_matcher_skip(&t, 3);
    const uint8_t* before = t.pos;
    EXPECT_EQ(tree_matcher_find_all(&t, list), 0u);
    EXPECT_EQ(t.pos, before);
}

TEST(OptimalTreeMatcher, ReportsEveryLongerMatch) {
    // At the last "abcdefZ" the nearer "abcd" gives 4 at distance 5, the older "abcdef" 6 at 12.
    const char* s = "abcdefXabcdYabcdefZ";
    Bytes in(s, s + std::strlen(s));
    TreeMatcher m;
    init_tree_matcher(&m);
    m.pos = in.data();
    m.end = in.data() + in.size();
    tree_matcher_skip(&m, 12);
    uint16_t list[520];
    // The count is 4 entries, which is two (length, distance) pairs. The nearer, shorter match
    // comes first.
    ASSERT_EQ(tree_matcher_find_all(&m, list), 4u);
    EXPECT_EQ(list[0], 4);
    EXPECT_EQ(list[1], 5);
    EXPECT_EQ(list[2], 6);
    EXPECT_EQ(list[3], 12);
}

// Parses the header of a dynamic block written at bit 3 of `data` (after BFINAL and BTYPE) and
// returns the code-length symbols with their extra values, and the lengths they code.
struct TreeDump {
    std::vector<std::pair<int, int>> symbols;
    std::vector<uint32_t> lengths;
    int hlit = 0, hdist = 0;
};
// bits reads LSB first, as DEFLATE packs fields. HLIT, HDIST and HCLEN are stored minus 257, 1 and
// 4. Code-length code lengths arrive in the fixed permuted order. Each symbol is decoded by
// shifting in one bit at a time, up to 7, until a canonical code of that length matches. Symbol 16
// repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to 138 zeros.
// An unmatched prefix ends the dump.
TreeDump read_tree(const uint8_t* data) {
    TreeDump dump;
    uint64_t pos = 3;
    auto bits = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++) v |= uint32_t((data[pos >> 3] >> (pos & 7)) & 1) << i;
        return v;
    };
    dump.hlit = int(bits(5)) + 257;
    dump.hdist = int(bits(5)) + 1;
    int hclen = int(bits(4)) + 4;
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint32_t cl[19] = {}, codes[19];
    for (int i = 0; i < hclen; i++) cl[order[i]] = bits(3);
    assign_canonical_codes(cl, 19, 7, codes);
    while (int(dump.lengths.size()) < dump.hlit + dump.hdist) {
        uint32_t code = 0;
        int sym = -1;
        for (uint32_t len = 1; len <= 7 && sym < 0; len++) {
            code = code << 1 | bits(1);
            for (int s = 0; s < 19; s++) {
                if (cl[s] == len && codes[s] == code) sym = s;
            }
        }
        if (sym < 0) break;
        int extra = sym == 16 ? int(bits(2)) : sym == 17 ? int(bits(3)) : sym == 18 ? int(bits(7)) : 0;
        dump.symbols.push_back({sym, extra});
        if (sym < 16) dump.lengths.push_back(uint32_t(sym));
        if (sym == 16) dump.lengths.insert(dump.lengths.end(), size_t(3 + extra), dump.lengths.back());
        if (sym == 17) dump.lengths.insert(dump.lengths.end(), size_t(3 + extra), 0);
        if (sym == 18) dump.lengths.insert(dump.lengths.end(), size_t(11 + extra), 0);
    }
    return dump;
}

TEST(OptimalCodeLengthTree, RepeatSplitting) {
    // A literal/length code whose symbols 0-14 all have length 9 (a run of 15) or 0-13 (a run of
    // 14), the rest laid out so that the run is followed by a different length.
    struct Case {
        int run;
        int switches;
        std::vector<int> repeats;  // extra values + 3 of the 16-codes after the first length
        int trailing;              // plain copies of the length after the 16-codes
    };
    // A run of 15 is one plain 9 and then 14 repeats, and a run of 14 is one plain 9 and then 13
    // repeats. Switch value 25 splits 14 as 6 + 4 + 4 and 13 as 6 + 4 + 3. Switch value 1 splits
    // 13 as 6 + 6 and writes the remaining length as a plain 9.
    const Case cases[] = {
        {15, 25, {6, 4, 4}, 0},
        {14, 25, {6, 4, 3}, 0},
        {14, 1, {6, 6}, 1},
    };
    for (const Case& c : cases) {
        uint32_t ll[288] = {}, d[32] = {};
        for (int i = 0; i < c.run; i++) ll[i] = 9;
        // The lengths alternate 8 and 9 after the run and start with 8, so the run ends exactly at
        // c.run and nothing after it repeats.
        for (int i = c.run; i < 257; i++) ll[i] = 8 + uint32_t(i - c.run) % 2;  // alternating: no repeats
        // Two distance lengths of 1 make a complete distance code.
        d[0] = d[1] = 1;
        uint8_t* buf = nullptr;
        size_t size = 0;
        uint8_t bp = 0;
        BitSink sink{&bp, &buf, &size};
        ASSERT_TRUE(reserve_bits(sink, 4000));
        // Writing starts at bit 3, the place read_tree expects after BFINAL and BTYPE. The
        // returned bit count must equal how far the sink actually advanced.
        set_bit_position(sink, 3);
        uint64_t bits = write_code_length_tree(ll, d, c.switches, &sink);
        EXPECT_EQ(sink.bit_position(), 3 + bits);
        TreeDump dump = read_tree(buf);
        std::free(buf);
        ASSERT_GE(dump.symbols.size(), c.repeats.size() + 1);
        EXPECT_EQ(dump.symbols[0].first, 9);
        for (size_t i = 0; i < c.repeats.size(); i++) {
            EXPECT_EQ(dump.symbols[1 + i].first, 16) << "run " << c.run;
            EXPECT_EQ(dump.symbols[1 + i].second + 3, c.repeats[i]) << "run " << c.run;
        }
        for (int i = 0; i < c.trailing; i++) EXPECT_EQ(dump.symbols[1 + c.repeats.size() + i].first, 9);
        ASSERT_GE(dump.lengths.size(), 258u);
        for (int i = 0; i < 257; i++) EXPECT_EQ(dump.lengths[i], ll[i]);
    }
}

TEST(OptimalCodeLengthTree, BestEncodingIsNoLargerThanAnySwitchSet) {
    Bytes text = text_bytes(30000, 21);
    LzStore store;
    OptimalOptions o;
    options_from_level(&o, 5, 1, 1, -1, 0);
    quick_lazy_parse(&o, text.data(), 0, text.size(), &store);
    store.packed = 1;
    uint64_t ll_counts[288], d_counts[32];
    uint32_t ll[288], d[32];
    store_histogram(store, 0, store.size(), ll_counts, d_counts);
    dynamic_code_lengths(ll, d, ll_counts, d_counts);
    int winner = -1;
    uint64_t best = best_tree_encoding(ll, d, 2, &winner);
    // A null sink only counts bits. Every switch value from 0 to 31 is tried, and none may beat
    // the best encoding. Recounting the winner must give exactly the best encoding's size.
    for (int s = 0; s < 32; s++) EXPECT_LE(best, write_code_length_tree(ll, d, s, nullptr));
    EXPECT_EQ(best, write_code_length_tree(ll, d, winner, nullptr));
}

// Writes one final block of the given type, starting at bit 0 of a fresh buffer. The buffer is
// copied out and then released with std::free.
Bytes write_single_block(int type, const LzStore& store, const Bytes& in, uint32_t literal_rounds,
                         uint8_t length_variants, uint8_t tree_mode) {
    uint8_t* buf = nullptr;
    size_t size = 0;
    uint8_t bp = 0;
    BitSink sink{&bp, &buf, &size};
    EXPECT_TRUE(write_block(type, true, store, in.size(), sink, tree_mode, in.data(), 0, literal_rounds,
                            length_variants));
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

TEST(OptimalWriteBlock, SingleLiteralKeepsTwoDistanceCodes) {
    Bytes in = {'x'};
    LzStore store;
    plain_store_append('x', 0, &store);
    Bytes block = write_single_block(2, store, in, 1, 0, 1);
    Bytes back;
    ASSERT_TRUE(tavik_test::zlib_inflate(block, -15, back));
    EXPECT_TRUE(back == in);
    // The input uses no distances, yet the header must still give exactly two distance codes
    // length 1. zlib must also decode the block.
    TreeDump dump = read_tree(block.data());
    ASSERT_EQ(int(dump.lengths.size()), dump.hlit + dump.hdist);
    int ones = 0;
    for (int i = dump.hlit; i < dump.hlit + dump.hdist; i++) ones += dump.lengths[size_t(i)] == 1;
    EXPECT_EQ(ones, 2);
}

TEST(OptimalWriteBlock, TypesRoundsAndVariantsDecode) {
    Bytes text = text_bytes(20000, 8);
    OptimalOptions o;
    options_from_level(&o, 5, 1, 1, -1, 0);
    LzStore store;
    parse_with_fixed_costs(&o, text.data(), 0, text.size(), &store, 0);
    struct Case {
        int type;
        uint32_t rounds;
        uint8_t variants;
        uint8_t tree_mode;
    };
    // The cases cover the fixed type and dynamic blocks with 0, 1, 2 or 1001 literal rounds, with
    // and without length variants, under tree modes 0 to 2. Every case must inflate to the text.
    const Case cases[] = {{1, 1, 0, 0}, {2, 0, 0, 0}, {2, 1, 0, 1}, {2, 1001, 0, 1},
                          {2, 1001, 1, 1}, {2, 2, 1, 2}, {2, 0, 1, 2}};
    for (const Case& c : cases) {
        Bytes block = write_single_block(c.type, store, text, c.rounds, c.variants, c.tree_mode);
        Bytes back;
        ASSERT_TRUE(tavik_test::zlib_inflate(block, -15, back)) << c.type << " " << c.rounds;
        EXPECT_TRUE(back == text);
        if (c.type == 1) {
            // For the fixed type, and for dynamic blocks with no rounds and no variants, the
            // estimate rounded up to whole bytes equals the written size. For example, 8001 bits
            // would give 1001 bytes.
            EXPECT_EQ(block.size(), size_t((estimate_block_bits(store, 0, store.size(), 1, 0) + 7) / 8));
        }
        if (c.type == 2 && c.rounds == 0 && !c.variants) {
            EXPECT_EQ(block.size(), size_t((estimate_block_bits(store, 0, store.size(), 2, 0) + 7) / 8));
        }
    }
}

}  // namespace

namespace {

TEST(OptimalBlockSplit, SameCutsOnAnyNumberOfThreads) {
    Bytes in = sample_rows();
    Bytes text = text_bytes(60000, 12);
    in.insert(in.end(), text.begin(), text.end());
    for (uint32_t level : {2u, 5u, 9u}) {
        OptimalOptions o;
        options_from_level(&o, level, 1, 1, level == 9 ? 60 : -1, 0);
        std::vector<uint64_t> points[2];
        std::vector<CostStats> stats[2];
        unsigned threads[2] = {1, 4};
        for (int i = 0; i < 2; i++) {
            // find_block_splits appends after the existing entries and does not replace them.
            points[i].push_back(7);  // earlier segments' points and records stay in front
            stats[i].emplace_back();
            find_block_splits(&o, in.data(), 0, in.size(), &points[i], &stats[i], 0, nullptr, threads[i]);
        }
        EXPECT_GT(points[0].size(), 2u) << "level " << level;
        // One thread and four threads must cut at the same points. The records must also match
        // byte for byte, so the split cannot depend on how the work is divided among threads.
        EXPECT_EQ(points[0], points[1]) << "level " << level;
        // There is one record per block, so a segment with p points gives p + 1 records.
        ASSERT_EQ(stats[0].size(), points[0].size() + 1);
        ASSERT_EQ(stats[1].size(), stats[0].size());
        for (size_t k = 1; k < stats[0].size(); k++) {
            EXPECT_EQ(std::memcmp(&stats[0][k], &stats[1][k], sizeof(CostStats)), 0) << "record " << k;
        }
    }
}

TEST(OptimalBlockSplit, ShortRangeGivesOneRecord) {
    OptimalOptions o;
    options_from_level(&o, 2, 1, 1, -1, 0);  // threaded_min_bytes 800, split_min_symbols 100
    Bytes in = text_bytes(5000, 3);
    std::vector<uint64_t> points = {10, 20};
    std::vector<CostStats> stats(3);
    // The range 4000 to 4799 is 799 bytes, one short of threaded_min_bytes. It adds no cut point
    // and appends exactly one record after the three already present.
    find_block_splits(&o, in.data(), 4000, 4799, &points, &stats, 0, nullptr);
    EXPECT_EQ(points.size(), 2u);
    EXPECT_EQ(stats.size(), 4u);
}

}  // namespace

namespace {

TEST(OptimalTreeMatcher, RunSearchEqualsFullSearch) {
    // Runs of every length below and above 258 between noise and repeats: searching inside runs
    // (with its bulk pass over run positions) reports the same matches and leaves the same tree
    // as the full search.
    Bytes in = runs_bytes(120000, 5);
    Bytes noise = random_bytes(3000, 6);
    // A noise byte every 7919 positions breaks the runs at scattered places, so runs begin and end
    // at many different offsets.
    for (size_t i = 0; i < in.size(); i += 7919) in[i] = noise[i % noise.size()];
    TreeMatcher a, b;
    for (TreeMatcher* m : {&a, &b}) {
        init_tree_matcher(m);
        m->pos = in.data();
        m->end = in.data() + in.size();
    }
    uint16_t la[520], lb[520];
    size_t run_searches = 0;
    for (size_t p = 0; p < in.size(); p++) {
        // A position counts as inside a run when its byte equals the previous one. Both matchers
        // are advanced at every position, so their trees must stay in step.
        bool in_run = p > 0 && in[p] == in[p - 1];
        unsigned na = in_run ? tree_matcher_find_in_run(&a, la) : tree_matcher_find_all(&a, la);
        unsigned nb = tree_matcher_find_all(&b, lb);
        run_searches += in_run;
        ASSERT_EQ(na, nb) << "position " << p;
        for (unsigned i = 0; i < na; i++) ASSERT_EQ(la[i], lb[i]) << "position " << p;
    }
    // More than 50000 run searches show that the run path was actually taken, not just the full
    // search.
    EXPECT_GT(run_searches, 50000u);
    // The tables are compared word for word, so tree_matcher_find_in_run must leave the same tree
    // as the full search, not just report the same matches.
    EXPECT_EQ(std::memcmp(a.tables.get(), b.tables.get(), kTreeMatcherWords * sizeof(uint32_t)), 0);
}

}  // namespace

namespace {

TEST(OptimalRangeCost, EstimateAndLevelFourBytes) {
    Bytes text = text_bytes(30000, 31);
    double bits = estimate_range_cost(text.data(), 0, text.size(), 0);
    EXPECT_GT(bits, 0.0);
    EXPECT_LT(bits, 8.0 * double(text.size()) / 2);  // word soup compresses well
    OptimalOptions o;
    options_from_level(&o, 4, 0, 0, -1, 0);
    // With last argument 3, the estimate equals exactly the byte count that level 4 writes for the
    // same text.
    EXPECT_EQ(estimate_range_cost(text.data(), 0, text.size(), 3), double(compress(o, text).size()));
}

}  // namespace
