// RGB to level-shifted YCbCr blocks for the three layouts (4:2:0, 4:4:4, grey). Integer BT.601
// weights in 1/65536: Y rounds half up and is shifted by 128; 4:2:0 chroma comes from the sums of
// 2x2 pixel squares. The SSE2 forms compute the same integers with 16-bit multiply-adds (the
// green luma weight 38469 split as 22085 + 16384), so both forms agree exactly.
#include <emmintrin.h>

#include "jpgenc_kernels.h"

namespace jpgenc {
namespace {

// 8355840 = 127.5 * 65536: round half up, then minus 128.
inline int16_t LumaOf(int r, int g, int b) { return static_cast<int16_t>((19595 * r + 38469 * g + 7471 * b - 8355840) >> 16); }
inline int16_t CbOf(int r, int g, int b) { return static_cast<int16_t>((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16); }
inline int16_t CrOf(int r, int g, int b) { return static_cast<int16_t>((32768 * r - 27439 * g - 5329 * b + 32768) >> 16); }
// From sums over four pixels.
inline int16_t Cb4(int r, int g, int b) { return static_cast<int16_t>((-11059 * r - 21709 * g + 32768 * b + 131072) >> 18); }
inline int16_t Cr4(int r, int g, int b) { return static_cast<int16_t>((32768 * r - 27439 * g - 5329 * b + 131072) >> 18); }

void LumaBlockPortable(const uint8_t* src, ptrdiff_t stride, int16_t* out) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* p = src + y * stride + 3 * x;
            out[8 * y + x] = LumaOf(p[0], p[1], p[2]);
        }
}

// Eight pixels as three vectors of 16-bit R, G, B (lane inserts: no narrow stores that a wide
// load would have to wait for).
__attribute__((target("sse2"))) inline void LoadEight(const uint8_t* p, __m128i* r, __m128i* g, __m128i* b) {
    *r = _mm_setr_epi16(p[0], p[3], p[6], p[9], p[12], p[15], p[18], p[21]);
    *g = _mm_setr_epi16(p[1], p[4], p[7], p[10], p[13], p[16], p[19], p[22]);
    *b = _mm_setr_epi16(p[2], p[5], p[8], p[11], p[14], p[17], p[20], p[23]);
}

// sum(w1 * a + w2 * b) for interleaved pairs, as two vectors of four 32-bit values.
__attribute__((target("sse2"))) inline void MaddPairs(__m128i a, __m128i b, __m128i w, __m128i* lo, __m128i* hi) {
    *lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w);
    *hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w);
}

__attribute__((target("sse2"))) inline __m128i LumaEight(__m128i r, __m128i g, __m128i b) {
    const __m128i w_rg = _mm_setr_epi16(19595, 22085, 19595, 22085, 19595, 22085, 19595, 22085);
    const __m128i w_bg = _mm_setr_epi16(7471, 16384, 7471, 16384, 7471, 16384, 7471, 16384);
    const __m128i offset = _mm_set1_epi32(-8355840);
    __m128i lo1, hi1, lo2, hi2;
    MaddPairs(r, g, w_rg, &lo1, &hi1);
    MaddPairs(b, g, w_bg, &lo2, &hi2);
    __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(lo1, lo2), offset), 16);
    __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(hi1, hi2), offset), 16);
    return _mm_packs_epi32(lo, hi);
}

// Cb and Cr of eight values (single pixels with shift 16 and rounding 32768, or 2x2 sums with
// shift 18 and rounding 131072).
template <int kShift>
__attribute__((target("sse2"))) inline void ChromaEight(__m128i r, __m128i g, __m128i b, __m128i* cb, __m128i* cr) {
    const __m128i w_cb_rg = _mm_setr_epi16(-11059, -21709, -11059, -21709, -11059, -21709, -11059, -21709);
    const __m128i w_half = _mm_set1_epi16(16384);  // 32768 x as 16384 x + 16384 x
    const __m128i w_cr_gb = _mm_setr_epi16(-27439, -5329, -27439, -5329, -27439, -5329, -27439, -5329);
    const __m128i round = _mm_set1_epi32(1 << (kShift - 1));
    __m128i lo1, hi1, lo2, hi2;
    MaddPairs(r, g, w_cb_rg, &lo1, &hi1);
    MaddPairs(b, b, w_half, &lo2, &hi2);
    *cb = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(lo1, lo2), round), kShift),
                          _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(hi1, hi2), round), kShift));
    MaddPairs(r, r, w_half, &lo1, &hi1);
    MaddPairs(g, b, w_cr_gb, &lo2, &hi2);
    *cr = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(lo1, lo2), round), kShift),
                          _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(hi1, hi2), round), kShift));
}

}  // namespace

