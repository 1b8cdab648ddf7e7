// Forward DCT: the two-pass integer transform of Intel's application note AP-922. A column pass
// in 16-bit arithmetic (tangent constants, high-half multiplies) is followed by a row pass that
// multiplies each row by a prescaled cosine matrix and keeps the high half of the 32-bit sums.
// The output is about 16 x the ITU-T T.81 A.3.3 DCT; a constant block v gives 128 v at (0,0).
// Both forms follow the same 16-bit wrap-around and saturation rules, so they agree bit for bit.
#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "jpgenc_kernels.h"

namespace jpgenc {
namespace {

// Column-pass constants in units of 2^-16: tan(pi/16), tan(pi/8), tan(3pi/16) - 1, cos(pi/4)/2.
constexpr int kTan1 = 13036;
constexpr int kTan2 = 27146;
constexpr int kTan3m1 = -21746;
constexpr int kCos4Half = 23170;

// Angle index of the row-pass matrix used for each row of the column-pass result.
constexpr int kRowAngle[8] = {4, 1, 2, 3, 4, 3, 2, 1};

// M_a[k][j] = round(32768 cos(a pi/16) c_k cos((2j+1) k pi/16)), c_0 = 1/sqrt 2, for a = 1..4,
// and the same numbers arranged for the SSE2 multiply-add (pairs of j per group of four k).
struct RowMatrices {
    int16_t m[5][8][8];
    alignas(16) int16_t madd[5][4][2][8];
};

RowMatrices MakeRowMatrices() {
    RowMatrices r{};
    const double pi = std::acos(-1.0);
    for (int a = 1; a <= 4; ++a)
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j) {
                double ck = k == 0 ? std::sqrt(0.5) : 1.0;
                double v = 32768.0 * std::cos(a * pi / 16) * ck * std::cos((2 * j + 1) * k * pi / 16);
                r.m[a][k][j] = static_cast<int16_t>(std::lround(v));
            }
    for (int a = 1; a <= 4; ++a)
        for (int p = 0; p < 4; ++p)
            for (int h = 0; h < 2; ++h)
                for (int kk = 0; kk < 4; ++kk) {
                    r.madd[a][p][h][2 * kk] = r.m[a][4 * h + kk][2 * p];
                    r.madd[a][p][h][2 * kk + 1] = r.m[a][4 * h + kk][2 * p + 1];
                }
    return r;
}

const RowMatrices& Matrices() {
    static const RowMatrices matrices = MakeRowMatrices();
    return matrices;
}

inline int16_t Wrap(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline int16_t Sat(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
inline int16_t MulHi(int16_t v, int k) { return static_cast<int16_t>((v * k) >> 16); }
inline int16_t Shl(int16_t v, int s) { return Wrap(static_cast<int>(static_cast<uint16_t>(v)) << s); }

void ColumnPassPortable(int16_t* b) {
    for (int col = 0; col < 8; ++col) {
        int16_t x[8];
        for (int i = 0; i < 8; ++i) x[i] = b[i * 8 + col];
        int16_t s07 = Wrap(x[0] + x[7]), s16 = Wrap(x[1] + x[6]);
        int16_t s25 = Wrap(x[2] + x[5]), s34 = Wrap(x[3] + x[4]);
        int16_t e0 = Shl(Wrap(s07 + s34), 3), e1 = Shl(Wrap(s25 + s16), 3);
        int16_t d0 = Shl(Wrap(s07 - s34), 3), d1 = Shl(Wrap(s16 - s25), 3);
        int16_t a = Shl(Wrap(x[0] - x[7]), 3), g = Shl(Wrap(x[3] - x[4]), 3);
        int16_t u25 = Shl(Wrap(x[2] - x[5]), 4), u16 = Shl(Wrap(x[1] - x[6]), 4);
        int16_t p = MulHi(Wrap(u25 + u16), kCos4Half), r = MulHi(Wrap(u16 - u25), kCos4Half);
        int16_t ap = Wrap(a + p), gr = Wrap(g + r), am = Wrap(a - p), gm = Wrap(g - r);
        int16_t y[8];
        y[0] = Wrap(e0 + e1);
        y[4] = Wrap(e0 - e1);
        y[2] = Wrap(d0 + MulHi(d1, kTan2));
        y[6] = Wrap(MulHi(d0, kTan2) - d1);
        y[1] = Sat(Wrap(ap + MulHi(gr, kTan1)) + 1);
        y[7] = Wrap(MulHi(ap, kTan1) - gr);
        y[3] = Wrap(am - Sat(Wrap(gm + MulHi(gm, kTan3m1)) + 1));
        y[5] = Wrap(Wrap(MulHi(am, kTan3m1) + gm) + am);
        for (int i = 0; i < 8; ++i) b[i * 8 + col] = y[i];
    }
}

void RowPassPortable(int16_t* b, const RowMatrices& mats) {
    for (int row = 0; row < 8; ++row) {
        const int16_t(*m)[8] = mats.m[kRowAngle[row]];
        int16_t y[8];
        for (int j = 0; j < 8; ++j) y[j] = b[row * 8 + j];
        for (int k = 0; k < 8; ++k) {
            uint32_t acc = 0;
            for (int j = 0; j < 8; ++j) acc += static_cast<uint32_t>(m[k][j] * y[j]);
            b[row * 8 + k] = Sat(static_cast<int32_t>(acc) >> 16);
        }
    }
}

}  // namespace

void ForwardDctPortable(int16_t* blocks, int n) {
    const RowMatrices& mats = Matrices();
    for (int i = 0; i < n; ++i) {
        ColumnPassPortable(blocks + 64 * i);
        RowPassPortable(blocks + 64 * i, mats);
    }
}

__attribute__((target("sse2"))) void ForwardDctSse2(int16_t* blocks, int n) {
    const RowMatrices& mats = Matrices();
    const __m128i tan1 = _mm_set1_epi16(kTan1), tan2 = _mm_set1_epi16(kTan2);
    const __m128i tan3 = _mm_set1_epi16(static_cast<int16_t>(kTan3m1)), cos4 = _mm_set1_epi16(kCos4Half);
    const __m128i one = _mm_set1_epi16(1);
    for (int bi = 0; bi < n; ++bi) {
        __m128i* b = reinterpret_cast<__m128i*>(blocks + 64 * bi);
        __m128i x[8];
        for (int i = 0; i < 8; ++i) x[i] = _mm_loadu_si128(b + i);
        __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
        __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
        __m128i e0 = _mm_slli_epi16(_mm_add_epi16(s07, s34), 3), e1 = _mm_slli_epi16(_mm_add_epi16(s25, s16), 3);
        __m128i d0 = _mm_slli_epi16(_mm_sub_epi16(s07, s34), 3), d1 = _mm_slli_epi16(_mm_sub_epi16(s16, s25), 3);
        __m128i a = _mm_slli_epi16(_mm_sub_epi16(x[0], x[7]), 3), g = _mm_slli_epi16(_mm_sub_epi16(x[3], x[4]), 3);
        __m128i u25 = _mm_slli_epi16(_mm_sub_epi16(x[2], x[5]), 4), u16 = _mm_slli_epi16(_mm_sub_epi16(x[1], x[6]), 4);
        __m128i p = _mm_mulhi_epi16(_mm_add_epi16(u25, u16), cos4);
        __m128i r = _mm_mulhi_epi16(_mm_sub_epi16(u16, u25), cos4);
        __m128i ap = _mm_add_epi16(a, p), gr = _mm_add_epi16(g, r);
        __m128i am = _mm_sub_epi16(a, p), gm = _mm_sub_epi16(g, r);
        __m128i y[8];
        y[0] = _mm_add_epi16(e0, e1);
        y[4] = _mm_sub_epi16(e0, e1);
        y[2] = _mm_add_epi16(d0, _mm_mulhi_epi16(d1, tan2));
        y[6] = _mm_sub_epi16(_mm_mulhi_epi16(d0, tan2), d1);
        y[1] = _mm_adds_epi16(_mm_add_epi16(ap, _mm_mulhi_epi16(gr, tan1)), one);
        y[7] = _mm_sub_epi16(_mm_mulhi_epi16(ap, tan1), gr);
        y[3] = _mm_sub_epi16(am, _mm_adds_epi16(_mm_add_epi16(gm, _mm_mulhi_epi16(gm, tan3)), one));
        y[5] = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(am, tan3), gm), am);
        for (int row = 0; row < 8; ++row) {
            const __m128i* c = reinterpret_cast<const __m128i*>(mats.madd[kRowAngle[row]]);
            __m128i p01 = _mm_shuffle_epi32(y[row], 0x00), p23 = _mm_shuffle_epi32(y[row], 0x55);
            __m128i p45 = _mm_shuffle_epi32(y[row], 0xAA), p67 = _mm_shuffle_epi32(y[row], 0xFF);
            __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p01, c[0]), _mm_madd_epi16(p23, c[2])),
                                       _mm_add_epi32(_mm_madd_epi16(p45, c[4]), _mm_madd_epi16(p67, c[6])));
            __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p01, c[1]), _mm_madd_epi16(p23, c[3])),
                                       _mm_add_epi32(_mm_madd_epi16(p45, c[5]), _mm_madd_epi16(p67, c[7])));
            _mm_storeu_si128(b + row, _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16)));
        }
    }
}

}  // namespace jpgenc
