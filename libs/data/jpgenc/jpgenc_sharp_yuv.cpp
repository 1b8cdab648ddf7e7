// Two capabilities behind the automatic and sharp sampling modes: the choice between 4:2:0 and
// grey from how many pixels sit in the neutral cells of a coarse YCbCr grid, and the sharp 4:2:0
// conversion, which fits full-resolution luma and half-resolution chroma in linear light
// (BT.709 transfer, 14-bit linear) so that the 4:2:0 picture keeps edges and saturated detail.
#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "jpgenc_encoder.h"

namespace jpgenc {
namespace {

// ---- automatic sampling ----

constexpr int kNeutralCell = 168;  // qCr = 3, qCb = 3, qY = 0
// Cells whose index lies within 6 of kNeutralCell count as neutral.
constexpr int kNeutralSpread = 6;
// Share of counted cells that the picture must exceed to be treated as grey.
constexpr double kGreyShare = 0.995;

inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// 255 * 1542 = 393210, and >> 16 gives 5, so the 256 levels fall into six cells.
inline int Cell(int v) { return (v * 1542) >> 16; }  // 0..255 -> 0..5

// Each pixel gets a cell index Cell(cr) * 49 + Cell(cb) * 7 + Cell(y) from fixed-point YCbCr in
// 1/65536. Example: any grey pixel has cb = cr = 128, whose cell is 3, and luma cell 0..5. Its
// index is therefore 168..173, inside the neutral spread: black gives 168, mid grey 171, white
// 173.
void RowCells(const uint8_t* row, int width, uint8_t* cells) {
    for (int x = 0; x < width; ++x) {
        const int r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
        const int y = (19595 * r + 38469 * g + 7471 * b + 32768) >> 16;
        const int cb = Clamp255(((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128);
        const int cr = Clamp255(((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128);
        cells[x] = static_cast<uint8_t>(Cell(cr) * 49 + Cell(cb) * 7 + Cell(y));
    }
}

// ---- sharp 4:2:0 ----

// BT.709 luma weights in 1/65536.
constexpr int kWr = 13933, kWg = 46871, kWb = 4732;
// At most this many refinement sweeps of the sharp fit.
constexpr int kMaxIterations = 4;
// The offset adds equally to every gamma entry, and the luma weights sum to 65536. So Luma709 of
// three offset values equals Luma709 of the plain values plus the offset, and chroma differences
// lose it.
constexpr int kGammaOffset = 8192;  // cancels in every difference taken from the gamma table

// 16384 stands for linear 1.0. to_gamma has 34 entries so that interpolation at index 32 can still
// read idx + 1.
struct TransferTables {
    uint16_t to_linear[1024];  // 10-bit gamma -> 14-bit linear
    int32_t to_gamma[34];      // linear in 32 steps -> 10-bit gamma + offset (last entry repeated)
};

// Tables are filled exactly once even if several threads call this first; later calls return the
// same object.
const TransferTables& Tables() {
    // Built on first use; the once-flag makes the first concurrent users wait for it.
    static TransferTables tables;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 1024; ++i) {
            const double x = i / 1023.0;
            // BT.709 inverse transfer: linear below the 0.081 knee, a power curve above it.
            const double f = x <= 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 1 / 0.45);
            tables.to_linear[i] = static_cast<uint16_t>(f * 16384 + 0.5);
        }
        for (int j = 0; j <= 32; ++j) {
            const double x = j / 32.0;
            const double g = x <= 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
            tables.to_gamma[j] = static_cast<int32_t>(g * 1023) + kGammaOffset;
        }
        // A copy of the last entry, so ToGamma(16384) interpolates with a zero slope.
        tables.to_gamma[33] = tables.to_gamma[32];
    });
    return tables;
}

// Piecewise-linear lookup. Linear input is clamped to 0..16384 and split into 32 steps of 512. The
// remainder is scaled to 14 bits and used to interpolate between neighbouring entries. Example:
// 8192 gives idx 16 and frac 0, that is to_gamma[16] exactly.
inline int ToGamma(const TransferTables& t, int linear) {
    if (linear < 0) linear = 0;
    if (linear > 16384) linear = 16384;
    const int idx = linear >> 9;
    // 0..511 becomes 0..16352, so that >> 14 after the multiply matches the step fraction.
    const int frac = (linear & 511) << 5;  // 14-bit fraction
    return t.to_gamma[idx] + (((t.to_gamma[idx + 1] - t.to_gamma[idx]) * frac + 8192) >> 14);
}

// The weights sum to 65536, so equal inputs come back unchanged.
inline int Luma709(int r, int g, int b) { return (kWr * r + kWg * g + kWb * b + 32768) >> 16; }
inline int Clamp1023(int v) { return v < 0 ? 0 : v > 1023 ? 1023 : v; }

// Working planes of the fit, W' x H' for luma and (W'/2) x (H'/2) x 3 for chroma.
struct SharpPlanes {
    // w and h are the picture sides rounded up to even; uw and uh are the chroma sides, half of
    // those.
    int w, h, uw, uh;
    // The three chroma vectors each hold the R, G and B difference planes back to back, uw * uh
    // apiece.
    std::vector<int16_t> best_y, target_y, best_uv, target_uv, next_uv, rgb_rows, chroma_row, luma_rows;
};

// Target-style luma of each pixel of a row pair and chroma of each cell, from 10-bit RGB rows
// (planes R, G, B of two rows of w pixels each).
void TargetStyle(const TransferTables& t, const int16_t* rows, int w, int16_t* luma, int16_t* chroma, int uw,
                 int uv_stride) {
    // The rows buffer holds the R plane, then G, then B, each two rows of w samples, so one
    // channel is 2 * w further on.
    const size_t plane = 2 * static_cast<size_t>(w);
    for (int cx = 0; cx < uw; ++cx) {
        int sum[3] = {0, 0, 0};
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                const int x = 2 * cx + dx;
                const int16_t* p = rows + dy * w + x;
                const int lr = t.to_linear[p[0]], lg = t.to_linear[p[plane]], lb = t.to_linear[p[2 * plane]];
                // Per-pixel target luma is the gamma value of the pixel's linear luminance, not a
                // weighted sum of gamma values.
                luma[dy * w + x] = static_cast<int16_t>(ToGamma(t, Luma709(lr, lg, lb)));
                sum[0] += lr;
                sum[1] += lg;
                sum[2] += lb;
            }
        }
        // Each cell's colour is the rounded average of its four pixels in linear light, converted
        // back to gamma. Its three channels are stored minus the gamma-domain luma of that average
        // colour.
        const int gr = ToGamma(t, (sum[0] + 2) >> 2), gg = ToGamma(t, (sum[1] + 2) >> 2),
                  gb = ToGamma(t, (sum[2] + 2) >> 2);
        const int gw = Luma709(gr, gg, gb);
        chroma[cx] = static_cast<int16_t>(gr - gw);
        chroma[uv_stride + cx] = static_cast<int16_t>(gg - gw);
        chroma[2 * uv_stride + cx] = static_cast<int16_t>(gb - gw);
    }
}

