// Arithmetic core of the JPEG encoder: the integer forward DCT, the quantiser record with its
// reciprocals and thresholds, the run-level form of a quantised block, and the colour
// converters. Each kernel has a portable form and an SSE2 form that give identical output; the
// encoder reaches them through process-wide pointers filled once (InitKernelPointers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace jpgenc {

// Quantiser of one table set. Coefficients are in the forward DCT's units of 16 x F (ITU-T T.81
// A.3.3); the step of matrix entry q is 16 q. Arrays are in natural (row-major) order.
struct QuantizerState {
    uint8_t quant[64];
    uint8_t min_quant[64];
    uint16_t iquant[64];   // 65536 / q rounded (0xFFFF for q = 1)
    uint16_t qthresh[64];  // smallest |c| that quantises to a non-zero level
    uint16_t bias[64];     // rounding offset added to |c|
    const uint32_t* codes; // AC codes of the set (code << 16 | length), read by the trellis
};

// One quantised block: the header, then `nb_coeffs` pairs in zigzag order.
struct RunLevelHeader {
    uint16_t last;       // zigzag index of the last non-zero AC level, 0 when none
    uint16_t nb_coeffs;  // number of pairs
    uint16_t dc_code;    // coded DC difference: size | bits << 4
    uint8_t idx;         // component index
};
struct RunLevelPair {
    uint16_t run;   // zeros since the previous non-zero level (may exceed 15)
    uint16_t code;  // size | value bits << 4 (T.81 F.1.2.2 value bits)
};

// Derives iquant, bias and qthresh from quant (raised to min_quant first); `bias` is the AC
// rounding offset in 1/256 of a step, taken as an unsigned 16-bit value.
void FinalizeQuantizer(QuantizerState& state, int bias);

// The quantised level of |c| at natural index i (the rule every kernel shares).
inline uint32_t QuantizeMagnitude(uint32_t magnitude, const QuantizerState& q, int i) {
    uint32_t t = magnitude + q.bias[i];
    if (t > 32767) t = 32767;
    return (t * q.iquant[i]) >> 20;
}

// Bit length of a non-negative value (0 for 0).
inline int BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

using ForwardDctFn = void (*)(int16_t* blocks, int n);
using QuantizeBlockFn = int (*)(const int16_t* coeffs, int idx, const QuantizerState& q,
                                RunLevelHeader* out, RunLevelPair* pairs);
using HistogramFn = void (*)(const int16_t* blocks, int32_t* hist_of_set, int nb_blocks);
using DistortionFn = uint32_t (*)(const int16_t* coeffs, const QuantizerState& q);
// Reads one macroblock area (16x16 or 8x8 RGB pixels) and writes level-shifted Y/Cb/Cr blocks.
using BlockConverter = void (*)(const uint8_t* src, ptrdiff_t src_stride, int16_t* blocks);

void ForwardDctPortable(int16_t* blocks, int n);
void ForwardDctSse2(int16_t* blocks, int n);
int QuantizeBlockPortable(const int16_t* coeffs, int idx, const QuantizerState& q, RunLevelHeader* out,
                          RunLevelPair* pairs);
int QuantizeBlockSse2(const int16_t* coeffs, int idx, const QuantizerState& q, RunLevelHeader* out,
                      RunLevelPair* pairs);
// hist_of_set is int32[64][129]: bin |c| >> 2, capped at 128 (the portable form drops |c| >= 512).
void StoreCoeffHistogramPortable(const int16_t* blocks, int32_t* hist_of_set, int nb_blocks);
void StoreCoeffHistogramSse2(const int16_t* blocks, int32_t* hist_of_set, int nb_blocks);
// Rate-distortion quantisation of one block given the AC code lengths in q.codes; same contract
// as the quantise kernels.
int TrellisQuantizeBlock(const int16_t* coeffs, int idx, const QuantizerState& q, RunLevelHeader* out,
                         RunLevelPair* pairs);
// Squared reconstruction error of a block in units of F.
uint32_t BlockDistortionPortable(const int16_t* coeffs, const QuantizerState& q);
uint32_t BlockDistortionSse2(const int16_t* coeffs, const QuantizerState& q);

void ConvertBlock420Portable(const uint8_t* src, ptrdiff_t stride, int16_t* blocks);
void ConvertBlock420Sse2(const uint8_t* src, ptrdiff_t stride, int16_t* blocks);
void ConvertBlock444Portable(const uint8_t* src, ptrdiff_t stride, int16_t* blocks);
void ConvertBlock444Sse2(const uint8_t* src, ptrdiff_t stride, int16_t* blocks);
void ConvertBlock400Portable(const uint8_t* src, ptrdiff_t stride, int16_t* blocks);
void ConvertBlock400Sse2(const uint8_t* src, ptrdiff_t stride, int16_t* blocks);

// Kernels of the sharp 4:2:0 fit (10-bit values in int16):
// rebuild: out[x] = clamp(luma[x] + ((9 a + 3 b + 3 c + d + 8) >> 4), 0, 1023) for x < 2 uw, where
//   a and c are the cells of x in `row` and `near`, b and d the horizontally nearest other cells
//   (the left one for even x, the right one for odd x, repeated at the edges);
// update luma: best += target - rebuilt (clamped to 0..1023), returning the sum of |target - rebuilt|;
// update chroma: next = best + target - rebuilt (16-bit wrap-around).
using SharpRebuildFn = void (*)(const int16_t* luma, const int16_t* row, const int16_t* near, int uw, int16_t* out);
using SharpUpdateYFn = uint64_t (*)(const int16_t* target, const int16_t* rebuilt, int16_t* best, int n);
using SharpUpdateUvFn = void (*)(const int16_t* best, const int16_t* target, const int16_t* rebuilt,
                                 int16_t* next, int n);
void SharpRebuildRowPortable(const int16_t* luma, const int16_t* row, const int16_t* near, int uw, int16_t* out);
void SharpRebuildRowSse2(const int16_t* luma, const int16_t* row, const int16_t* near, int uw, int16_t* out);
uint64_t SharpUpdateYPortable(const int16_t* target, const int16_t* rebuilt, int16_t* best, int n);
uint64_t SharpUpdateYSse2(const int16_t* target, const int16_t* rebuilt, int16_t* best, int n);
void SharpUpdateUvPortable(const int16_t* best, const int16_t* target, const int16_t* rebuilt, int16_t* next,
                           int n);
void SharpUpdateUvSse2(const int16_t* best, const int16_t* target, const int16_t* rebuilt, int16_t* next, int n);

// The process-wide kernel pointers.
struct Kernels {
    QuantizeBlockFn quantize;
    HistogramFn histogram;
    DistortionFn distortion;
    ForwardDctFn dct;
};
// Fills the pointers once (thread-safe; every encoder set-up calls it) and returns them.
const Kernels& InitKernelPointers();
// The forward DCT of n consecutive blocks, in place, through the process-wide kernel.
void ForwardDct(int16_t* blocks, int n);
// Converter of a layout: 3 -> 4:4:4, 1 -> 4:2:0, anything else grey.
BlockConverter GetBlockConverter(int yuv_mode);
// Whether the processor runs the SSE2 kernels (always on x86-64).
bool CpuHasSse2();

}  // namespace jpgenc
