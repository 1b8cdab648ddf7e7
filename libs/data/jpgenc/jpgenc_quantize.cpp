// Quantisation: the per-table reciprocals, biases and zero thresholds, the kernel that turns one
// transformed block into run-level form, the coefficient histogram of adaptive quantisation and
// the block distortion of the PSNR search, each in a portable and an SSE2 form with equal output;
// and the process-wide kernel pointers.
#include <emmintrin.h>

#include <mutex>

#include "jpgenc_kernels.h"
#include "jpgenc_quant_tables.h"

namespace jpgenc {

// Per entry: clamp the step, then derive iquant, bias and threshold. For q = 16: iquant = 65544 /
// 16 = 4096 and t = ceil(2^20 / 4096) = 256. DC bias 8q = 128 is half the step 256, so qthresh =
// 128: |c| = 128 gives (256 * 4096) >> 20 = 1, and 127 gives 0. A negative bias wraps to a large
// unsigned value.
void FinalizeQuantizer(QuantizerState& state, int bias) {
    const uint32_t b = static_cast<uint16_t>(bias);
    for (int i = 0; i < 64; ++i) {
        // The minimum is applied first; a zero that is left becomes 1, so the division below never
        // sees 0.
        if (state.quant[i] < state.min_quant[i]) state.quant[i] = state.min_quant[i];
        if (state.quant[i] == 0) state.quant[i] = 1;
        const uint32_t q = state.quant[i];
        uint32_t iq, bi, t;
        if (q == 1) {
            // 65536 does not fit in uint16. With 0xFFFF, a bias of 8 (half of step 16) and t = 17
            // the threshold is 9: 9 + 8 = 17 gives (17 * 65535) >> 20 = 1, while 8 + 8 gives 0.
            // This case ignores the bias argument, DC included.
            iq = 0xFFFF;
            bi = (1 * 128 * 16 + 128) >> 8;
            t = 17;
        } else {
            iq = (0x10000 + (q >> 1)) / q;
            t = (iq + 0xFFFFF) / iq;  // ceil(2^20 / iquant)
            // AC bias is the step 16q times b / 256, rounded; b = 128 rounds to nearest.
            bi = i == 0 ? 8 * q : (q * b * 16 + 128) >> 8;
        }
        state.iquant[i] = static_cast<uint16_t>(iq);
        state.bias[i] = static_cast<uint16_t>(bi);
        // A bias above the threshold (only for rounding offsets beyond one step) leaves no
        // magnitude that can be skipped without multiplying.
        state.qthresh[i] = static_cast<uint16_t>(t > state.bias[i] ? t - state.bias[i] : 0);
    }
}

namespace {

// Appends the pair of a non-zero level at zigzag position i; `bits` are the value bits before
// masking to the level's size.
inline void AddPair(RunLevelPair* pairs, int* nb, int* prev, int i, uint32_t level, uint32_t bits) {
    // prev starts at 0 (the DC position), so the first AC level at zigzag i gets run i - 1. For a
    // negative level bits is ~level; masking to its size gives the ones' complement, e.g. -3: size
    // 2, bits 0, code 0x02.
    const int size = BitLength(level);
    pairs[*nb].run = static_cast<uint16_t>(i - *prev - 1);
    pairs[*nb].code = static_cast<uint16_t>((bits & ((1u << size) - 1)) << 4 | size);
    ++*nb;
    *prev = i;
}

// Returns the signed DC level; dc_code is not filled here. last stays 0 when no AC level was
// added.
inline int FinishBlock(RunLevelHeader* out, int idx, int nb, int prev, int16_t dc, uint32_t dc_level) {
    out->last = static_cast<uint16_t>(prev);
    out->nb_coeffs = static_cast<uint16_t>(nb);
    out->idx = static_cast<uint8_t>(idx);
    return dc < 0 ? -static_cast<int>(dc_level) : static_cast<int>(dc_level);
}

}  // namespace

int QuantizeBlockPortable(const int16_t* coeffs, int idx, const QuantizerState& q, RunLevelHeader* out,
                          RunLevelPair* pairs) {
    int nb = 0, prev = 0;
    for (int i = 1; i < 64; ++i) {
        const int n = kZigzag[i];
        const int c = coeffs[n];
        const uint32_t magnitude = static_cast<uint32_t>(c < 0 ? -c : c);
        // Below the threshold the level is 0, so the multiplication is skipped.
        if (magnitude < q.qthresh[n]) continue;
        const uint32_t level = QuantizeMagnitude(magnitude, q, n);
        AddPair(pairs, &nb, &prev, i, level, c < 0 ? ~level : level);
    }
    const int dc = coeffs[0];
    return FinishBlock(out, idx, nb, prev, coeffs[0], QuantizeMagnitude(static_cast<uint32_t>(dc < 0 ? -dc : dc), q, 0));
}

namespace {

// Levels and value bits of eight coefficients: |c| + bias saturated at 32767, times iquant,
// shifted down by 20; value bits are the level XOR the sign mask.
__attribute__((target("sse2"))) inline void QuantizeEight(__m128i c, __m128i bias, __m128i iq, __m128i* level,
                                                          __m128i* bits) {
    // -32768 has magnitude 32768 as unsigned; the saturating add and the min keep t within 32767
    // as in the portable form. mulhi gives (t * iq) >> 16, and the further >> 4 makes >> 20.
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);  // 32768 for -32768
    __m128i t = _mm_adds_epu16(magnitude, bias);
    // t - max(t - 32767, 0) = min(t, 32767) in unsigned 16-bit lanes.
    t = _mm_sub_epi16(t, _mm_subs_epu16(t, _mm_set1_epi16(32767)));  // unsigned min with 32767
    *level = _mm_srli_epi16(_mm_mulhi_epu16(t, iq), 4);
    *bits = _mm_xor_si128(*level, sign);
}

// For byte k of a natural-order bit mask, the same bits at their zigzag positions.
struct ZigzagMaskTable {
    // 8 * 256 entries of 64 bits, 16 KiB.
    uint64_t bits[8][256];
};

ZigzagMaskTable MakeZigzagMaskTable() {
    uint8_t position[64];  // natural index -> zigzag index
    // Inverts kZigzag to find where each natural index sits in zigzag order.
    for (int i = 0; i < 64; ++i) position[kZigzag[i]] = static_cast<uint8_t>(i);
    ZigzagMaskTable t{};
    for (int k = 0; k < 8; ++k)
        for (int byte = 0; byte < 256; ++byte)
            for (int j = 0; j < 8; ++j)
                if ((byte >> j) & 1) t.bits[k][byte] |= uint64_t{1} << position[8 * k + j];
    return t;
}

const ZigzagMaskTable& ZigzagMasks() {
    // A function-local static is built on first use, and C++ guarantees that concurrent first
    // calls initialise it only once.
    static const ZigzagMaskTable table = MakeZigzagMaskTable();
    return table;
}

}  // namespace

