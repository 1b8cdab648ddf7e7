// Adaptive quantisation: histograms of the DCT coefficients of the whole picture, then each
// matrix entry moves by -12..+limit to the step that minimises distortion + lambda x rate in a
// model built from its histogram, lambda being estimated from how distortion and rate trade
// against the step across the picture's coefficients.
#include <cmath>
#include <cstring>

#include "jpgenc_encoder.h"

namespace jpgenc {
namespace {

constexpr int kCandidates = 25;  // offsets -12..+12
// Candidate l stands for step q - 12 + l, so index kMaxDecrease is the unchanged step.
constexpr int kMaxDecrease = 12;
constexpr int kBins = 128;       // bins read; bin 128 collects the rest
// Regression weight of an offset d, by |d| (0 from 8 on).
constexpr float kWeight[8] = {255, 228, 164, 94, 43, 16, 5, 1};

// Offsets beyond ±7 weigh 0: they still get a candidate but stay out of the regression.
float Weight(int d) {
    const int a = d < 0 ? -d : d;
    return a < 8 ? kWeight[a] : 0.0f;
}

// Rate in bits and squared error of one step over one histogram; invalid when the step is below
// min_quant or outside 1..255.
struct Candidate {
    bool valid;
    double rate;
    double distortion;
};

}  // namespace

// Blocks of components that share a quant_idx add into one histogram.
void Encoder::CollectHistograms() {
    std::memset(histograms, 0, sizeof(histograms));
    coeffs_ready = false;
    for (int mb_y = 0; mb_y < mb_rows; ++mb_y) {
        for (int mb_x = 0; mb_x < mb_cols; ++mb_x) {
            const int16_t* block = FetchMacroblock(mb_x, mb_y);
            for (int k = 0; k < nb_comps; ++k) {
                kernels.histogram(block, &histograms[quant_idx[k]][0][0], nb_blocks[k]);
                // A macroblock stores its components' blocks one after another, nb_blocks[k]
                // blocks of 64 each.
                block += 64 * nb_blocks[k];
            }
        }
    }
    coeffs_ready = keep_coefficients;
}

void Encoder::OptimizeQuantFromHistograms() {
    for (int comp = nb_comps == 1 ? 0 : 1; comp >= 0; --comp) {
        const int set = quant_idx[comp];
        QuantizerState& qs = quantizers[set];
        // Limited before the sum so that no setting can overflow it.
        const int end = max_increase[set] > kCandidates - 1 - kMaxDecrease ? kCandidates - 1
                                                                         : kMaxDecrease + max_increase[set];
        double E = 0, F = 0;
        // Rows of skipped entries keep stale values from earlier calls; used[] keeps them from
        // being read.
        static thread_local Candidate cand[64][kCandidates];
        bool used[64] = {};
        for (int i = 0; i < 64; ++i) {
            // The DC entry and the two lowest AC entries (1 and 8) are never moved.
            if (i == 0 || i == 1 || i == 8) continue;
            const int32_t* h = histograms[set][i];
            int last = 0;
            int64_t total = 0;
            for (int b = 0; b < kBins; ++b) {
                if (h[b] != 0) last = b + 1;
                total += h[b];
            }
            // Sparse histograms are skipped: with last = 10 the entry needs a total of at least 5
            // coefficients.
            if (last * 0.5 > static_cast<double>(total)) continue;
            const int q = qs.quant[i], m = qs.min_quant[i];
            double S = 0, Sx = 0, Sxx = 0, SD = 0, SDD = 0, SDx = 0, SR = 0, SRx = 0;
            for (int l = 0; l < kCandidates; ++l) {
                const int k = q - kMaxDecrease + l;
                Candidate& c = cand[i][l];
                if (k < m || k > 255 || k < 1) {
                    c = {false, 0, 0};
                    continue;
                }
                // Fixed-point reciprocal of k; bin b stands for the value v = 4b + 2. For k = 16
                // and b = 10: iq = 4096, v = 42, level 3, error -6 (36 per coefficient), and 2
                // bits of rate.
                const int64_t iq = (k + 65535) / k;
                double D = 0, R = 0;
                for (int b = 0; b < last; ++b) {
                    const int64_t n = h[b];
                    if (n == 0) continue;
                    const int64_t v = 4 * b + 2;
                    const int64_t level = (iq * v + 32768) >> 16;
                    if (level > 0) {
                        const int64_t e = v - k * level;
                        D += static_cast<double>(e * e * n);
                        R += static_cast<double>(BitLength(static_cast<uint32_t>(level)) * n);
                    } else {
                        // A value quantised to zero costs its whole square and no rate.
                        D += static_cast<double>(v * v * n);
                    }
                }
                c = {true, R, D};
                const double w = Weight(l - kMaxDecrease);
                if (w <= 0) continue;
                const double x = l - kMaxDecrease;
                S += w;
                Sx += w * x;
                Sxx += w * x * x;
                SD += w * D;
                SDD += w * D * D;
                SDx += w * D * x;
                SR += w * R;
                SRx += w * R * x;
            }
            // S² times the weighted covariance of distortion and of rate with the offset.
            const double cov_d = SDx * S - Sx * SD;
            const double cov_r = S * SRx - Sx * SR;
            // Keep coefficients whose distortion is well explained by a line in the offset.
            if ((Sxx * S - Sx * Sx) * 0.5 * (SDD * S - SD * SD) <= cov_d * cov_d) {
                E += cov_d;
                F += cov_r;
                used[i] = true;
            }
        }
        double lambda = 128;
        if (E > 1000 && F < -10) {
            // Distortion gained per bit saved; F is negative because rate falls as the step grows.
            lambda = -E / F;
            if (lambda < 1) lambda = 1;
        }
        for (int i = 0; i < 64; ++i) {
            if (!used[i] || end < 0) continue;
            int best = -1;
            float best_cost = 0;
            for (int l = 0; l <= end; ++l) {
                const Candidate& c = cand[i][l];
                if (!c.valid) continue;
                const float rate = static_cast<float>(c.rate), dist = static_cast<float>(c.distortion);
                const float cost = static_cast<float>(static_cast<double>(rate) * lambda + dist);
                // The strict < keeps the smaller step on a tie.
                if (best < 0 || cost < best_cost) {
                    best = l;
                    best_cost = cost;
                }
            }
            // Valid candidates keep the new step within 1..255.
            if (best >= 0) qs.quant[i] = static_cast<uint8_t>(qs.quant[i] + best - kMaxDecrease);
        }
        FinalizeQuantizer(qs, q_bias);
        qs.codes = ac_codes[set];
    }
}

}  // namespace jpgenc
