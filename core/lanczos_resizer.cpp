// The Lanczos-3 resampler (see lanczos_resizer.h): kernels with their filter caches, the filter
// banks of each axis, the vertical pass in cache-sized strips of target rows, the horizontal
// pass, and the four-wide dot products with their portable twins.
#include "lanczos_resizer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TAVIK_LANCZOS_SSE2 1
#endif

namespace lanczos_detail {

void float_buffer::free_deleter::operator()(void* p) const { std::free(p); }

bool float_buffer::reserve(uint64_t floats) {
    if (floats <= capacity_) return true;
    // 16 bytes of slack for aligning the start.
    if (floats > (uint64_t{1} << 61) / sizeof(float)) return false;
    const uint64_t bytes = floats * sizeof(float) + 16;
    if (bytes != static_cast<size_t>(bytes)) return false;
    block_.reset();
    data_ = nullptr;
    capacity_ = 0;
    void* block = std::calloc(static_cast<size_t>(bytes), 1);
    if (!block) return false;
    block_.reset(block);
    uintptr_t at = (reinterpret_cast<uintptr_t>(block) + 15) & ~uintptr_t{15};
    data_ = reinterpret_cast<float*>(at);
    capacity_ = floats;
    return true;
}

}  // namespace lanczos_detail

namespace {

using lanczos_detail::float_buffer;

constexpr double lanczos_lobes = 3.0;
constexpr int table_entries = lanczos_kernel::fraction_steps + 1;
// Distances below this count as 0 (the filter takes its limit there).
const double zero_distance = std::ldexp(1.0, -42);
// Bytes of source and intermediate rows a strip of the vertical pass may touch.
constexpr double strip_budget_bytes = 5500000.0;
constexpr int min_strip_rows = 16;

uint64_t filter_bytes(const lanczos_kernel& k) {
    return k.filter_count * static_cast<uint64_t>(k.filter_stride) * sizeof(float);
}

// Rebuilds `k` for `scale` and `channels` unless it already holds that key. Returns 1 when it
// was rebuilt, 0 when kept, -1 when one filter alone would pass the filter limit.
int check_kernel(lanczos_kernel& k, double scale, int channels) {
    if (k.lobes == lanczos_lobes && k.scale == scale && k.channels == channels) return 0;
    k.lobes = lanczos_lobes;
    k.scale = scale;
    k.channels = channels;
    double radius;
    if (scale > 1.0) {
        radius = std::ceil(lanczos_lobes * scale);
        k.u = M_PI / scale;
        k.w = k.u * (1.0 / lanczos_lobes);
        k.support = lanczos_lobes * scale;
    } else {
        radius = lanczos_lobes;
        k.u = M_PI;
        k.w = M_PI / lanczos_lobes;
        k.support = lanczos_lobes;
    }
    k.blocks.clear();
    k.filter_count = 0;
    k.table.assign(table_entries, nullptr);
    // Taps x channels floats per filter, checked before the counts go into 32-bit fields.
    const double floats = 2.0 * radius * channels + 3.0;
    if (floats * sizeof(float) > static_cast<double>(lanczos_resizer::max_filter_bytes)) {
        k.lobes = 0.0;  // no valid key: the next call rebuilds
        return -1;
    }
    k.radius = static_cast<int32_t>(radius);
    k.taps = 2 * k.radius;
    k.filter_stride = (k.taps * channels + 3) & ~3;
    return 1;
}

// Fills `out` (filter_stride floats, zero beyond taps x channels) with the filter of quantised
// fraction `fraction` (0..1000).
void make_filter(const lanczos_kernel& k, int fraction, float* out) {
    const int taps = k.taps;
    const double v = 1.0 - fraction / static_cast<double>(lanczos_kernel::fraction_steps);
    const double x0 = v - k.radius;
    // Tap t sits at distance x0 + t; the sines of successive taps follow
    // sin(a + b) = 2 cos(b) sin(a) - sin(a - b).
    const double cu = 2.0 * std::cos(k.u), cw = 2.0 * std::cos(k.w);
    double su = std::sin(k.u * x0), su_prev = std::sin(k.u * x0 - k.u);
    double sw = std::sin(k.w * x0), sw_prev = std::sin(k.w * x0 - k.w);
    // The tap at distance 0 takes the limit u x w.
    int zero_tap = -1;
    if (std::fabs(fraction / static_cast<double>(lanczos_kernel::fraction_steps)) < zero_distance) {
        zero_tap = k.radius - 1;
    } else if (v < zero_distance) {
        zero_tap = k.radius;
    }
    double sum = 0.0;
    for (int t = 0; t < taps; ++t) {
        if (t > 0) {
            double next = cu * su - su_prev;
            su_prev = su;
            su = next;
            next = cw * sw - sw_prev;
            sw_prev = sw;
            sw = next;
        }
        const double x = x0 + t;
        double value;
        if (t == zero_tap) {
            value = k.u * k.w;
        } else if ((t == 0 && x < -k.support) || (t == taps - 1 && x > k.support)) {
            value = 0.0;
        } else {
            value = su * sw / (x * x);
        }
        out[t] = static_cast<float>(value);
        sum += out[t];
    }
    const double inverse = 1.0 / sum;
    for (int t = 0; t < taps; ++t) out[t] = static_cast<float>(out[t] * inverse);
    // Repeat each tap per channel, in place from the back.
    const int c = k.channels;
    if (c > 1) {
        for (int t = taps - 1; t >= 0; --t)
            for (int ch = c - 1; ch >= 0; --ch) out[t * c + ch] = out[t];
    }
    for (int i = taps * c; i < k.filter_stride; ++i) out[i] = 0.0f;
}

int quantised_fraction(double position) {
    return static_cast<int>((position - std::floor(position)) * lanczos_kernel::fraction_steps + 0.5);
}

}  // namespace

