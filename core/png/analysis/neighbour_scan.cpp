// The neighbour counting pass (see neighbour_scan.h). It walks the image in tiles of columns so
// that the colours, RGB sums and alphas of the five rows a pixel looks at stay unpacked in a
// small cache on the stack: each row is unpacked once, and the eight near candidates of a pixel
// are array reads, four pixels at a time with SSE2. Places past the right edge or below the last
// row hold a sentinel that never equals a colour and is never near a sum, so "the neighbour
// exists" needs no test of its own.
#include "neighbour_scan.h"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TAVIK_NEIGHBOURS_SSE2 1
#endif

namespace {

constexpr size_t tile_width = 1024;
constexpr size_t reach = 4;             // candidates to the right and below
constexpr size_t row_slack = reach + 4;  // reads of a four-pixel block past the tile
constexpr uint32_t no_rgb = 0xFFFFFFFF;
constexpr int32_t no_sum = -1000;

struct cached_row {
    alignas(16) uint32_t rgb[tile_width + row_slack];
    alignas(16) int32_t sum[tile_width + row_slack];
    alignas(16) int32_t alpha[tile_width + row_slack];
};

// Unpacks columns [x0, x0 + tile_width + row_slack) of row y, with sentinels past the edge or
// below the image.
void cache_row(const uint8_t* pixels, size_t w, size_t h, size_t y, size_t x0, cached_row& row, bool portable) {
    size_t n = 0;
    if (y < h) {
        const size_t end = std::min(w, x0 + tile_width + row_slack);
        const uint8_t* p = pixels + 4 * (y * w + x0);
#ifdef TAVIK_NEIGHBOURS_SSE2
        if (!portable) {
            const __m128i rgb_mask = _mm_set1_epi32(0x00FFFFFF), byte = _mm_set1_epi32(0xFF);
            for (; x0 + n + 4 <= end; n += 4, p += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(v, byte), _mm_and_si128(_mm_srli_epi32(v, 8), byte)),
                                                  _mm_and_si128(_mm_srli_epi32(v, 16), byte));
                _mm_store_si128(reinterpret_cast<__m128i*>(row.rgb + n), _mm_and_si128(v, rgb_mask));
                _mm_store_si128(reinterpret_cast<__m128i*>(row.sum + n), sum);
                _mm_store_si128(reinterpret_cast<__m128i*>(row.alpha + n), _mm_srli_epi32(v, 24));
            }
        }
#else
        (void)portable;
#endif
        for (; x0 + n < end; ++n, p += 4) {
            row.rgb[n] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
            row.sum[n] = p[0] + p[1] + p[2];
            row.alpha[n] = p[3];
        }
    }
    for (; n < tile_width + row_slack; ++n) {
        row.rgb[n] = no_rgb;
        row.sum[n] = no_sum;
        row.alpha[n] = 0;
    }
}

// A strongly red, mostly opaque pixel whose right neighbour is blue or green dominated, or much
// darker in total than its red.
inline bool red_edge(uint32_t rgb, int32_t alpha, uint32_t right) {
    const int r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
    if (right == no_rgb || alpha < 128 || r <= g || r <= b || r - g - b <= 51) return false;
    const int r1 = right & 0xFF, g1 = (right >> 8) & 0xFF, b1 = (right >> 16) & 0xFF;
    return (b1 > r1 && b1 > g1) || (g1 > r1 && g1 > b1) || r > r1 + g1 + b1;
}

inline bool near_to(uint32_t rgb, int32_t sum, uint32_t other_rgb, int32_t other_sum) {
    const int32_t d = other_sum - sum;
    return (other_rgb != rgb) & (d >= -3) & (d <= 3);
}

// Pixels [from, n) of the current row, one at a time.
void count_plain(cached_row* const rows[], size_t from, size_t n, bool has_below, int32_t background,
                 bool have_background, neighbour_counts& c) {
    const cached_row& cur = *rows[0];
    for (size_t i = from; i < n; ++i) {
        const uint32_t rgb = cur.rgb[i];
        const int32_t sum = cur.sum[i];
        bool found = false;
        for (size_t k = 1; k <= reach; ++k) found |= near_to(rgb, sum, cur.rgb[i + k], cur.sum[i + k]);
        for (size_t k = 1; k <= reach; ++k) found |= near_to(rgb, sum, rows[k]->rgb[i], rows[k]->sum[i]);
        c.near += found;
        const uint32_t right = cur.rgb[i + 1];
        const bool equal = rows[1]->rgb[i] == rgb || right == rgb;
        c.equal += equal;
        c.differ += !equal && has_below && right != no_rgb;
        c.near_first += have_background && cur.alpha[i] != 0 && std::abs(sum - background) <= 9;
        c.red_edge += red_edge(rgb, cur.alpha[i], right);
    }
}

#ifdef TAVIK_NEIGHBOURS_SSE2
// Sum of the four 32-bit lanes.
inline uint64_t lane_sum(__m128i v) {
    alignas(16) uint32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return uint64_t{l[0]} + l[1] + l[2] + l[3];
}