struct SharpKernels {
    SharpRebuildFn rebuild;
    SharpUpdateYFn update_y;
    SharpUpdateUvFn update_uv;
};

// The SSE2 or portable kernel set is picked once by CPU detection and reused by every later
// conversion.
const SharpKernels& SharpKernelPointers() {
    static SharpKernels kernels;
    static std::once_flag once;
    std::call_once(once, [] {
        if (CpuHasSse2()) kernels = {SharpRebuildRowSse2, SharpUpdateYSse2, SharpUpdateUvSse2};
        else kernels = {SharpRebuildRowPortable, SharpUpdateYPortable, SharpUpdateUvPortable};
    });
    return kernels;
}

// Fits full-resolution luma and cell chroma so that the picture rebuilt from them gives the same
// target-style luma and cell chroma as the source. Targets are computed once. Each sweep rebuilds
// RGB from the current estimates, re-measures it and adds the remaining differences back. Sweeps
// end when the mean luma error is small or grows, and the fitted planes are then converted to
// 8-bit YCbCr.
bool ConvertSharp(const uint8_t* rgb, int width, int height, int stride, uint8_t* y_out, uint8_t* cb_out,
                  uint8_t* cr_out) {
    const TransferTables& t = Tables();
    const SharpKernels& k = SharpKernelPointers();
    SharpPlanes s;
    // Odd sides are padded by one so every chroma cell covers a full 2 x 2 block.
    s.w = width + (width & 1);
    s.h = height + (height & 1);
    s.uw = s.w / 2;
    s.uh = s.h / 2;
    const size_t luma_size = static_cast<size_t>(s.w) * s.h;
    const size_t uv_size = static_cast<size_t>(s.uw) * s.uh;
    // An allocation failure returns false, which the sharp encoder turns into a failed encoder.
    try {
        s.best_y.resize(luma_size);
        s.target_y.resize(luma_size);
        s.best_uv.resize(3 * uv_size);
        s.target_uv.resize(3 * uv_size);
        s.next_uv.resize(3 * uv_size);
        s.rgb_rows.resize(static_cast<size_t>(s.w) * 2 * 3);
        s.chroma_row.resize(static_cast<size_t>(s.uw) * 3);
        s.luma_rows.resize(static_cast<size_t>(s.w) * 2);
    } catch (...) {
        return false;
    }
    std::vector<int16_t>& chroma_row = s.chroma_row;
    std::vector<int16_t>& luma_rows = s.luma_rows;

    // Starting luma, target luma and target chroma.
    for (int cy = 0; cy < s.uh; ++cy) {
        for (int dy = 0; dy < 2; ++dy) {
            // Rows past the bottom repeat the last picture row; columns past the right edge
            // likewise repeat the last column below.
            int sy = 2 * cy + dy;
            if (sy >= height) sy = height - 1;
            const uint8_t* src = rgb + static_cast<size_t>(sy) * stride;
            for (int x = 0; x < s.w; ++x) {
                const int sx = x < width ? x : width - 1;
                int v[3];
                for (int ch = 0; ch < 3; ++ch) {
                    // 8-bit values become 10-bit by 4 * v + 2, so 0 becomes 2 and 255 becomes
                    // 1022.
                    v[ch] = 4 * src[3 * sx + ch] + 2;
                    s.rgb_rows[ch * 2 * static_cast<size_t>(s.w) + dy * s.w + x] = static_cast<int16_t>(v[ch]);
                }
                // The starting luma is a plain weighted sum of the 10-bit gamma values.
                s.best_y[static_cast<size_t>(2 * cy + dy) * s.w + x] = static_cast<int16_t>(Luma709(v[0], v[1], v[2]));
            }
        }
        // Target luma for both rows of the pair is written straight into target_y; the cell chroma
        // goes through chroma_row into its plane rows.
        TargetStyle(t, s.rgb_rows.data(), s.w, &s.target_y[static_cast<size_t>(2 * cy) * s.w], chroma_row.data(),
                    s.uw, s.uw);
        for (int ch = 0; ch < 3; ++ch)
            std::memcpy(&s.target_uv[ch * uv_size + static_cast<size_t>(cy) * s.uw], &chroma_row[ch * s.uw],
                        s.uw * sizeof(int16_t));
    }
    // The chroma estimate starts equal to its target.
    std::memcpy(s.best_uv.data(), s.target_uv.data(), 3 * uv_size * sizeof(int16_t));

    // The luma error sum covers w * h pixels, so this stops once the mean absolute luma error
    // falls below 3 ten-bit units.
    const uint64_t threshold = 3ull * s.w * s.h;
    uint64_t previous = 0;
    for (int iter = 0; iter < kMaxIterations; ++iter) {
        uint64_t sum = 0;
        for (int cy = 0; cy < s.uh; ++cy) {
            // Rebuild full-resolution RGB from the current luma and the upsampled chroma.
            for (int dy = 0; dy < 2; ++dy) {
                // The vertical neighbour cell row is the one above for the upper pixel row and the
                // one below for the lower, clamped at the picture edges.
                const int ny = dy == 1 ? (cy + 1 < s.uh ? cy + 1 : cy) : (cy > 0 ? cy - 1 : 0);
                const int16_t* luma = &s.best_y[static_cast<size_t>(2 * cy + dy) * s.w];
                for (int ch = 0; ch < 3; ++ch) {
                    const int16_t* plane = &s.best_uv[ch * uv_size];
                    // Each channel is rebuilt as luma plus the upsampled chroma difference of that
                    // channel.
                    k.rebuild(luma, plane + static_cast<size_t>(cy) * s.uw, plane + static_cast<size_t>(ny) * s.uw,
                              s.uw, &s.rgb_rows[ch * 2 * static_cast<size_t>(s.w) + dy * s.w]);
                }
            }
            TargetStyle(t, s.rgb_rows.data(), s.w, luma_rows.data(), chroma_row.data(), s.uw, s.uw);
            const size_t row_at = static_cast<size_t>(2 * cy) * s.w;
            // Adds target minus rebuilt to each luma sample of both rows and accumulates the
            // absolute differences into the sweep's error.
            sum += k.update_y(&s.target_y[row_at], luma_rows.data(), &s.best_y[row_at], 2 * s.w);
            for (int ch = 0; ch < 3; ++ch) {
                const size_t at = ch * uv_size + static_cast<size_t>(cy) * s.uw;
                // Updated chroma goes to next_uv rather than best_uv. The next cell row still
                // reads this row as its vertical neighbour and must see the values from the start
                // of the sweep.
                k.update_uv(&s.best_uv[at], &s.target_uv[at], &chroma_row[ch * s.uw], &s.next_uv[at], s.uw);
            }
        }
        // The swap makes the updated chroma current for the next sweep and for the final
        // conversion.
        s.best_uv.swap(s.next_uv);
        // A sweep whose error exceeds the previous one ends the fit, but its updates have already
        // been swapped in.
        if (sum < threshold || (iter > 0 && sum > previous)) break;
        previous = sum;
    }

    // Output chroma is (side + 1) / 2 wide and high, one cell per padded 2 x 2 block, without
    // extra padding.
    const int cw = (width + 1) / 2, ch_h = (height + 1) / 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t cell = static_cast<size_t>(y >> 1) * s.uw + (x >> 1);
            const int l = s.best_y[static_cast<size_t>(y) * s.w + x];
            const int dr = s.best_uv[cell], dg = s.best_uv[uv_size + cell], db = s.best_uv[2 * uv_size + cell];
            // Channel values are luma plus each difference, weighted in 1/65536. The extra >> 2
            // takes 10-bit back to 8-bit, and 131072 rounds to nearest.
            y_out[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(Clamp255((19595 * (l + dr) + 38469 * (l + dg) + 7471 * (l + db) + 131072) >> 18));
        }
    for (int cy = 0; cy < ch_h; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            const size_t cell = static_cast<size_t>(cy) * s.uw + cx;
            const int dr = s.best_uv[cell], dg = s.best_uv[uv_size + cell], db = s.best_uv[2 * uv_size + cell];
            // The three Cb weights sum to 1 (and the Cr weights to 0) in 1/65536, so the luma
            // shared by all channels almost cancels and the differences alone give Cb and Cr.
            cb_out[static_cast<size_t>(cy) * cw + cx] =
                static_cast<uint8_t>(Clamp255(((-11058 * dr - 21709 * dg + 32768 * db + 131072) >> 18) + 128));
            cr_out[static_cast<size_t>(cy) * cw + cx] =
                static_cast<uint8_t>(Clamp255(((32768 * dr - 27439 * dg - 5328 * db + 131072) >> 18) + 128));
        }
    return true;
}

}  // namespace