bool lanczos_filter_bank::update(int32_t a, int32_t m, double x, lanczos_kernel& k) {
    if (a == source_length && m == target_length && x == offset && kernel == &k) return true;
    source_length = 0;  // stale until complete
    const double scale = k.scale;
    const int64_t radius = k.radius;
    const double first = std::floor(x);
    if (first < -1e9 || first > 1e9) return false;
    const int64_t before = std::max<int64_t>(0, radius - 1 - static_cast<int64_t>(first));
    if (before > INT32_MAX) return false;
    pad_before = static_cast<int32_t>(before);
    const double last_position = std::floor((m - 1) * scale + x);
    if (last_position < -1e9 || last_position > 1e12) return false;
    const int64_t last = static_cast<int64_t>(last_position);
    const int64_t after = std::max<int64_t>(0, last + radius + 1 - a);
    if (after > INT32_MAX) return false;
    pad_after = static_cast<int32_t>(after);
    // The filters this bank needs that the kernel has not made yet, in one block of just that size.
    bool wanted[table_entries] = {};
    uint64_t missing = 0;
    for (int32_t j = 0; j < m; ++j) {
        const int f = quantised_fraction(j * scale + x);
        if (!k.table[f] && !wanted[f]) {
            wanted[f] = true;
            ++missing;
        }
    }
    if (missing != 0) {
        const uint64_t stride = static_cast<uint64_t>(k.filter_stride);
        if ((k.filter_count + missing) * stride * sizeof(float) > lanczos_resizer::max_filter_bytes) return false;
        float_buffer block;
        if (!block.reserve(missing * stride)) return false;
        float* at = block.data();
        for (int f = 0; f < table_entries; ++f) {
            if (!wanted[f]) continue;
            make_filter(k, f, at);
            k.table[f] = at;
            at += stride;
        }
        k.filter_count += missing;
        k.blocks.push_back(std::move(block));
    }
    spans.resize(static_cast<size_t>(m));
    for (int32_t j = 0; j < m; ++j) {
        const double c = j * scale + x;
        const int64_t start = pad_before - (radius - 1) + static_cast<int64_t>(std::floor(c));
        lanczos_tap_span& s = spans[static_cast<size_t>(j)];
        s.start = static_cast<int32_t>(start);
        s.byte_offset = start * k.channels * static_cast<int64_t>(sizeof(float));
        s.filter = k.table[quantised_fraction(c)];
    }
    source_length = a;
    target_length = m;
    offset = x;
    kernel = &k;
    return true;
}

