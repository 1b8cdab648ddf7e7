// Boundary package-merge: optimal length-limited prefix code lengths in O(n * maxbits) time with
// a node pool on the stack. Leaves are sorted by weight; each of the maxbits lists keeps two
// lookahead chains, and the final chain of the last list tells how many leaves sit at each depth.
#include "optimal_packagemerge.h"

#include <algorithm>

#include "optimal_lz77.h"

namespace tavik_optimal {
namespace {

constexpr int kMaxSymbols = 288;
constexpr int kMaxBits = 15;

struct Node {
    uint64_t weight;
    uint32_t count;  // leaves in the chain up to and including this node
    int32_t tail;    // pool index of the previous chain in the list below, -1 = none
};

struct Merger {
    Node pool[2 * kMaxBits * kMaxSymbols + 2 * kMaxBits];
    int used = 0;
    int lists[kMaxBits][2];
    const uint64_t* leaves;  // sorted weights
    int numleaves;

    int make(uint64_t weight, uint32_t count, int32_t tail) {
        TAVIK_OPTIMAL_CHECK(used < int(sizeof pool / sizeof pool[0]), "package-merge pool large enough");
        pool[used] = Node{weight, count, tail};
        return used++;
    }

    void boundary_step(int index) {
        uint32_t lastcount = pool[lists[index][1]].count;
        if (index == 0 && lastcount >= uint32_t(numleaves)) return;
        int oldchain = lists[index][1];
        int chain;
        if (index == 0) {
            chain = make(leaves[lastcount], lastcount + 1, -1);
            lists[index][0] = oldchain;
            lists[index][1] = chain;
            return;
        }
        uint64_t sum = pool[lists[index - 1][0]].weight + pool[lists[index - 1][1]].weight;
        if (lastcount < uint32_t(numleaves) && leaves[lastcount] < sum) {
            chain = make(leaves[lastcount], lastcount + 1, pool[oldchain].tail);
            lists[index][0] = oldchain;
            lists[index][1] = chain;
        } else {
            chain = make(sum, lastcount, lists[index - 1][1]);
            lists[index][0] = oldchain;
            lists[index][1] = chain;
            boundary_step(index - 1);
            boundary_step(index - 1);
        }
    }

    void final_step(int index) {
        uint32_t lastcount = pool[lists[index][1]].count;
        uint64_t sum = pool[lists[index - 1][0]].weight + pool[lists[index - 1][1]].weight;
        if (lastcount < uint32_t(numleaves) && leaves[lastcount] < sum) {
            int32_t tail = pool[lists[index][1]].tail;
            lists[index][1] = make(0, lastcount + 1, tail);
        } else {
            pool[lists[index][1]].tail = lists[index - 1][1];
        }
    }
};

}  // namespace

void package_merge_lengths(const uint64_t* counts, int n, int maxbits, uint32_t* lengths) {
    uint64_t keys[kMaxSymbols];
    int numleaves = 0;
    for (int i = 0; i < n; i++) {
        lengths[i] = 0;
        if (counts[i]) {
            TAVIK_OPTIMAL_CHECK(numleaves < kMaxSymbols, "numsymbols <= 288");
            keys[numleaves++] = (counts[i] << 9) | uint64_t(i);
        }
    }
    TAVIK_OPTIMAL_CHECK((1 << maxbits) >= numleaves, "(1 << maxbits) >= numsymbols");
    TAVIK_OPTIMAL_CHECK(maxbits <= kMaxBits, "maxbits <= 15");
    if (numleaves == 0) return;
    if (numleaves <= 2) {
        for (int i = 0; i < numleaves; i++) lengths[keys[i] & 511] = 1;
        return;
    }
    std::sort(keys, keys + numleaves);
    uint64_t weights[kMaxSymbols];
    for (int i = 0; i < numleaves; i++) weights[i] = keys[i] >> 9;
    if (maxbits > numleaves - 1) maxbits = numleaves - 1;

    Merger m;  // about 140 KB of stack
    m.leaves = weights;
    m.numleaves = numleaves;
    int first = m.make(weights[0], 1, -1);
    int second = m.make(weights[1], 2, -1);
    for (int i = 0; i < maxbits; i++) {
        m.lists[i][0] = first;
        m.lists[i][1] = second;
    }
    int steps = 2 * numleaves - 4;
    for (int i = 0; i < steps - 1; i++) m.boundary_step(maxbits - 1);
    m.final_step(maxbits - 1);

    for (int node = m.lists[maxbits - 1][1]; node >= 0; node = m.pool[node].tail) {
        for (uint32_t i = 0; i < m.pool[node].count; i++) lengths[keys[i] & 511]++;
    }
}

}  // namespace tavik_optimal