// ---- sharp 4:2:0 kernels ----

namespace {

// Both output pixels of cell cx.
inline void RebuildCell(const int16_t* luma, const int16_t* row, const int16_t* near, int uw, int cx, int16_t* out) {
    // Upsamples chroma with weights 9, 3, 3 and 1 in sixteenths: the own cell, its horizontal
    // neighbour, the vertical neighbour cell and the diagonal. The even pixel leans left and the
    // odd pixel right, with edge cells repeated. Example: own cell 100 and all neighbours 20 give
    // (900 + 60 + 60 + 20 + 8) >> 4 = 65 for the even pixel.
    const int left = cx > 0 ? cx - 1 : 0, right = cx + 1 < uw ? cx + 1 : uw - 1;
    const int a = row[cx], c = near[cx];
    const int even = (9 * a + 3 * row[left] + 3 * c + near[left] + 8) >> 4;
    const int odd = (9 * a + 3 * row[right] + 3 * c + near[right] + 8) >> 4;
    out[2 * cx] = static_cast<int16_t>(Clamp1023(luma[2 * cx] + even));
    out[2 * cx + 1] = static_cast<int16_t>(Clamp1023(luma[2 * cx + 1] + odd));
}

}  // namespace

// Both pixels of each chroma cell are written for the whole row.
void SharpRebuildRowPortable(const int16_t* luma, const int16_t* row, const int16_t* near, int uw, int16_t* out) {
    for (int cx = 0; cx < uw; ++cx) RebuildCell(luma, row, near, uw, cx, out);
}