namespace {

// Dot products of `vectors` x 4 floats of a line with a filter, giving one sum per channel. The
// four lanes accumulate in order; three channels use three accumulators (vector k goes to
// accumulator k mod 3, so lane l of accumulator a holds sample 4a + l modulo 12); the lanes are
// then combined per channel in a fixed order. The SSE2 and portable versions do the same
// single-precision operations in the same order.
template <int C>
inline void combine(const float acc[3][4], float* out) {
    if constexpr (C == 4) {
        for (int l = 0; l < 4; ++l) out[l] = acc[0][l];
    } else if constexpr (C == 3) {
        out[0] = ((acc[0][0] + acc[0][3]) + acc[1][2]) + acc[2][1];
        out[1] = ((acc[0][1] + acc[1][0]) + acc[1][3]) + acc[2][2];
        out[2] = ((acc[0][2] + acc[1][1]) + acc[2][0]) + acc[2][3];
    } else if constexpr (C == 2) {
        out[0] = acc[0][0] + acc[0][2];
        out[1] = acc[0][1] + acc[0][3];
    } else {
        out[0] = (acc[0][0] + acc[0][1]) + (acc[0][2] + acc[0][3]);
    }
}

template <int C>
inline void dot_portable(const float* line, const float* filter, int vectors, float* out) {
    float acc[3][4] = {};
    for (int k = 0; k < vectors; ++k) {
        float* a = acc[C == 3 ? k % 3 : 0];
        for (int l = 0; l < 4; ++l) a[l] = a[l] + line[4 * k + l] * filter[4 * k + l];
    }
    combine<C>(acc, out);
}

#ifdef TAVIK_LANCZOS_SSE2
template <int C>
inline void dot_sse2(const float* line, const float* filter, int vectors, float* out) {
    if constexpr (C == 3) {
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps();
        int k = 0;
        for (; k + 3 <= vectors; k += 3) {
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(line + 4 * k), _mm_load_ps(filter + 4 * k)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(line + 4 * k + 4), _mm_load_ps(filter + 4 * k + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(line + 4 * k + 8), _mm_load_ps(filter + 4 * k + 8)));
        }
        if (k < vectors) a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(line + 4 * k), _mm_load_ps(filter + 4 * k)));
        if (k + 1 < vectors)
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(line + 4 * k + 4), _mm_load_ps(filter + 4 * k + 4)));
        float acc[3][4];
        _mm_storeu_ps(acc[0], a0);
        _mm_storeu_ps(acc[1], a1);
        _mm_storeu_ps(acc[2], a2);
        combine<3>(acc, out);
    } else {
        __m128 a = _mm_setzero_ps();
        for (int k = 0; k < vectors; ++k)
            a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(line + 4 * k), _mm_load_ps(filter + 4 * k)));
        if constexpr (C == 4) {
            _mm_storeu_ps(out, a);
        } else {
            float acc[3][4];
            _mm_storeu_ps(acc[0], a);
            combine<C>(acc, out);
        }
    }
}
#endif

template <int C>
inline void dot(bool portable, const float* line, const float* filter, int vectors, float* out) {
#ifdef TAVIK_LANCZOS_SSE2
    if (!portable) return dot_sse2<C>(line, filter, vectors, out);
#else
    (void)portable;
#endif
    dot_portable<C>(line, filter, vectors, out);
}

// Float samples to bytes: limited to 0..255, then sets of four rounded to nearest with ties to
// even, and the last one to three values by adding 0.5 and truncating (below 0.5 gives 0).
void to_bytes(bool portable, const float* in, int64_t n, uint8_t* out) {
    int64_t i = 0;
    const int64_t whole = n & ~int64_t{3};
#ifdef TAVIK_LANCZOS_SSE2
    if (!portable) {
        const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
        for (; i < whole; i += 4) {
            __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), zero), top);
            __m128i q = _mm_cvtps_epi32(v);
            q = _mm_packs_epi32(q, q);
            q = _mm_packus_epi16(q, q);
            const uint32_t four = static_cast<uint32_t>(_mm_cvtsi128_si32(q));
            std::memcpy(out + i, &four, 4);
        }
    }
#else
    (void)portable;
#endif
    for (; i < whole; ++i) {
        const float v = std::min(std::max(in[i], 0.0f), 255.0f);
        out[i] = static_cast<uint8_t>(std::nearbyint(v));
    }
    for (; i < n; ++i) {
        const float v = std::min(std::max(in[i], 0.0f), 255.0f);
        out[i] = v < 0.5f ? 0 : static_cast<uint8_t>(static_cast<int>(v + 0.5f));
    }
}

}  // namespace

lanczos_resizer::lanczos_resizer(bool portable_kernels) : portable_(portable_kernels) {}