__attribute__((target("sse2"))) int QuantizeBlockSse2(const int16_t* coeffs, int idx, const QuantizerState& q,
                                                      RunLevelHeader* out, RunLevelPair* pairs) {
    alignas(16) uint16_t levels[64];
    alignas(16) uint16_t bits[64];
    uint32_t nonzero_lo = 0, nonzero_hi = 0;  // natural-order masks of non-zero levels
    for (int k = 0; k < 8; ++k) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeffs + 8 * k));
        __m128i bias = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.bias + 8 * k));
        __m128i iq = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.iquant + 8 * k));
        __m128i level, b;
        QuantizeEight(c, bias, iq, &level, &b);
        _mm_store_si128(reinterpret_cast<__m128i*>(levels + 8 * k), level);
        _mm_store_si128(reinterpret_cast<__m128i*>(bits + 8 * k), b);
        // Packing the equality mask gives 0xFF bytes where a level is zero; inverting the low
        // eight movemask bits sets bit j for each non-zero lane 8k + j.
        const __m128i zero = _mm_cmpeq_epi16(level, _mm_setzero_si128());
        const uint32_t m = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(zero, zero))) & 0xFF;
        if (k < 4) nonzero_lo |= m << (8 * k); else nonzero_hi |= m << (8 * (k - 4));
    }
    // Bit 0 (DC) is cleared because DC is not coded as a pair.
    const uint64_t nonzero = (static_cast<uint64_t>(nonzero_hi) << 32 | nonzero_lo) & ~uint64_t{1};
    int nb = 0, prev = 0;
    if (nonzero != 0) {
        // Visit the non-zero levels in zigzag order through a zigzag-ordered mask.
        const ZigzagMaskTable& masks = ZigzagMasks();
        uint64_t zz = 0;
        // Each byte of the natural-order mask maps to its zigzag bits, so counting trailing zeros
        // visits levels in ascending zigzag order, the portable loop's order.
        for (int k = 0; k < 8; ++k) zz |= masks.bits[k][(nonzero >> (8 * k)) & 0xFF];
        while (zz != 0) {
            const int i = __builtin_ctzll(zz);
            zz &= zz - 1;
            const int n = kZigzag[i];
            AddPair(pairs, &nb, &prev, i, levels[n], bits[n]);
        }
    }
    // levels[0] is the DC magnitude level; FinishBlock takes its sign from coeffs[0].
    return FinishBlock(out, idx, nb, prev, coeffs[0], levels[0]);
}