// Same result as the portable version, four cells per step. Cell 0 is done in scalar code because
// its left neighbour must be clamped. Each own and vertical value is duplicated per pixel, and
// left/right neighbours are interleaved. The madd products then pair 9 with the own cell and 3
// with the side cell, and 3 with the vertical cell and 1 with the diagonal. A step reads cells up
// to cx + 4, hence the cx + 5 <= uw bound; the scalar tail handles the rest, including the last
// cell.
__attribute__((target("sse2"))) void SharpRebuildRowSse2(const int16_t* luma, const int16_t* row,
                                                         const int16_t* near, int uw, int16_t* out) {
    const __m128i w_ab = _mm_setr_epi16(9, 3, 9, 3, 9, 3, 9, 3), w_cd = _mm_setr_epi16(3, 1, 3, 1, 3, 1, 3, 1);
    const __m128i round = _mm_set1_epi32(8), zero = _mm_setzero_si128(), top = _mm_set1_epi16(1023);
    int cx = 0;
    if (uw > 0) RebuildCell(luma, row, near, uw, cx++, out);
    // Four cells (eight pixels) at a time while the right neighbours stay inside the row.
    for (; cx + 5 <= uw; cx += 4) {
        auto load4 = [](const int16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
        const __m128i a4 = load4(row + cx), c4 = load4(near + cx);
        const __m128i a = _mm_unpacklo_epi16(a4, a4), c = _mm_unpacklo_epi16(c4, c4);
        const __m128i b = _mm_unpacklo_epi16(load4(row + cx - 1), load4(row + cx + 1));
        const __m128i d = _mm_unpacklo_epi16(load4(near + cx - 1), load4(near + cx + 1));
        // lo yields pixels 2cx..2cx+3 and hi the next four, as 32-bit sums.
        __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w_ab), _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w_cd));
        __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w_ab), _mm_madd_epi16(_mm_unpackhi_epi16(c, d), w_cd));
        lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 4);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 4);
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + 2 * cx));
        // Packing and the luma add saturate to 16 bits before the 0..1023 clamp.
        __m128i v = _mm_adds_epi16(_mm_packs_epi32(lo, hi), l);
        v = _mm_min_epi16(_mm_max_epi16(v, zero), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * cx), v);
    }
    for (; cx < uw; ++cx) RebuildCell(luma, row, near, uw, cx, out);
}