// Whole blocks of four pixels of [0, n); returns where the plain loop takes over.
size_t count_sse2(cached_row* const rows[], size_t n, bool has_below, int32_t background, bool have_background,
                  neighbour_counts& c) {
    const cached_row& cur = *rows[0];
    const __m128i minus4 = _mm_set1_epi32(-4), plus4 = _mm_set1_epi32(4);
    const __m128i minus10 = _mm_set1_epi32(-10), plus10 = _mm_set1_epi32(10);
    const __m128i none = _mm_set1_epi32(static_cast<int>(no_rgb)), zero = _mm_setzero_si128();
    const __m128i below_mask = has_below ? _mm_set1_epi32(-1) : zero;
    const __m128i bg = _mm_set1_epi32(background);
    const __m128i bg_mask = have_background ? _mm_set1_epi32(-1) : zero;
    const __m128i byte = _mm_set1_epi32(0xFF), c127 = _mm_set1_epi32(127), c51 = _mm_set1_epi32(51);
    // Per-lane counts: a true mask lane is -1, so subtracting it counts one.
    __m128i near = zero, equals = zero, differs = zero, near_first = zero;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i rgb = _mm_load_si128(reinterpret_cast<const __m128i*>(cur.rgb + i));
        const __m128i sum = _mm_load_si128(reinterpret_cast<const __m128i*>(cur.sum + i));
        __m128i found = zero;
        auto test = [&](const uint32_t* q_rgb, const int32_t* q_sum) {
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q_rgb));
            const __m128i d = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q_sum)), sum);
            const __m128i close = _mm_and_si128(_mm_cmpgt_epi32(d, minus4), _mm_cmplt_epi32(d, plus4));
            found = _mm_or_si128(found, _mm_andnot_si128(_mm_cmpeq_epi32(q, rgb), close));
        };
        for (size_t k = 1; k <= reach; ++k) test(cur.rgb + i + k, cur.sum + i + k);
        for (size_t k = 1; k <= reach; ++k) test(rows[k]->rgb + i, rows[k]->sum + i);
        near = _mm_sub_epi32(near, found);

        const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur.rgb + i + 1));
        const __m128i below = _mm_load_si128(reinterpret_cast<const __m128i*>(rows[1]->rgb + i));
        const __m128i equal = _mm_or_si128(_mm_cmpeq_epi32(below, rgb), _mm_cmpeq_epi32(right, rgb));
        equals = _mm_sub_epi32(equals, equal);
        const __m128i right_exists = _mm_andnot_si128(_mm_cmpeq_epi32(right, none), below_mask);
        differs = _mm_sub_epi32(differs, _mm_andnot_si128(equal, right_exists));

        const __m128i alpha = _mm_load_si128(reinterpret_cast<const __m128i*>(cur.alpha + i));
        const __m128i d = _mm_sub_epi32(sum, bg);
        const __m128i within = _mm_and_si128(_mm_cmpgt_epi32(d, minus10), _mm_cmplt_epi32(d, plus10));
        near_first = _mm_sub_epi32(near_first, _mm_and_si128(_mm_and_si128(within, bg_mask), _mm_cmpgt_epi32(alpha, zero)));

        // Red-edge candidates are rare: find them four at a time, judge them one by one.
        const __m128i r = _mm_and_si128(rgb, byte);
        const __m128i g = _mm_and_si128(_mm_srli_epi32(rgb, 8), byte);
        const __m128i b = _mm_and_si128(_mm_srli_epi32(rgb, 16), byte);
        const __m128i red = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(alpha, c127), _mm_cmpgt_epi32(r, g)),
                                          _mm_and_si128(_mm_cmpgt_epi32(r, b),
                                                        _mm_cmpgt_epi32(_mm_sub_epi32(_mm_sub_epi32(r, g), b), c51)));
        if (_mm_movemask_ps(_mm_castsi128_ps(red)) != 0) {
            for (size_t l = 0; l < 4; ++l) c.red_edge += red_edge(cur.rgb[i + l], cur.alpha[i + l], cur.rgb[i + l + 1]);
        }
    }
    c.near += lane_sum(near);
    c.equal += lane_sum(equals);
    c.differ += lane_sum(differs);
    c.near_first += lane_sum(near_first);
    return i;
}
#endif

}  // namespace

neighbour_counts count_neighbours(const uint8_t* pixels, size_t w, size_t h, bool have_background,
                                  int background_sum, bool portable) {
    neighbour_counts c;
    // rows[k] caches row y + k (about 62 KB on the stack, nothing to allocate).
    cached_row store[reach + 1];
    for (size_t x0 = 0; x0 < w; x0 += tile_width) {
        const size_t n = std::min(tile_width, w - x0);
        cached_row* rows[reach + 1];
        for (size_t k = 0; k <= reach; ++k) {
            rows[k] = &store[k];
            cache_row(pixels, w, h, k, x0, *rows[k], portable);
        }
        for (size_t y = 0; y < h; ++y) {
            const bool has_below = y + 1 < h;
            size_t done = 0;
#ifdef TAVIK_NEIGHBOURS_SSE2
            if (!portable) done = count_sse2(rows, n, has_below, background_sum, have_background, c);
#else
            (void)portable;
#endif
            count_plain(rows, done, n, has_below, background_sum, have_background, c);
            cached_row* top = rows[0];
            for (size_t k = 0; k < reach; ++k) rows[k] = rows[k + 1];
            rows[reach] = top;
            cache_row(pixels, w, h, y + 1 + reach, x0, *top, portable);
        }
    }
    return c;
}
