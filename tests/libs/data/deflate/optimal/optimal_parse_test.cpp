// The iterated optimal parse's own rules: how the run shortcut prices the positions it passes
// over, and when the pass loop stops.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "optimal_lz77.h"
#include "optimal_parse.h"
#include "optimal_test_util.h"

namespace {

using namespace optimal_test;
using namespace tavik_optimal;

constexpr uint32_t kChainStep = uint32_t(1) << 9 | 258;  // path entry of a (258, 1) match

// The bytes a store stands for, rebuilt symbol by symbol.
Bytes expand(const LzStore& store) {
    Bytes out;
    for (size_t i = 0; i < store.size(); i++) {
        if (store.dists[i] == 0) {
            out.push_back(uint8_t(store.litlens[i]));
        } else {
            for (unsigned j = 0; j < store.litlens[i]; j++) out.push_back(out[out.size() - store.dists[i]]);
        }
    }
    return out;
}

// 1,000 zero bytes: position 1 finds (258, 1) and the next position starts the run shortcut,
// which passes over positions 2-742 and searches again at 743. The positions it passes over are
// neither searched nor stepped from by a literal, so every path entry from 3 to 743 is either
// unset or the chain's (258, 1); the shortcut's first match prices no shorter length either. The
// recording pass, its replay and a pass without the cache agree entry for entry.
TEST(OptimalParse, RunShortcutGivesPassedOverPositionsOnlyTheChain) {
    const Bytes zeros(1000, 0);
    const size_t n = zeros.size();
    auto check_passed_over = [&](const std::vector<uint32_t>& path, const std::string& what) {
        for (size_t y = 3; y <= 743; y++) {
            ASSERT_TRUE(path[y] == 0 || path[y] == kChainStep) << what << ": position " << y << " entry " << path[y];
        }
        EXPECT_EQ(path[259], kChainStep) << what;  // the first match
        EXPECT_EQ(path[260], kChainStep) << what;  // chained from position 2
    };

    // Fixed-code costs: a literal costs 8 bits, (258, 1) 13 and (225, 1) 18, so the cheapest way
    // is one literal, three chained 258-byte matches and the 225 bytes after position 775.
    std::vector<uint32_t> path(n + 1);
    cost_pass(zeros.data(), 0, n, nullptr, path.data(), false, nullptr, 0);
    check_passed_over(path, "fixed costs");
    LzStore fixed;
    parse_pass(zeros.data(), 0, n, path.data(), nullptr, &fixed, 0, nullptr, 0);
    EXPECT_EQ(expand(fixed), zeros);
    const std::vector<uint16_t> lengths{0, 258, 258, 258, 225};
    EXPECT_EQ(fixed.litlens, lengths);
    const std::vector<uint16_t> distances{0, 1, 1, 1, 1};
    EXPECT_EQ(fixed.dists, distances);

    CostStats stats;
    store_statistics(fixed, 0, fixed.size(), &stats);
    MatchCache cache;
    std::vector<uint32_t> recorded(n + 1), replayed(n + 1), searched(n + 1);
    cost_pass(zeros.data(), 0, n, &stats, recorded.data(), true, &cache, 0);
    cost_pass_cached(zeros.data(), 0, n, &stats, replayed.data(), &cache);
    cost_pass(zeros.data(), 0, n, &stats, searched.data(), false, nullptr, 0);
    check_passed_over(recorded, "recording pass");
    EXPECT_EQ(replayed, recorded);
    EXPECT_EQ(searched, recorded);
    LzStore again;
    parse_pass(zeros.data(), 0, n, searched.data(), &stats, &again, 0, nullptr, 0);
    EXPECT_EQ(expand(again), zeros);
}

int passes_run(const Bytes& in, int iterations, const CostStats& seed, LzStore* out) {
    OptimalOptions o;
    options_from_level(&o, 5, 1, 0, iterations, 0);
    EXPECT_EQ(o.iterations, iterations);
    return iterate_optimal_parse(&o, in.data(), 0, in.size(), out, 1, &seed, 0);
}

// The no-gain limit: 4 passes without a strictly lower estimate end the loop for up to 15
// iterations, 8 for 16 to 59 and 64 from 60 on.
struct StopCase {
    int iterations;
    int passes_after_first_gain;  // the loop's length when only pass 1 lowers the estimate
    int passes_after_second_gain;  // when pass 2 lowers it once more
};
const StopCase kStopCases[] = {
    {2, 2, 2}, {5, 5, 5}, {8, 5, 6}, {15, 5, 6}, {16, 9, 10}, {59, 9, 10}, {60, 60, 60}, {100, 65, 66},
};

TEST(OptimalParse, PassLoopStopsAfterTheNoGainLimit) {
    // Bytes that never repeat three in a row: every pass parses them as the same literals.
    Bytes distinct(256);
    std::iota(distinct.begin(), distinct.end(), 0);
    CostStats flat{};
    for (float& c : flat.ll_costs) c = 8.0f;
    for (float& c : flat.d_costs) c = 5.0f;

    // 1,033 zero bytes parse as one literal and four chained (258, 1) matches, or as two literals,
    // three chained matches and (257, 1) from position 776. The seed prices a 257-byte match far
    // below a 258-byte one, so pass 1 takes the second way; its own statistics make pass 2 take
    // the first, which is smaller, and no later pass finds anything smaller still.
    const Bytes zeros(1033, 0);
    CostStats skewed = flat;
    skewed.ll_costs[0] = 1.0f;
    skewed.ll_costs[284] = 1.0f;   // lengths 227-257 (5 extra bits)
    skewed.ll_costs[285] = 15.0f;  // length 258
    for (float& c : skewed.d_costs) c = 1.0f;

    for (const StopCase& c : kStopCases) {
        LzStore literals, chained;
        EXPECT_EQ(passes_run(distinct, c.iterations, flat, &literals), c.passes_after_first_gain)
            << "iterations " << c.iterations;
        EXPECT_EQ(literals.size(), distinct.size());
        EXPECT_EQ(passes_run(zeros, c.iterations, skewed, &chained), c.passes_after_second_gain)
            << "iterations " << c.iterations;
        EXPECT_EQ(chained.size(), 5u) << "iterations " << c.iterations;
        EXPECT_EQ(expand(chained), zeros);
    }
}

}  // namespace
