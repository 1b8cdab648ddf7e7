// The arithmetic kernels: the DCT against a floating-point DCT, the quantiser's reciprocal rule,
// the run-level form, and that every SSE2 kernel gives the same output as its portable twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"
#include "jpgenc_kernels.h"

namespace {

using namespace jpgenc;

// ITU-T T.81 A.3.3 forward DCT of level-shifted samples.
void ReferenceDct(const int16_t* in, double* out) {
    // Computes each coefficient F(u,v) by the direct double sum over all 64 samples, with no fast
    // factorisation, so it serves as an exact yardstick.
    const double pi = std::acos(-1.0);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    s += in[y * 8 + x] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
            // The DC basis in each direction is scaled by 1/sqrt(2). With the 0.25 factor, a flat
            // block of 127 gives F(0,0) = 0.25 * 0.5 * 64 * 127 = 1016.
            double cu = u == 0 ? std::sqrt(0.5) : 1, cv = v == 0 ? std::sqrt(0.5) : 1;
            out[v * 8 + u] = 0.25 * cu * cv * s;
        }
}

// Builds a finalized quantiser from one 64-entry matrix used at every index. A min_quant floor of
// 1 leaves matrices of step 1 and up as given.
QuantizerState MakeQuantizer(const uint8_t* quant, int bias) {
    QuantizerState q{};
    std::memcpy(q.quant, quant, 64);
    std::memset(q.min_quant, 1, 64);
    FinalizeQuantizer(q, bias);
    return q;
}

TEST(ForwardDct, CloseToTheStandardTransform) {
    std::mt19937 rng(5);
    double worst = 0;
    for (int trial = 0; trial < 300; ++trial) {
        alignas(16) int16_t block[64];
        for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(static_cast<int>(rng() % 256) - 128);
        double ref[64];
        ReferenceDct(block, ref);
        // Transforms in place. The second argument is the number of consecutive 64-value blocks,
        // and the output carries a factor of 16 over F, hence the division below.
        ForwardDctPortable(block, 1);
        for (int i = 0; i < 64; ++i) worst = std::max(worst, std::fabs(block[i] / 16.0 - ref[i]));
    }
    EXPECT_LT(worst, 1.0);  // within one unit of F
    alignas(16) int16_t flat[64];
    for (auto& v : flat) v = 127;
    // A flat block has all its energy in DC: 1016 * 16 = 16256. Every AC term should be zero apart
    // from rounding.
    ForwardDctSse2(flat, 1);
    EXPECT_EQ(flat[0], 16256);
    for (int i = 1; i < 64; ++i) EXPECT_LT(std::abs(flat[i]), 4);  // the rounding terms of the column pass
}

TEST(ForwardDct, Sse2MatchesPortable) {
    std::mt19937 rng(9);
    // The first 1000 trials use sample values, the rest the whole int16 range. Both kernels must
    // agree bit for bit even where intermediate sums wrap or saturate.
    for (int trial = 0; trial < 2000; ++trial) {
        alignas(16) int16_t a[128], b[128];
        for (int i = 0; i < 128; ++i) {
            // Sample range, then the whole 16-bit range (wrap-around and saturation paths).
            int v = trial < 1000 ? static_cast<int>(rng() % 256) - 128 : static_cast<int>(rng() % 65536) - 32768;
            a[i] = b[i] = static_cast<int16_t>(v);
        }
        // Two blocks in one call check that each kernel steps correctly from one block to the
        // next.
        ForwardDctPortable(a, 2);
        ForwardDctSse2(b, 2);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << trial;
    }
}