bool lanczos_resizer::make_plan(int sw, int sh, int64_t src_stride, int tw, int th, int c, double x_scale,
                                double y_scale, double x_offset, double y_offset, plan& p) {
    auto settle = [](double& scale, double& offset, int source, int target) {
        if (scale == 0.0) {
            scale = static_cast<double>(source) / target;
            offset += (scale - 1.0) * 0.5;
        } else if (scale > 0.0) {
            offset += (scale - 1.0) * 0.5;
        } else {
            scale = -scale;
        }
    };
    settle(x_scale, x_offset, sw, tw);
    settle(y_scale, y_offset, sh, th);
    p.x_scale = x_scale;
    p.y_scale = y_scale;
    p.x_offset = x_offset;
    p.y_offset = y_offset;
    try {
        const int vertical = check_kernel(vertical_kernel_, y_scale, c);
        if (vertical < 0) return false;
        if (vertical > 0) {
            vertical_bank_.source_length = 0;
            horizontal_bank_.source_length = 0;
        }
        p.horizontal_kernel = &vertical_kernel_;
        if (x_scale != y_scale) {
            const int horizontal = check_kernel(horizontal_kernel_, x_scale, c);
            if (horizontal < 0) return false;
            if (horizontal > 0) horizontal_bank_.source_length = 0;
            p.horizontal_kernel = &horizontal_kernel_;
        }
        if (!vertical_bank_.update(sh, th, y_offset, vertical_kernel_)) return false;
        if (!horizontal_bank_.update(sw, tw, x_offset, *p.horizontal_kernel)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    p.row_length = int64_t{c} * (int64_t{sw} + horizontal_bank_.pad_before + horizontal_bank_.pad_after);
    // Strips of target rows whose source rows, with the intermediate rows they make, fit the
    // cache budget (at least 16 rows).
    const double rows = std::floor(strip_budget_bytes * th /
                                   (4.0 * th * static_cast<double>(p.row_length) + 1.0 +
                                    static_cast<double>(src_stride) * sh));
    p.strip_rows = static_cast<int>(std::min<double>(std::max<double>(min_strip_rows, rows), th));
    const uint64_t line = static_cast<uint64_t>(std::max(
                              int64_t{c} * (int64_t{sh} + vertical_bank_.pad_before + vertical_bank_.pad_after),
                              int64_t{c} * tw)) + 16;
    const uint64_t inter = static_cast<uint64_t>(p.strip_rows) * static_cast<uint64_t>(p.row_length) + 16;
    uint64_t filters = filter_bytes(vertical_kernel_);
    if (p.horizontal_kernel != &vertical_kernel_) filters += filter_bytes(horizontal_kernel_);
    const uint64_t total = (std::max(line, line_.capacity()) + std::max(inter, intermediate_.capacity())) * sizeof(float) +
                           filters + held_.size();
    if (total > max_bytes) return false;
    return line_.reserve(line) && intermediate_.reserve(inter);
}

int64_t lanczos_resizer::rows_held_back(const uint8_t* src, int sh, int64_t src_stride, const uint8_t* dst, int th,
                                        int64_t dst_stride, int64_t row_bytes, const plan& p) const {
    const uintptr_t src_begin = reinterpret_cast<uintptr_t>(src);
    const uintptr_t src_end = src_begin + static_cast<uintptr_t>(sh) * static_cast<uintptr_t>(src_stride);
    const uintptr_t dst_begin = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t dst_end = dst_begin + static_cast<uintptr_t>(th - 1) * static_cast<uintptr_t>(dst_stride) +
                              static_cast<uintptr_t>(row_bytes);
    if (dst_end <= src_begin || dst_begin >= src_end) return 0;
    // Rows are written in order; a finished row waits while it would reach into the source rows
    // that the strips after it still read.
    // The same decisions as run(): after a strip's vertical pass, waiting rows are written while
    // they may be, then each new row goes straight to dst only when no row waits before it.
    int64_t held = 0, written = 0;
    for (int r0 = 0; r0 < th; r0 += p.strip_rows) {
        const int r1 = std::min(th, r0 + p.strip_rows);
        if (r1 == th) break;  // after the last strip's vertical pass every source byte has been read
        const int64_t next = vertical_bank_.spans[static_cast<size_t>(r1)].start - vertical_bank_.pad_before;
        const uintptr_t needed = src_begin + static_cast<uintptr_t>(std::max<int64_t>(0, next)) * static_cast<uintptr_t>(src_stride);
        auto may_write = [&](int64_t r) {
            const uintptr_t begin = dst_begin + static_cast<uintptr_t>(r) * static_cast<uintptr_t>(dst_stride);
            return begin + static_cast<uintptr_t>(row_bytes) <= needed || begin >= src_end;
        };
        while (written < r0 && may_write(written)) ++written;
        for (int r = r0; r < r1; ++r)
            if (written == r && may_write(r)) ++written;
        held = std::max<int64_t>(held, r1 - written);
    }
    return held;
}

bool lanczos_resizer::reserve_held_rows(int64_t rows, int64_t row_bytes, uint64_t other_bytes) {
    const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(row_bytes);
    if (bytes <= held_.size()) return true;
    if (bytes + other_bytes > max_bytes) return false;
    try {
        held_.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool lanczos_resizer::prepare(int sw, int sh, int tw, int th, int c, double x_scale, double y_scale,
                              double x_offset, double y_offset) {
    if (tw <= 0 || th <= 0 || sw <= 0 || sh <= 0) return true;
    if (c < 1 || c > 4) return false;
    plan p;
    const int64_t src_stride = int64_t{sw} * c, row_bytes = int64_t{tw} * c;
    if (!make_plan(sw, sh, src_stride, tw, th, c, x_scale, y_scale, x_offset, y_offset, p)) return false;
    // The rows held back when the target is written over the source, as resize_image does.
    const uint64_t others = (line_.capacity() + intermediate_.capacity()) * sizeof(float);
    return reserve_held_rows(rows_held_back(nullptr, sh, src_stride, nullptr, th, row_bytes, row_bytes, p), row_bytes,
                             others);
}

bool lanczos_resizer::resize(const uint8_t* src, int sw, int sh, int src_stride, uint8_t* dst, int tw, int th,
                             int dst_stride, int c, double x_scale, double y_scale, double x_offset,
                             double y_offset) {
    if (tw <= 0 || th <= 0) return true;
    if (c < 1 || c > 4) return false;
    const int64_t out_stride = dst_stride > 0 ? dst_stride : int64_t{tw} * c;
    if (sw <= 0 || sh <= 0) {
        std::memset(dst, 0, static_cast<size_t>(th) * static_cast<size_t>(out_stride));
        return true;
    }
    const int64_t in_stride = src_stride > 0 ? src_stride : int64_t{sw} * c;
    const int64_t row_bytes = int64_t{tw} * c;
    plan p;
    if (!make_plan(sw, sh, in_stride, tw, th, c, x_scale, y_scale, x_offset, y_offset, p)) return false;
    const int64_t held = rows_held_back(src, sh, in_stride, dst, th, out_stride, row_bytes, p);
    if (!reserve_held_rows(held, row_bytes, (line_.capacity() + intermediate_.capacity()) * sizeof(float))) return false;
    switch (c) {
        case 1: run<1>(src, sw, sh, in_stride, dst, tw, th, out_stride, p, held); break;
        case 2: run<2>(src, sw, sh, in_stride, dst, tw, th, out_stride, p, held); break;
        case 3: run<3>(src, sw, sh, in_stride, dst, tw, th, out_stride, p, held); break;
        default: run<4>(src, sw, sh, in_stride, dst, tw, th, out_stride, p, held); break;
    }
    return true;
}

namespace {

// Vertical pass over every source column for target rows [r0, r1): the column's padded samples
// go into `line` as floats, and each target row's dot product lands in its strip row of `inter`
// at the column's place behind the horizontal padding.
template <int C>
void vertical_strip(bool portable, const uint8_t* src, int sw, int sh, int64_t src_stride,
                    const lanczos_filter_bank& bank, const lanczos_kernel& k, int r0, int r1, float* line,
                    float* inter, int64_t row_length, int pad_x) {
    const int vectors = k.filter_stride / 4;
    const int64_t lo = bank.spans[static_cast<size_t>(r0)].start;
    const int64_t hi = bank.spans[static_cast<size_t>(r1 - 1)].start + k.taps;
    for (int x = 0; x < sw; ++x) {
        const uint8_t* column = src + int64_t{x} * C;
        for (int64_t pr = lo; pr < hi; ++pr) {
            const int64_t row = std::min<int64_t>(std::max<int64_t>(pr - bank.pad_before, 0), sh - 1);
            const uint8_t* s = column + row * src_stride;
            float* d = line + pr * C;
            for (int ch = 0; ch < C; ++ch) d[ch] = s[ch];
        }
        float* out = inter + (int64_t{pad_x} + x) * C;
        for (int r = r0; r < r1; ++r) {
            const lanczos_tap_span& span = bank.spans[static_cast<size_t>(r)];
            dot<C>(portable, line + int64_t{span.start} * C, span.filter, vectors, out + (r - r0) * row_length);
        }
    }
}

// Horizontal pass of one intermediate row into `out` (dst_width x C bytes): the padding takes
// copies of the first and last pixel, each target sample is a dot product, then bytes.
template <int C>
void horizontal_row(bool portable, float* row, int tw, int sw, const lanczos_filter_bank& bank,
                    const lanczos_kernel& k, float* line, uint8_t* out) {
    const int vectors = k.filter_stride / 4;
    const float* first = row + int64_t{bank.pad_before} * C;
    float* last = row + (int64_t{bank.pad_before} + sw - 1) * C;
    for (int i = 0; i < bank.pad_before; ++i)
        for (int ch = 0; ch < C; ++ch) row[int64_t{i} * C + ch] = first[ch];
    for (int i = 1; i <= bank.pad_after; ++i)
        for (int ch = 0; ch < C; ++ch) last[int64_t{i} * C + ch] = last[ch];
    for (int j = 0; j < tw; ++j) {
        const lanczos_tap_span& span = bank.spans[static_cast<size_t>(j)];
        dot<C>(portable, row + int64_t{span.start} * C, span.filter, vectors, line + int64_t{j} * C);
    }
    to_bytes(portable, line, int64_t{tw} * C, out);
}

}  // namespace

template <int C>
void lanczos_resizer::run(const uint8_t* src, int sw, int sh, int64_t src_stride, uint8_t* dst, int tw, int th,
                          int64_t dst_stride, const plan& p, int64_t held_rows) {
    const int64_t row_bytes = int64_t{tw} * C;
    const uintptr_t src_begin = reinterpret_cast<uintptr_t>(src);
    const uintptr_t src_end = src_begin + static_cast<uintptr_t>(sh) * static_cast<uintptr_t>(src_stride);
    int written = 0;  // target rows [0, written) are in dst; rows up to the strip's end wait in held_
    auto may_write = [&](int r, uintptr_t needed) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(dst) + static_cast<uintptr_t>(r) * static_cast<uintptr_t>(dst_stride);
        return begin + static_cast<uintptr_t>(row_bytes) <= needed || begin >= src_end;
    };
    auto held_row = [&](int r) { return held_.data() + static_cast<size_t>(r % held_rows) * static_cast<size_t>(row_bytes); };
    for (int r0 = 0; r0 < th; r0 += p.strip_rows) {
        const int r1 = std::min(th, r0 + p.strip_rows);
        vertical_strip<C>(portable_, src, sw, sh, src_stride, vertical_bank_, vertical_kernel_, r0, r1, line_.data(),
                          intermediate_.data(), p.row_length, horizontal_bank_.pad_before);
        // Source bytes still to be read by later strips start here (none after the last strip).
        uintptr_t needed = UINTPTR_MAX;
        if (held_rows > 0 && r1 < th) {
            const int64_t next = vertical_bank_.spans[static_cast<size_t>(r1)].start - vertical_bank_.pad_before;
            needed = src_begin + static_cast<uintptr_t>(std::max<int64_t>(0, next)) * static_cast<uintptr_t>(src_stride);
        }
        auto flush = [&] {
            while (written < r0 && may_write(written, needed)) {
                std::memcpy(dst + written * dst_stride, held_row(written), static_cast<size_t>(row_bytes));
                ++written;
            }
        };
        flush();
        for (int r = r0; r < r1; ++r) {
            float* row = intermediate_.data() + (r - r0) * p.row_length;
            const bool direct = held_rows == 0 || (written == r && may_write(r, needed));
            uint8_t* out = direct ? dst + r * dst_stride : held_row(r);
            horizontal_row<C>(portable_, row, tw, sw, horizontal_bank_, *p.horizontal_kernel, line_.data(), out);
            if (direct) written = r + 1;
        }
    }
}