// Moves each best luma sample by target minus rebuilt, clamped to 0..1023, and returns the sum of
// absolute differences.
uint64_t SharpUpdateYPortable(const int16_t* target, const int16_t* rebuilt, int16_t* best, int n) {
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const int diff = target[i] - rebuilt[i];
        sum += static_cast<uint64_t>(diff < 0 ? -diff : diff);
        best[i] = static_cast<int16_t>(Clamp1023(best[i] + diff));
    }
    return sum;
}

// Eight samples per step. Absolute values come from max(diff, -diff), and madd with ones sums them
// pairwise into 32-bit lanes. The tail of fewer than eight samples goes through the portable
// version.
__attribute__((target("sse2"))) uint64_t SharpUpdateYSse2(const int16_t* target, const int16_t* rebuilt,
                                                          int16_t* best, int n) {
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(1023), ones = _mm_set1_epi16(1);
    uint64_t sum = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rebuilt + i));
        const __m128i diff = _mm_sub_epi16(t, r);
        const __m128i magnitude = _mm_max_epi16(diff, _mm_sub_epi16(zero, diff));
        alignas(16) int32_t part[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(part), _mm_madd_epi16(magnitude, ones));
        sum += static_cast<uint64_t>(part[0]) + part[1] + part[2] + part[3];
        __m128i b = _mm_adds_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(best + i)), diff);
        b = _mm_min_epi16(_mm_max_epi16(b, zero), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(best + i), b);
    }
    return sum + SharpUpdateYPortable(target + i, rebuilt + i, best + i, n - i);
}

// Chroma differences are stepped without clamping.
void SharpUpdateUvPortable(const int16_t* best, const int16_t* target, const int16_t* rebuilt, int16_t* next,
                           int n) {
    for (int i = 0; i < n; ++i) next[i] = static_cast<int16_t>(best[i] + target[i] - rebuilt[i]);
}