// The extreme blocks (each basis function's sign pattern at full swing) never give an AC level
// beyond 10 bits, even at step 1, so every AC symbol exists in the Huffman tables.
TEST(ForwardDct, AcLevelsFitTenBitsAtStepOne) {
    uint8_t ones[64];
    std::memset(ones, 1, 64);
    QuantizerState q = MakeQuantizer(ones, 120);
    const double pi = std::acos(-1.0);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            for (int sign : {1, -1}) {
                alignas(16) int16_t block[64];
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        double basis = std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
                        // Sets +127 where the basis function is non-negative and -128 elsewhere,
                        // the full-swing input that drives that one coefficient hardest.
                        block[y * 8 + x] = static_cast<int16_t>(basis * sign >= 0 ? 127 : -128);
                    }
                ForwardDctSse2(block, 1);
                RunLevelHeader h;
                RunLevelPair pairs[64];
                QuantizeBlockSse2(block, 0, q, &h, pairs);
                // The low 4 bits of a pair's code are the bit count of its level (see
                // RunLevelForm), which must stay at most 10.
                for (int i = 0; i < h.nb_coeffs; ++i) EXPECT_LE(pairs[i].code & 15, 10);
            }
}

TEST(Quantizer, ReciprocalsAndThresholds) {
    uint8_t m[64];
    std::memset(m, 1, 64);
    m[1] = 2;
    m[2] = 16;
    QuantizerState q = MakeQuantizer(m, 120);
    // At step 1 the reciprocal saturates at 0xFFFF. Magnitudes 8 and 9 at index 5 quantise to 0
    // and 1, so qthresh 9 is the first magnitude with a non-zero level.
    EXPECT_EQ(q.iquant[0], 0xFFFF);
    EXPECT_EQ(q.bias[0], 8);
    EXPECT_EQ(q.qthresh[0], 9);
    EXPECT_EQ(q.bias[5], 8);
    EXPECT_EQ(q.qthresh[5], 9);
    EXPECT_EQ(QuantizeMagnitude(8, q, 5), 0u);
    EXPECT_EQ(QuantizeMagnitude(9, q, 5), 1u);
    EXPECT_EQ(q.iquant[1], 32768);
    EXPECT_EQ(q.bias[1], 15);
    EXPECT_EQ(q.qthresh[1], 17);
    // qthresh is the smallest magnitude with a non-zero level, for every step and several biases.
    for (int bias : {0, 120, 128, 256, 400})
        for (int step = 1; step <= 255; ++step) {
            std::memset(m, step, 64);
            QuantizerState s = MakeQuantizer(m, bias);
            for (int i : {0, 7}) {
                uint32_t t = s.qthresh[i];
                EXPECT_NE(QuantizeMagnitude(t, s, i), 0u);
                // Skips t = 0, where t - 1 would wrap to the largest uint32 value.
                if (t > 0) {
                    EXPECT_EQ(QuantizeMagnitude(t - 1, s, i), 0u) << step << " " << bias;
                }
            }
        }
    // min_quant raises the matrix.
    QuantizerState raised{};
    std::memset(raised.quant, 3, 64);
    std::memset(raised.min_quant, 5, 64);
    // Entries of 3 below the floor of 5 are raised to 5.
    FinalizeQuantizer(raised, 120);
    EXPECT_EQ(raised.quant[10], 5);
}

TEST(Quantizer, RunLevelForm) {
    uint8_t m[64];
    std::memset(m, 16, 64);
    QuantizerState q = MakeQuantizer(m, 120);
    for (auto fn : {QuantizeBlockPortable, QuantizeBlockSse2}) {
        alignas(16) int16_t block[64] = {};
        RunLevelHeader h;
        RunLevelPair pairs[64];
        block[0] = 16256;
        // The return value is the DC level: 16256 at step 16 is 16256 / 256 = 63.5, rounded to 64.
        // The index argument comes back in h.idx, and no AC pair is written.
        EXPECT_EQ(fn(block, 2, q, &h, pairs), 64);
        EXPECT_EQ(h.last, 0);
        EXPECT_EQ(h.nb_coeffs, 0);
        EXPECT_EQ(h.idx, 2);
        // Outputs are 16 times F, so 16 * 16 * 5 is level 5 at step 16.
        block[63] = 16 * 16 * 5;  // zigzag 63 is natural 63
        fn(block, 0, q, &h, pairs);
        ASSERT_EQ(h.nb_coeffs, 1);
        EXPECT_EQ(h.last, 63);
        // AC positions 1 to 62 are all zero, so the run before position 63 is 62.
        EXPECT_EQ(pairs[0].run, 62);
        // The code packs the value bits above the 4-bit size: 5 is 101 in 3 bits.
        EXPECT_EQ(pairs[0].code, (5 << 4) | 3);
        block[63] = -16 * 16 * 5;
        block[0] = -16256;
        EXPECT_EQ(fn(block, 0, q, &h, pairs), -64);
        // Negative levels store the one's complement of their magnitude's bits, as JPEG does: -5
        // gives 010.
        EXPECT_EQ(pairs[0].code, (2 << 4) | 3);  // -5: value bits 010
    }
}