void StoreCoeffHistogramPortable(const int16_t* blocks, int32_t* hist_of_set, int nb_blocks) {
    for (int b = 0; b < nb_blocks; ++b) {
        const int16_t* c = blocks + 64 * b;
        for (int i = 0; i < 64; ++i) {
            // The int16 value is promoted to int, so -32768 negates to 32768 without overflow. For
            // example, c = -37 counts in bin 9 of row i.
            const int magnitude = c[i] < 0 ? -c[i] : c[i];
            const int bin = magnitude >> 2;
            if (bin < 128) ++hist_of_set[i * 129 + bin];
        }
    }
}

__attribute__((target("sse2"))) void StoreCoeffHistogramSse2(const int16_t* blocks, int32_t* hist_of_set,
                                                             int nb_blocks) {
    alignas(16) uint16_t bins[64];
    const __m128i cap = _mm_set1_epi16(128);
    for (int b = 0; b < nb_blocks; ++b) {
        for (int k = 0; k < 8; ++k) {
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 64 * b + 8 * k));
            const __m128i sign = _mm_srai_epi16(c, 15);
            __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
            __m128i bin = _mm_srli_epi16(magnitude, 2);  // logical: 32768 -> 8192
            // min(bin, 128): every magnitude of 512 or more lands in the last of the 129 bins.
            bin = _mm_sub_epi16(bin, _mm_subs_epu16(bin, cap));
            _mm_store_si128(reinterpret_cast<__m128i*>(bins + 8 * k), bin);
        }
        for (int i = 0; i < 64; ++i) ++hist_of_set[i * 129 + bins[i]];
    }
}

// magnitude >> 4 turns 16 x F units into F, and quant * level is the reconstruction in F. For
// example, c = 400 with q = 16 and DC bias 128: level (528 * 4096) >> 20 = 2, e = 25 - 32 = -7,
// adding 49.
uint32_t BlockDistortionPortable(const int16_t* coeffs, const QuantizerState& q) {
    uint32_t sum = 0;
    for (int i = 0; i < 64; ++i) {
        const int c = coeffs[i];
        const uint32_t magnitude = static_cast<uint32_t>(c < 0 ? -c : c);
        const int level = static_cast<int>(QuantizeMagnitude(magnitude, q, i));
        const int e = static_cast<int>(magnitude >> 4) - q.quant[i] * level;
        sum += static_cast<uint32_t>(e * e);
    }
    return sum;
}

__attribute__((target("sse2"))) uint32_t BlockDistortionSse2(const int16_t* coeffs, const QuantizerState& q) {
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeffs + 8 * k));
        __m128i bias = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.bias + 8 * k));
        __m128i iq = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.iquant + 8 * k));
        __m128i level, bits;
        QuantizeEight(c, bias, iq, &level, &bits);
        const __m128i sign = _mm_srai_epi16(c, 15);
        const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
        __m128i quant = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q.quant + 8 * k)),
                                          _mm_setzero_si128());
        // quant is at most 255, so with the clamped level the product fits 16-bit lanes.
        __m128i e = _mm_sub_epi16(_mm_srli_epi16(magnitude, 4), _mm_mullo_epi16(quant, level));
        // madd squares e and adds neighbouring lanes into four 32-bit sums.
        acc = _mm_add_epi32(acc, _mm_madd_epi16(e, e));
    }
    // 0x4E swaps the 64-bit halves and 0xB1 swaps neighbouring 32-bit lanes, leaving the total in
    // lane 0.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

// GCC/Clang builtin that queries the running processor's feature flags.
bool CpuHasSse2() { return __builtin_cpu_supports("sse2"); }

const Kernels& InitKernelPointers() {
    // Filled once; every encoder reads them afterwards, so concurrent encoders never race.
    static Kernels kernels;
    static std::once_flag once;
    // The whole set is chosen at once, so the four pointers always come from the same family.
    std::call_once(once, [] {
        if (CpuHasSse2()) {
            kernels = {QuantizeBlockSse2, StoreCoeffHistogramSse2, BlockDistortionSse2, ForwardDctSse2};
        } else {
            kernels = {QuantizeBlockPortable, StoreCoeffHistogramPortable, BlockDistortionPortable,
                       ForwardDctPortable};
        }
    });
    return kernels;
}

// Going through InitKernelPointers makes the DCT usable even before any encoder set-up, at the
// cost of a call_once check per call.
void ForwardDct(int16_t* blocks, int n) { InitKernelPointers().dct(blocks, n); }

}  // namespace jpgenc