// Eight samples per step, then the portable version for the remainder.
__attribute__((target("sse2"))) void SharpUpdateUvSse2(const int16_t* best, const int16_t* target,
                                                       const int16_t* rebuilt, int16_t* next, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(best + i));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rebuilt + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(next + i), _mm_add_epi16(b, _mm_sub_epi16(t, r)));
    }
    SharpUpdateUvPortable(best + i, target + i, rebuilt + i, next + i, n - i);
}

namespace {

// Small pictures: plain conversion, chroma from 2x2 sums (an odd last row or column counts twice).
void ConvertDirect(const uint8_t* rgb, int width, int height, int stride, uint8_t* y_out, uint8_t* cb_out,
                   uint8_t* cr_out) {
    // Luma uses the same fixed weights as the other 8-bit conversions, with the source read
    // through its stride.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = rgb + static_cast<size_t>(y) * stride + 3 * x;
            y_out[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>((19595 * p[0] + 38469 * p[1] + 7471 * p[2] + 32768) >> 16);
        }
    // Chroma sides are rounded up, so an odd side still gets its last cell.
    const int cw = (width + 1) / 2, chh = (height + 1) / 2;
    for (int cy = 0; cy < chh; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            int sum[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int y = 2 * cy + dy < height ? 2 * cy + dy : height - 1;
                    const int x = 2 * cx + dx < width ? 2 * cx + dx : width - 1;
                    const uint8_t* p = rgb + static_cast<size_t>(y) * stride + 3 * x;
                    for (int ch = 0; ch < 3; ++ch) sum[ch] += p[ch];
                }
            cb_out[static_cast<size_t>(cy) * cw + cx] = static_cast<uint8_t>(
                Clamp255(((-11058 * sum[0] - 21709 * sum[1] + 32768 * sum[2] + 131072) >> 18) + 128));
            cr_out[static_cast<size_t>(cy) * cw + cx] = static_cast<uint8_t>(
                Clamp255(((32768 * sum[0] - 27439 * sum[1] - 5328 * sum[2] + 131072) >> 18) + 128));
        }
}

// Pictures with a side of 4 or less take the direct path, so a 4 x 100 picture is never fitted.
bool ConvertSharpOrDirect(const uint8_t* rgb, int width, int height, int stride, uint8_t* y, uint8_t* cb,
                          uint8_t* cr) {
    if (width > 4 && height > 4) return ConvertSharp(rgb, width, height, stride, y, cb, cr);
    ConvertDirect(rgb, width, height, stride, y, cb, cr);
    return true;
}

}  // namespace

// Returns 1 (4:2:0) for a null picture, a single row or a failed allocation. Cells are counted
// only in rows 0..height-2 and columns 0..width-2, yet divided by width * height. So a fully grey
// 1000 x 1000 picture scores 999² / 10⁶ = 0.998 and gives 4 (grey), while a fully grey 100 x 100
// scores 0.9801 and gives 1.
int ChooseSamplingMode(const uint8_t* rgb, int width, int height, int stride) {
    if (rgb == nullptr || width <= 0 || height <= 1) return 1;
    std::vector<uint8_t> previous, current;
    try {
        previous.resize(static_cast<size_t>(width));
        current.resize(static_cast<size_t>(width));
    } catch (...) {
        return 1;
    }
    // The first row's cells seed the loop; each iteration counts the previous row and computes the
    // current one, so the last row is computed but never counted.
    RowCells(rgb, width, previous.data());
    uint64_t count = 0;
    for (int r = 1; r < height; ++r) {
        RowCells(rgb + static_cast<size_t>(r) * stride, width, current.data());
        for (int x = 0; x + 1 < width; ++x) {
            const int d = previous[x] - kNeutralCell;
            if (d >= -kNeutralSpread && d <= kNeutralSpread) ++count;
        }
        previous.swap(current);
    }
    return static_cast<double>(count) / (static_cast<double>(width) * height) > kGreyShare ? 4 : 1;
}