TEST(Kernels, Sse2MatchesPortableOnRandomBlocks) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 3000; ++trial) {
        uint8_t m[64];
        // Every third trial uses steps 1 to 4, where levels get large, and the others use steps up
        // to 255.
        for (auto& v : m) v = static_cast<uint8_t>(1 + rng() % (trial % 3 == 0 ? 4 : 255));
        // Every tenth trial draws a bias up to 69,999 to reach the extremes of the bias
        // arithmetic.
        const int bias = trial % 10 == 0 ? static_cast<int>(rng() % 70000) : 120;
        QuantizerState q = MakeQuantizer(m, bias);
        alignas(16) int16_t block[64];
        const int range = trial % 4 == 0 ? 65536 : trial % 4 == 1 ? 4096 : 400;
        for (auto& v : block) v = static_cast<int16_t>(static_cast<int>(rng() % range) - range / 2);
        // -32768 has no positive int16 counterpart, so its magnitude is a corner case.
        if (trial % 7 == 0) block[rng() % 64] = -32768;
        RunLevelHeader ha{}, hb{};
        RunLevelPair pa[64], pb[64];
        ASSERT_EQ(QuantizeBlockPortable(block, 1, q, &ha, pa), QuantizeBlockSse2(block, 1, q, &hb, pb));
        ASSERT_EQ(ha.last, hb.last);
        ASSERT_EQ(ha.nb_coeffs, hb.nb_coeffs);
        // Only the pairs that were written, nb_coeffs of them, are compared.
        ASSERT_EQ(0, std::memcmp(pa, pb, ha.nb_coeffs * sizeof(RunLevelPair))) << trial;
        ASSERT_EQ(BlockDistortionPortable(block, q), BlockDistortionSse2(block, q)) << trial;
        // Each coefficient has a row of 129 counters, and only bins 0 to 127 of each row are
        // compared.
        std::vector<int32_t> hist_a(64 * 129), hist_b(64 * 129);
        StoreCoeffHistogramPortable(block, hist_a.data(), 1);
        StoreCoeffHistogramSse2(block, hist_b.data(), 1);
        for (int i = 0; i < 64; ++i)
            for (int bin = 0; bin < 128; ++bin) ASSERT_EQ(hist_a[i * 129 + bin], hist_b[i * 129 + bin]);
    }
}

TEST(Converters, Sse2MatchesPortable) {
    std::mt19937 rng(3);
    std::vector<uint8_t> rgb(20 * 48 * 3);
    struct Pair {
        BlockConverter a, b;
        int blocks;
    } pairs[] = {{ConvertBlock420Portable, ConvertBlock420Sse2, 6},
                 {ConvertBlock444Portable, ConvertBlock444Sse2, 3},
                 {ConvertBlock400Portable, ConvertBlock400Sse2, 1}};
    for (int trial = 0; trial < 200; ++trial) {
        // The first 20 trials use only 0 and 255 per channel, the extremes where rounding and
        // clamping matter most.
        for (auto& v : rgb) v = static_cast<uint8_t>(trial < 20 ? (rng() & 1) * 255 : rng());
        for (const Pair& p : pairs) {
            alignas(16) int16_t a[384], b[384];
            // Starting 5 bytes in gives an unaligned source, and 144 bytes is the row stride of 48
            // pixels.
            p.a(rgb.data() + 5, 48 * 3, a);
            p.b(rgb.data() + 5, 48 * 3, b);
            // Each block is 64 int16 values, 128 bytes. 4:2:0 gives four luma and two chroma
            // blocks, 4:4:4 gives three and grey gives one.
            ASSERT_EQ(0, std::memcmp(a, b, 128 * p.blocks)) << trial;
        }
    }
    // White and black in every layout.
    for (int value : {255, 0}) {
        std::fill(rgb.begin(), rgb.end(), static_cast<uint8_t>(value));
        for (const Pair& p : pairs) {
            alignas(16) int16_t a[384];
            p.b(rgb.data(), 48 * 3, a);
            // White maps to level-shifted luma 127 and black to -128, and neutral colour gives
            // chroma 0.
            const int luma_blocks = p.blocks == 6 ? 4 : 1;
            for (int i = 0; i < 64 * p.blocks; ++i)
                EXPECT_EQ(a[i], i < 64 * luma_blocks ? (value ? 127 : -128) : 0);
        }
    }
}

