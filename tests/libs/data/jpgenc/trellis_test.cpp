// Trellis quantisation: never costlier than plain rounding under its own rate-distortion model,
// levels only from its two candidates, and small isolated coefficients dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "jpgenc.h"
#include "jpgenc_encoder.h"
#include "jpgenc_kernels.h"
#include "jpgenc_quant_tables.h"

namespace {

using namespace jpgenc;

// AC code lengths of ITU-T T.81 Table K.5 as a lookup (code << 16 | length).
void StandardLumaAcCodes(uint32_t codes[256]) {
    std::memset(codes, 0, 256 * sizeof(uint32_t));
    const HuffmanTableSpec& t = kStandardAcLuma;
    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < t.counts[len - 1]; ++i) codes[t.values[k++]] = code++ << 16 | static_cast<uint32_t>(len);
        code <<= 1;
    }
}

// The model's cost of a coded block: squared error of every AC coefficient plus, per pair,
// 8 q^2 times the bits of its symbols and value.
uint64_t ModelCost(const int16_t* c, const QuantizerState& q, const RunLevelHeader& h, const RunLevelPair* pairs) {
    int level_at[64] = {};
    int pos = 0;
    uint64_t rate_cost = 0;
    for (int k = 0; k < h.nb_coeffs; ++k) {
        pos += pairs[k].run + 1;
        const int size = pairs[k].code & 15;
        const uint32_t bits = pairs[k].code >> 4;
        const bool negative = !((bits >> (size - 1)) & 1);
        level_at[pos] = static_cast<int>(negative ? (~bits & ((1u << size) - 1)) : bits);
        const int run = pairs[k].run;
        const uint64_t rate = (q.codes[(run & 15) << 4 | size] & 0xFF) + (run >> 4) * (q.codes[0xF0] & 0xFF) + size;
        const uint64_t step = 16u * q.quant[kZigzag[pos]];
        rate_cost += ((step * step) >> 5) * rate;
    }
    uint64_t dist = 0;
    for (int i = 1; i < 64; ++i) {
        const int n = kZigzag[i];
        const int64_t e = (c[n] < 0 ? -c[n] : c[n]) - 16 * static_cast<int64_t>(q.quant[n]) * level_at[i];
        dist += static_cast<uint64_t>(e * e);
    }
    return dist + rate_cost;
}

TEST(Trellis, NeverWorseThanRoundingUnderItsModel) {
    uint32_t codes[256];
    StandardLumaAcCodes(codes);
    std::mt19937 rng(21);
    for (int trial = 0; trial < 2000; ++trial) {
        QuantizerState q{};
        for (int i = 0; i < 64; ++i) q.quant[i] = static_cast<uint8_t>(1 + rng() % 60);
        std::memset(q.min_quant, 1, 64);
        FinalizeQuantizer(q, 120);
        q.codes = codes;
        alignas(16) int16_t block[64];
        for (int i = 0; i < 64; ++i) {
            const int spread = i < 10 ? 3000 : 600;
            block[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * spread)) - spread);
        }
        RunLevelHeader ht, hp;
        RunLevelPair pt[64], pp[64];
        ASSERT_EQ(TrellisQuantizeBlock(block, 0, q, &ht, pt), QuantizeBlockPortable(block, 0, q, &hp, pp));
        EXPECT_LE(ModelCost(block, q, ht, pt), ModelCost(block, q, hp, pp)) << trial;
        // Every kept level is the rounded level or the largest level one bit shorter.
        int pos = 0;
        for (int k = 0; k < ht.nb_coeffs; ++k) {
            pos += pt[k].run + 1;
            const int n = kZigzag[pos];
            const uint32_t magnitude = static_cast<uint32_t>(block[n] < 0 ? -block[n] : block[n]);
            const uint32_t rounded = QuantizeMagnitude(magnitude, q, n);
            const int size = pt[k].code & 15;
            EXPECT_TRUE(size == BitLength(rounded) || (rounded >= 2 && size == BitLength(rounded) - 1));
        }
        EXPECT_EQ(pos, ht.last);
    }
}

TEST(Trellis, DropsACoefficientThatCostsMoreThanItsEnergy) {
    uint32_t codes[256];
    StandardLumaAcCodes(codes);
    QuantizerState q{};
    std::memset(q.quant, 16, 64);
    std::memset(q.min_quant, 1, 64);
    FinalizeQuantizer(q, 120);
    q.codes = codes;
    alignas(16) int16_t block[64] = {};
    block[63] = 16 * 16;  // rounds to level 1 at the last position: a long run, little energy
    RunLevelHeader h;
    RunLevelPair pairs[64];
    TrellisQuantizeBlock(block, 0, q, &h, pairs);
    EXPECT_EQ(h.nb_coeffs, 0);
    EXPECT_EQ(h.last, 0);
    block[1] = 16 * 16 * 40;  // a large coefficient stays, at its rounded level
    TrellisQuantizeBlock(block, 0, q, &h, pairs);
    ASSERT_GE(h.nb_coeffs, 1);
    EXPECT_EQ(pairs[0].run, 0);
    EXPECT_EQ(pairs[0].code, 40 << 4 | 6);
}

}  // namespace