void ConvertBlock400Portable(const uint8_t* src, ptrdiff_t stride, int16_t* blocks) {
    LumaBlockPortable(src, stride, blocks);
}

void ConvertBlock444Portable(const uint8_t* src, ptrdiff_t stride, int16_t* blocks) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* p = src + y * stride + 3 * x;
            blocks[8 * y + x] = LumaOf(p[0], p[1], p[2]);
            blocks[64 + 8 * y + x] = CbOf(p[0], p[1], p[2]);
            blocks[128 + 8 * y + x] = CrOf(p[0], p[1], p[2]);
        }
}

void ConvertBlock420Portable(const uint8_t* src, ptrdiff_t stride, int16_t* blocks) {
    for (int q = 0; q < 4; ++q)
        LumaBlockPortable(src + (q >> 1) * 8 * stride + (q & 1) * 24, stride, blocks + 64 * q);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* p = src + 2 * y * stride + 6 * x;
            const uint8_t* n = p + stride;
            int r = p[0] + p[3] + n[0] + n[3];
            int g = p[1] + p[4] + n[1] + n[4];
            int b = p[2] + p[5] + n[2] + n[5];
            blocks[256 + 8 * y + x] = Cb4(r, g, b);
            blocks[320 + 8 * y + x] = Cr4(r, g, b);
        }
}

__attribute__((target("sse2"))) void ConvertBlock400Sse2(const uint8_t* src, ptrdiff_t stride, int16_t* blocks) {
    for (int y = 0; y < 8; ++y) {
        __m128i r, g, b;
        LoadEight(src + y * stride, &r, &g, &b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 8 * y), LumaEight(r, g, b));
    }
}

__attribute__((target("sse2"))) void ConvertBlock444Sse2(const uint8_t* src, ptrdiff_t stride, int16_t* blocks) {
    for (int y = 0; y < 8; ++y) {
        __m128i r, g, b, cb, cr;
        LoadEight(src + y * stride, &r, &g, &b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 8 * y), LumaEight(r, g, b));
        ChromaEight<16>(r, g, b, &cb, &cr);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 64 + 8 * y), cb);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 128 + 8 * y), cr);
    }
}

__attribute__((target("sse2"))) void ConvertBlock420Sse2(const uint8_t* src, ptrdiff_t stride, int16_t* blocks) {
    // Two halves of eight rows; each pair of rows also gives one row of chroma.
    for (int half = 0; half < 2; ++half) {
        for (int pair = 0; pair < 4; ++pair) {
            const int y = 8 * half + 2 * pair;
            __m128i sum_r[2], sum_g[2], sum_b[2];
            for (int dy = 0; dy < 2; ++dy) {
                for (int side = 0; side < 2; ++side) {
                    __m128i r, g, b;
                    LoadEight(src + (y + dy) * stride + 24 * side, &r, &g, &b);
                    int16_t* out = blocks + 64 * (2 * half + side) + 8 * (2 * pair + dy);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), LumaEight(r, g, b));
                    // Horizontal pair sums: add each lane to its neighbour, keep even lanes.
                    const __m128i ones = _mm_set1_epi16(1);
                    __m128i hr = _mm_madd_epi16(r, ones), hg = _mm_madd_epi16(g, ones), hb = _mm_madd_epi16(b, ones);
                    if (dy == 0) {
                        sum_r[side] = hr;
                        sum_g[side] = hg;
                        sum_b[side] = hb;
                    } else {
                        sum_r[side] = _mm_add_epi32(sum_r[side], hr);
                        sum_g[side] = _mm_add_epi32(sum_g[side], hg);
                        sum_b[side] = _mm_add_epi32(sum_b[side], hb);
                    }
                }
            }
            __m128i r = _mm_packs_epi32(sum_r[0], sum_r[1]);
            __m128i g = _mm_packs_epi32(sum_g[0], sum_g[1]);
            __m128i b = _mm_packs_epi32(sum_b[0], sum_b[1]);
            __m128i cb, cr;
            ChromaEight<18>(r, g, b, &cb, &cr);
            const int row = 4 * half + pair;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 256 + 8 * row), cb);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 320 + 8 * row), cr);
        }
    }
}

BlockConverter GetBlockConverter(int yuv_mode) {
    const bool sse2 = CpuHasSse2();
    if (yuv_mode == 3) return sse2 ? ConvertBlock444Sse2 : ConvertBlock444Portable;
    if (yuv_mode == 1) return sse2 ? ConvertBlock420Sse2 : ConvertBlock420Portable;
    return sse2 ? ConvertBlock400Sse2 : ConvertBlock400Portable;
}

}  // namespace jpgenc