TEST(Macroblocks, FillInvisibleLumaBlocks) {
    struct Case {
        int w, h;
        int16_t expect[4];  // block values after the fill (each block starts as its index * 10)
    } cases[] = {{1, 1, {0, 0, 0, 0}}, {1, 16, {0, 0, 20, 20}}, {16, 5, {0, 10, 10, 10}}, {9, 9, {0, 10, 20, 30}}};
    for (const Case& c : cases) {
        int16_t blocks[384];
        for (int b = 0; b < 6; ++b)
            for (int i = 0; i < 64; ++i) blocks[64 * b + i] = static_cast<int16_t>(b * 10);
        FillInvisibleLumaBlocks(c.w, c.h, blocks);
        for (int b = 0; b < 4; ++b) EXPECT_EQ(blocks[64 * b + 17], c.expect[b]) << c.w << "x" << c.h << " block " << b;
        // The chroma block 4 is left as it was.
        EXPECT_EQ(blocks[64 * 4], 40);
    }
}

}  // namespace

namespace {

TEST(SharpKernels, Sse2MatchesPortable) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 500; ++trial) {
        // uw is the chroma width from 1 to 40 and n the matching luma width, so many lengths that
        // are not a multiple of a vector width are run.
        const int uw = 1 + static_cast<int>(rng() % 40);
        const int n = 2 * uw;
        std::vector<int16_t> luma(n), row(uw), near(uw), a(n), b(n);
        for (auto& v : luma) v = static_cast<int16_t>(rng() % 1024);
        for (auto& v : row) v = static_cast<int16_t>(static_cast<int>(rng() % 8000) - 4000);
        for (auto& v : near) v = static_cast<int16_t>(static_cast<int>(rng() % 8000) - 4000);
        jpgenc::SharpRebuildRowPortable(luma.data(), row.data(), near.data(), uw, a.data());
        jpgenc::SharpRebuildRowSse2(luma.data(), row.data(), near.data(), uw, b.data());
        ASSERT_EQ(a, b) << trial;

        std::vector<int16_t> target(n), rebuilt(n), best_a(n), best_b(n);
        for (int i = 0; i < n; ++i) {
            target[i] = static_cast<int16_t>(rng() % 10000);
            rebuilt[i] = static_cast<int16_t>(rng() % 10000);
            best_a[i] = best_b[i] = static_cast<int16_t>(rng() % 1024);
        }
        // The Y update returns a value and rewrites best in place. Both the returned value and the
        // arrays must agree.
        ASSERT_EQ(jpgenc::SharpUpdateYPortable(target.data(), rebuilt.data(), best_a.data(), n),
                  jpgenc::SharpUpdateYSse2(target.data(), rebuilt.data(), best_b.data(), n));
        ASSERT_EQ(best_a, best_b);
        jpgenc::SharpUpdateUvPortable(best_a.data(), target.data(), rebuilt.data(), a.data(), n);
        jpgenc::SharpUpdateUvSse2(best_a.data(), target.data(), rebuilt.data(), b.data(), n);
        ASSERT_EQ(a, b);
    }
}

}  // namespace
