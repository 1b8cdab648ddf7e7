// Trellis quantisation of one block: a shortest-path search over the (run, level) choices of its
// AC coefficients, where a path's cost is its squared error plus lambda times the bits of its
// Huffman symbols and value bits (lambda = 8 q^2 in the DCT's units). Each coefficient with a
// non-zero rounded level offers that level and, from 2 on, the largest level one bit shorter.
#include "jpgenc_kernels.h"
#include "jpgenc_quant_tables.h"

namespace jpgenc {
namespace {

struct Node {
    uint64_t cost;
    int16_t parent;
    uint8_t pos;
    uint8_t size;
    uint16_t run;
    uint16_t bits;
    uint8_t count;
};

constexpr int kMaxNodes = 1 + 2 * 63;

inline uint32_t CodeLength(const uint32_t* codes, int symbol) { return codes[symbol] & 0xFF; }

}  // namespace

int TrellisQuantizeBlock(const int16_t* coeffs, int idx, const QuantizerState& q, RunLevelHeader* out,
                         RunLevelPair* pairs) {
    uint64_t energy[64];  // energy[i]: distortion of zeroing zigzag positions 1..i
    uint32_t magnitude[64];
    energy[0] = 0;
    for (int i = 1; i < 64; ++i) {
        const int c = coeffs[kZigzag[i]];
        magnitude[i] = static_cast<uint32_t>(c < 0 ? -c : c);
        energy[i] = energy[i - 1] + static_cast<uint64_t>(magnitude[i]) * magnitude[i];
    }
    const uint32_t* codes = q.codes;
    const uint32_t zrl_length = CodeLength(codes, 0xF0);

    Node nodes[kMaxNodes];
    nodes[0] = {0, -1, 0, 0, 0, 0, 0};
    int nb_nodes = 1;
    for (int i = 1; i < 64; ++i) {
        const int n = kZigzag[i];
        const uint32_t level = QuantizeMagnitude(magnitude[i], q, n);
        if (level == 0) continue;
        const int64_t step = 16 * static_cast<int64_t>(q.quant[n]);
        const uint64_t lambda = static_cast<uint64_t>(step * step) >> 5;
        const bool negative = coeffs[n] < 0;
        uint32_t candidates[2] = {level, 0};
        int nb_candidates = 1;
        if (level >= 2) candidates[nb_candidates++] = (1u << (BitLength(level) - 1)) - 1;
        const int earlier = nb_nodes;  // nodes at positions before i
        for (int ci = 0; ci < nb_candidates; ++ci) {
            const uint32_t v = candidates[ci];
            const int size = BitLength(v);
            const int64_t diff = static_cast<int64_t>(magnitude[i]) - step * v;
            const uint64_t d = static_cast<uint64_t>(diff * diff);
            int best = -1;
            uint64_t best_cost = 0;
            for (int p = earlier - 1; p >= 0; --p) {
                const Node& prev = nodes[p];
                const int run = i - 1 - prev.pos;
                const uint64_t rate = CodeLength(codes, (run & 15) << 4 | size) +
                                      static_cast<uint64_t>(run >> 4) * zrl_length + size;
                const uint64_t cost = prev.cost + d + energy[i - 1] - energy[prev.pos] + lambda * rate;
                if (best < 0 || cost < best_cost) {
                    best = p;
                    best_cost = cost;
                }
            }
            Node& node = nodes[nb_nodes++];
            node.cost = best_cost;
            node.parent = static_cast<int16_t>(best);
            node.pos = static_cast<uint8_t>(i);
            node.size = static_cast<uint8_t>(size);
            node.run = static_cast<uint16_t>(i - 1 - nodes[best].pos);
            node.bits = static_cast<uint16_t>((negative ? ~v : v) & ((1u << size) - 1));
            node.count = static_cast<uint8_t>(nodes[best].count + 1);
        }
    }
    int chosen = -1;
    uint64_t chosen_total = 0;
    for (int p = nb_nodes - 1; p >= 0; --p) {
        const uint64_t total = nodes[p].cost + energy[63] - energy[nodes[p].pos];
        if (chosen < 0 || total < chosen_total) {
            chosen = p;
            chosen_total = total;
        }
    }
    const Node& end = nodes[chosen];
    out->last = end.pos;
    out->nb_coeffs = end.count;
    out->idx = static_cast<uint8_t>(idx);
    int k = end.count;
    for (int p = chosen; p > 0; p = nodes[p].parent) {
        --k;
        pairs[k].run = nodes[p].run;
        pairs[k].code = static_cast<uint16_t>(nodes[p].bits << 4 | nodes[p].size);
    }
    const int dc = coeffs[0];
    const int dc_level = static_cast<int>(QuantizeMagnitude(static_cast<uint32_t>(dc < 0 ? -dc : dc), q, 0));
    return dc < 0 ? -dc_level : dc_level;
}

}  // namespace jpgenc