void ConvertSharpYuv420(const uint8_t* rgb, int width, int height, int stride, uint8_t* y, uint8_t* cb,
                        uint8_t* cr) {
    // Null planes or empty sides return without writing anything, and a conversion failure is not
    // reported.
    if (rgb == nullptr || y == nullptr || cb == nullptr || cr == nullptr || width <= 0 || height <= 0) return;
    ConvertSharpOrDirect(rgb, width, height, stride, y, cb, cr);
}

// Converts the whole picture up front into tightly packed planes in one allocation. Y is width
// wide, and Cb and Cr are (width + 1) / 2 wide and (height + 1) / 2 high. Example: 5 x 3 needs 15
// + 2 * 3 * 2 = 27 bytes.
EncoderSharp420::EncoderSharp420(int width, int height, int row_stride, const uint8_t* pixels, ByteSink* sink)
    : Encoder420(width, height, row_stride, pixels, sink) {
    y_stride = width;
    uv_stride = (width + 1) / 2;
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>(uv_stride) * ((height + 1) / 2);
    // The manager is kept so the destructor releases the planes through the same one.
    planes_memory = memory_manager;
    planes = planes_memory->Allocate(luma + 2 * chroma);
    if (planes == nullptr) {
        ok = false;
        return;
    }
    y_plane = static_cast<uint8_t*>(planes);
    cb_plane = y_plane + luma;
    cr_plane = cb_plane + chroma;
    // A failed sharp conversion marks the encoder failed, which CreateEncoder checks through
    // Failed().
    if (!ConvertSharpOrDirect(pixels, width, height, row_stride, y_plane, cb_plane, cr_plane)) ok = false;
}

// Planes are released only if the allocation succeeded.
EncoderSharp420::~EncoderSharp420() {
    if (planes != nullptr) planes_memory->Release(planes);
}

namespace {

// Copies a size x size area of a plane into one or more 8x8 blocks minus 128, repeating the last
// visible sample and row.
void CopyPlaneArea(const uint8_t* plane, int plane_stride, int x0, int y0, int visible_w, int visible_h, int size,
                   int16_t* blocks) {
    // A 16 x 16 area fills four blocks in the order top-left, top-right, bottom-left,
    // bottom-right; an 8 x 8 area fills one. Positions past the visible width or height repeat the
    // last visible sample and row. Each sample is stored minus 128.
    for (int y = 0; y < size; ++y) {
        const int sy = y0 + (y < visible_h ? y : visible_h - 1);
        const uint8_t* row = plane + static_cast<size_t>(sy) * plane_stride;
        for (int x = 0; x < size; ++x) {
            const int sx = x0 + (x < visible_w ? x : visible_w - 1);
            int16_t* block = blocks + 64 * ((y >> 3) * (size >> 3) + (x >> 3));
            block[(y & 7) * 8 + (x & 7)] = static_cast<int16_t>(row[sx] - 128);
        }
    }
}

}  // namespace

// Four luma blocks fill blocks 0..255, Cb goes at 256 and Cr at 320. Visible chroma sizes come
// from the chroma plane sides, not from halving the luma sizes. Example: W 20 at mb_x 1 shows 4
// luma columns, and uv_stride 10 shows 2 chroma columns.
void EncoderSharp420::LoadMacroblock(int mb_x, int mb_y, bool clipped, int16_t* blocks) {
    const int vw = W - 16 * mb_x < 16 ? W - 16 * mb_x : 16;
    const int vh = H - 16 * mb_y < 16 ? H - 16 * mb_y : 16;
    CopyPlaneArea(y_plane, y_stride, 16 * mb_x, 16 * mb_y, vw, vh, 16, blocks);
    const int cvw = uv_stride - 8 * mb_x < 8 ? uv_stride - 8 * mb_x : 8;
    const int ch = (H + 1) / 2;
    const int cvh = ch - 8 * mb_y < 8 ? ch - 8 * mb_y : 8;
    CopyPlaneArea(cb_plane, uv_stride, 8 * mb_x, 8 * mb_y, cvw, cvh, 8, blocks + 256);
    CopyPlaneArea(cr_plane, uv_stride, 8 * mb_x, 8 * mb_y, cvw, cvh, 8, blocks + 320);
    // For clipped macroblocks, FillInvisibleLumaBlocks is given the width and height remaining
    // from this macroblock's corner.
    if (clipped) FillInvisibleLumaBlocks(W - mb_x * 16, H - mb_y * 16, blocks);
}

}  // namespace jpgenc
