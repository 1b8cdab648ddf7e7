// Palette orderings for palette (colour type 3) output. The order of the entries does not change
// the decoded image, but it changes how well the index rows filter and compress. Five families:
// key sorts (luma, YUV, alpha, opacity), nearest-colour chains, weighted greedy selection, an
// ordering by how often colours are neighbours in the image, and a recolouring of the first fully
// transparent entry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zelkpng_encoder_internal.h"

namespace zelkpng {

namespace {

constexpr size_t max_palette_entries = 256;
// The greedy selection starts from transparent white for images below this many pixels.
constexpr uint64_t greedy_transparent_start_limit = 1638401;
constexpr uint64_t opaque_flag = uint64_t{1} << 63;

uint32_t color_word(const uint8_t* px) {
    uint32_t v;
    std::memcpy(&v, px, 4);
    return v;
}

// Insertion sort of distinct colour values; it never compares a value with itself, so the
// comparator's check holds for every palette without repeated entries.
void sort_distinct_colors(uint32_t* v, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        uint32_t x = v[i];
        size_t j = i;
        for (; j > 0 && compare_distinct_colors(v[j - 1], x) > 0; --j) v[j] = v[j - 1];
        v[j] = x;
    }
}

// Truncation of a float to an unsigned 32-bit value the way the x86-64 conversion through a
// 64-bit integer does it (out-of-range values give 0).
uint32_t truncate_u32(float v) {
    if (!(std::fabs(v) < 9.2233720368547758e18f)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(v));
}

uint64_t byte_field(double v) {
    int64_t t = static_cast<int64_t>(v);  // truncation toward zero
    return static_cast<uint64_t>(std::clamp<int64_t>(t, 0, 255));
}

// Luma and the scaled U and V of BT.601, one byte each, placed at bits 32, 24 and 16.
uint64_t yuv_fields(const uint8_t* entry) {
    double r = entry[0], g = entry[1], b = entry[2];
    uint64_t v = byte_field((0.615 * r + 156.825 - (0.51499 * g + 0.10001 * b)) * 0.8130081300813008);
    uint64_t u = byte_field((-0.14713 * r + 0.436 * b + (111.18 - 0.28886 * g)) * 1.146788990825688);
    uint64_t y = byte_field(0.299 * r + 0.587 * g + 0.114 * b);
    return (v << 16) | (u << 24) | (y << 32);
}

uint64_t opacity_field(const uint8_t* entry) { return entry[3] == 255 ? opaque_flag : 0; }
uint64_t alpha_field(const uint8_t* entry) { return static_cast<uint64_t>(entry[3]) << 8; }

// Sorts the keys ascending and rebuilds the first n entries: new entry k = old entry (key k & 255).
void sort_by_keys(uint8_t* palette, uint64_t* keys, size_t n) {
    std::sort(keys, keys + n);
    uint8_t old[4 * max_palette_entries];
    std::memcpy(old, palette, 4 * n);
    for (size_t k = 0; k < n; ++k) std::memcpy(palette + 4 * k, old + 4 * (keys[k] & 0xFF), 4);
}

// Keys for strategy 3 and the strategies without a meaning of their own: YUV when the encoder
// computes the keys, then by key kind 0 the opaque flag and the alpha, 2 the alpha alone.
void add_kind_fields(uint64_t* keys, const uint8_t* palette, size_t n, const PaletteOrderSettings& p) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = palette + 4 * i;
        if (p.key_source == 0) keys[i] |= yuv_fields(e);
        if (p.key_kind == 0) keys[i] |= opacity_field(e) | alpha_field(e);
        if (p.key_kind == 2) keys[i] |= alpha_field(e);
    }
}

void sort_yuv_alpha(uint8_t* palette, uint64_t* keys, size_t n, const PaletteOrderSettings& p) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = palette + 4 * i;
        if (p.key_source == 0) keys[i] |= yuv_fields(e);
        if (p.key_kind == 0) keys[i] |= opacity_field(e);
        keys[i] |= alpha_field(e);
        if (p.start_from_largest == 1) {
            // Descending YUV: invert bits 8 to 62, then add the alpha again (its byte reads 255).
            keys[i] ^= 0x7FFFFFFFFFFFFF00ull;
            keys[i] |= alpha_field(e);
        }
    }
    sort_by_keys(palette, keys, n);
}

// Builds a chain from the key at position 0: each next key is the remaining entry nearest to the
// current one by `distance` (smallest wins, ties keep the earlier position). Each key gets its
// chain position in bits 40 to 47; the keys are then sorted.
template <typename Distance>
void chain_and_sort(uint8_t* palette, uint64_t* keys, size_t n, Distance distance) {
    for (size_t p = 0; p + 1 < n; ++p) {
        keys[p] |= static_cast<uint64_t>(p) << 40;
        const uint8_t* cur = palette + 4 * (keys[p] & 0xFF);
        size_t best = p + 1;
        int64_t best_d = distance(cur, palette + 4 * (keys[best] & 0xFF));
        for (size_t q = p + 2; q < n; ++q) {
            int64_t d = distance(cur, palette + 4 * (keys[q] & 0xFF));
            if (d < best_d) {
                best_d = d;
                best = q;
            }
        }
        std::swap(keys[p + 1], keys[best]);
    }
    keys[n - 1] |= static_cast<uint64_t>(n - 1) << 40;
    sort_by_keys(palette, keys, n);
}

int64_t squared(int v) { return static_cast<int64_t>(v) * v; }

void nearest_color_chain(uint8_t* palette, uint64_t* keys, size_t n) {
    for (size_t i = 0; i < n; ++i) keys[i] |= opacity_field(palette + 4 * i);
    chain_and_sort(palette, keys, n, [](const uint8_t* a, const uint8_t* b) {
        return squared(a[0] - b[0]) + squared(a[1] - b[1]) + squared(a[2] - b[2]) + 2 * squared(a[3] - b[3]);
    });
}

void weighted_chain(uint8_t* palette, uint64_t* keys, size_t n, const PaletteOrderSettings& p) {
    add_kind_fields(keys, palette, n, p);
    size_t start = 0;
    constexpr uint64_t low63 = ~opaque_flag;
    for (size_t i = 1; i < n; ++i) {
        bool better = p.start_from_largest == 1 ? (keys[i] & low63) > (keys[start] & low63)
                                                : (keys[i] & low63) < (keys[start] & low63);
        if (better) start = i;
    }
    std::swap(keys[0], keys[start]);
    const float* w = p.weights;
    chain_and_sort(palette, keys, n, [w](const uint8_t* a, const uint8_t* b) {
        float da = static_cast<float>(squared(a[3] - b[3]));
        float db = static_cast<float>(squared(a[2] - b[2]));
        float dg = static_cast<float>(squared(a[1] - b[1]));
        float dr = static_cast<float>(squared(a[0] - b[0]));
        float d = 2 * w[3] * da + w[2] * db + w[1] * dg + w[0] * dr;
        if (!(std::fabs(d) < 9.2233720368547758e18f)) return INT64_MAX;
        return static_cast<int64_t>(d);
    });
}

void weighted_greedy(uint8_t* palette, size_t n, int variant, uint64_t pixel_count, const float* w) {
    uint8_t prev[4] = {255, 255, 255, static_cast<uint8_t>(pixel_count < greedy_transparent_start_limit ? 0 : 255)};
    for (size_t p = 0; p < n; ++p) {
        size_t best = p;
        uint32_t best_v = 0;
        for (size_t q = p; q < n; ++q) {
            const uint8_t* e = palette + 4 * q;
            float dr = static_cast<float>(squared(e[0] - prev[0]));
            float dg = static_cast<float>(squared(e[1] - prev[1]));
            float db = static_cast<float>(squared(e[2] - prev[2]));
            float da = static_cast<float>(squared(e[3] - prev[3]));
            float r = e[0], g = e[1], b = e[2];
            uint32_t v = 0;
            switch (variant) {
            case 1:
                v = truncate_u32(w[3] * da + r + (w[0] * b + w[1] * g));
                break;
            case 2:
                v = truncate_u32(w[3] * da +
                                 static_cast<float>(truncate_u32(
                                     w[2] * dr + static_cast<float>(truncate_u32(db + w[1] * dg)))));
                break;
            case 4:
                v = truncate_u32(
                    w[3] * da +
                    static_cast<float>(truncate_u32(
                        w[2] * dr +
                        static_cast<float>(truncate_u32(w[1] * dg + static_cast<float>(truncate_u32(w[0] * db)))))));
                break;
            default:  // variants 3 and 5
                v = truncate_u32(da + w[0] * b + (w[1] * g + w[2] * r));
                break;
            }
            if (q == p || v < best_v) {
                best_v = v;
                best = q;
            }
        }
        uint8_t tmp[4];
        std::memcpy(tmp, palette + 4 * p, 4);
        std::memcpy(palette + 4 * p, palette + 4 * best, 4);
        std::memcpy(palette + 4 * best, tmp, 4);
        std::memcpy(prev, palette + 4 * p, 4);
    }
}

void recolor_transparent_entry(uint8_t* palette, size_t n, uint8_t* rgba, uint64_t pixel_count) {
    size_t t = 0;
    while (t < n && palette[4 * t + 3] != 0) ++t;
    if (t == n) return;
    const uint8_t* neighbour = palette + 4 * (t + 1 < n ? t + 1 : t - 1);
    uint8_t* e = palette + 4 * t;
    for (int ch = 0; ch < 3; ++ch) e[ch] = neighbour[ch] == 0 ? 0 : static_cast<uint8_t>(neighbour[ch] - 1);
    for (uint64_t i = 0; i < pixel_count; ++i) {
        uint8_t* px = rgba + 4 * i;
        if (px[3] == 0) std::memcpy(px, e, 3);
    }
}

bool is_permutation_of(const uint8_t* a, const uint8_t* b, size_t n) {
    uint32_t x[max_palette_entries], y[max_palette_entries];
    for (size_t i = 0; i < n; ++i) {
        x[i] = color_word(a + 4 * i);
        y[i] = color_word(b + 4 * i);
    }
    std::sort(x, x + n);
    std::sort(y, y + n);
    return std::equal(x, x + n, y);
}

// ---- Ordering by adjacency ----

class Adjacency {
public:
    Adjacency(const uint32_t* m, size_t n) : m_(m), n_(n) {}
    int64_t operator()(size_t p, size_t q) const { return m_[p * n_ + q]; }

private:
    const uint32_t* m_;
    size_t n_;
};

// Counts how often colour pairs meet as left or upper neighbours. Returns false when a pixel is
// not one of the n colours.
bool count_cooccurrences(const uint8_t* rgba, uint32_t width, uint32_t height, const uint8_t* palette,
                         size_t n, int mode, uint32_t* m, uint8_t* cur, uint8_t* above) {
    uint32_t sorted[max_palette_entries];
    uint8_t index_of_sorted[max_palette_entries];
    for (size_t j = 0; j < n; ++j) sorted[j] = color_word(palette + 4 * j);
    sort_distinct_colors(sorted, n);
    for (size_t j = 0; j < n; ++j) {
        uint32_t c = color_word(palette + 4 * j);
        index_of_sorted[std::lower_bound(sorted, sorted + n, c) - sorted] = static_cast<uint8_t>(j);
    }
    auto add = [m, n](size_t p, size_t q, uint32_t v) { m[p * n + q] += v; };
    uint32_t prev_word = 0;
    uint8_t prev_index = 0;
    bool have_prev = false;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = rgba + static_cast<size_t>(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t word = color_word(row + 4 * x);
            if (!have_prev || word != prev_word) {
                const uint32_t* it = std::lower_bound(sorted, sorted + n, word);
                if (it == sorted + n || *it != word) return false;
                prev_index = index_of_sorted[it - sorted];
                prev_word = word;
                have_prev = true;
            }
            uint8_t c = prev_index;
            cur[x] = c;
            bool dl = x > 0 && c != cur[x - 1];
            bool da = y > 0 && c != above[x];
            size_t l = x > 0 ? cur[x - 1] : 0, a = y > 0 ? above[x] : 0;
            switch (mode) {
            case 0:
                if (dl) add(c, l, 1), add(l, c, 2);
                if (da) add(c, a, 1), add(a, c, 2);
                if (dl && da) add(l, c, 1), add(a, c, 1);
                break;
            case 1:
                if (da) add(c, a, 1), add(a, c, 1);
                break;
            case 2:
                if (dl) add(c, l, 1), add(l, c, 1);
                break;
            case 3:
            case 5:
            case 6:
                if (da) {
                    add(c, a, 1), add(a, c, 1);
                    if (dl) add(c, l, 1), add(l, c, 1);
                }
                break;
            case 4:
            case 7:
            case 8:
                if (dl) {
                    add(c, l, 1), add(l, c, 1);
                    if (da) add(c, a, 1), add(a, c, 1);
                }
                break;
            case 9:
                if (da) {
                    add(a, c, 1);
                    if (dl) add(l, c, 1);
                }
                break;
            case 10:
                if (dl) {
                    add(l, c, 1);
                    if (da) add(a, c, 1);
                }
                break;
            case 11:
                if (da) {
                    add(c, a, 1);
                    if (dl) add(l, c, 1);
                }
                break;
            case 12:
                if (dl) {
                    add(c, l, 1);
                    if (da) add(c, a, 1);
                }
                break;
            default:
                break;
            }
        }
        std::swap(cur, above);
    }
    return true;
}

// The candidates still to be placed, with their affinity to the colours placed so far.
struct Candidates {
    uint16_t color[max_palette_entries];
    int64_t score[max_palette_entries];
    size_t size = 0;

    // First item in list order with the largest score.
    size_t best() const {
        size_t b = 0;
        for (size_t k = 1; k < size; ++k)
            if (score[k] > score[b]) b = k;
        return b;
    }
    void remove(size_t k) {
        --size;
        color[k] = color[size];
        score[k] = score[size];
    }
};

// Cheapest insertion position of colour c into order o[0..len): the cost of position i is the
// distance-weighted affinity of c to every placed colour plus the distance the insertion adds
// between placed colours. Costs of successive positions differ by sums over the order, so all
// positions are evaluated in one pass per position.
size_t cheapest_insertion(const Adjacency& m, const uint16_t* o, size_t len, size_t c) {
    int64_t cost = 0;
    int64_t total_w = 0;
    for (size_t j = 0; j < len; ++j) {
        cost += static_cast<int64_t>(j + 1) * m(c, o[j]);
        total_w += m(c, o[j]);
    }
    size_t best = 0;
    int64_t best_cost = cost;
    int64_t w_before = 0;  // sum of m(c, o_j) for j < i
    for (size_t i = 0; i < len; ++i) {
        int64_t w_i = m(c, o[i]);
        int64_t w_after = total_w - w_before - w_i;
        int64_t out_i = 0, in_i = 0;
        for (size_t j = i + 1; j < len; ++j) out_i += m(o[i], o[j]);
        for (size_t j = 0; j < i; ++j) in_i += m(o[j], o[i]);
        cost += w_before - w_after + out_i - in_i;
        w_before += w_i;
        if (cost < best_cost) {
            best_cost = cost;
            best = i + 1;
        }
    }
    return best;
}

// Swaps pairs of positions within a window while that shortens the weighted distances: the pair
// (a, b) is swapped when delta = sum over c other than a and b of
// (M(o_a, o_c) - M(o_b, o_c)) * (|b - c| - |a - c|) is negative. For c < a the distance term is
// b - a and for c > b it is a - b, so delta needs the sums of a colour's counts over the positions
// before a, which a round keeps for every colour as it moves a forward (swaps only touch
// positions from a on); the positions inside the window are summed directly.
class Refiner {
public:
    // `columns` holds M transposed (n x n), `before` room for n sums.
    Refiner(const Adjacency& m, uint32_t* columns, int64_t* before, size_t n)
        : m_(m), columns_(columns), before_(before), n_(n) {
        for (size_t u = 0; u < n; ++u)
            for (size_t c = 0; c < n; ++c) columns_[c * n + u] = static_cast<uint32_t>(m(u, c));
        for (size_t u = 0; u < n && u < max_palette_entries; ++u) {
            total_[u] = 0;
            for (size_t c = 0; c < n; ++c) total_[u] += m(u, c);
        }
    }

    void run(uint16_t* o, int level) {
        static constexpr size_t windows[4][2] = {{0, 0}, {2, 3}, {2, 7}, {5, 9}};
        if (level < 1 || level > 3) return;
        for (size_t w : windows[level])
            for (size_t round = 0; round < n_ && refine_round(o, w); ++round) {
            }
    }

private:
    bool refine_round(uint16_t* o, size_t w) {
        bool changed = false;
        std::fill(before_, before_ + n_, 0);
        for (size_t a = 0; a + 1 < n_; ++a) {
            size_t end = std::min(n_, a + w);
            for (size_t b = a + 1; b < end; ++b) {
                if (delta(o, a, b) < 0) {
                    std::swap(o[a], o[b]);
                    changed = true;
                }
            }
            const uint32_t* column = columns_ + static_cast<size_t>(o[a]) * n_;
            for (size_t u = 0; u < n_; ++u) before_[u] += column[u];
        }
        return changed;
    }

    int64_t delta(const uint16_t* o, size_t a, size_t b) const {
        size_t u = o[a], v = o[b];
        int64_t window_u = 0, window_v = 0, mid = 0;
        for (size_t c = a; c <= b; ++c) {
            int64_t mu = m_(u, o[c]), mv = m_(v, o[c]);
            window_u += mu;
            window_v += mv;
            if (c != a && c != b)
                mid += (mu - mv) * (static_cast<int64_t>(a + b) - 2 * static_cast<int64_t>(c));
        }
        int64_t left = before_[u] - before_[v];
        int64_t right = (total_[u] - before_[u] - window_u) - (total_[v] - before_[v] - window_v);
        int64_t d = static_cast<int64_t>(b - a);
        return d * (left - right) + mid;
    }

    const Adjacency& m_;
    uint32_t* columns_;
    int64_t* before_;
    int64_t total_[max_palette_entries];
    size_t n_;
};

// The refinement level of the adjacency ordering: the low byte of the truncated fourth weight,
// 22 to 24 giving levels 1 to 3.
int refinement_level(float w3) {
    if (!(std::fabs(w3) < 9.2233720368547758e18f)) return 0;
    int64_t low = static_cast<int64_t>(w3) & 0xFF;
    return low >= 22 && low <= 24 ? static_cast<int>(low - 21) : 0;
}

}  // namespace

size_t count_distinct_colors(const uint8_t* rgba, size_t pixel_count, size_t limit) {
    // Open addressing over a table twice the limit's size; the count stops at the limit.
    constexpr size_t table_size = 1024;
    if (limit > table_size / 2) limit = table_size / 2;
    uint32_t table[table_size];
    bool used[table_size] = {};
    size_t count = 0;
    uint32_t prev = 0;
    for (size_t i = 0; i < pixel_count && count < limit; ++i) {
        uint32_t c = color_word(rgba + 4 * i);
        if (i > 0 && c == prev) continue;
        prev = c;
        size_t h = (c * 2654435761u) >> 22;
        while (used[h] && table[h] != c) h = (h + 1) & (table_size - 1);
        if (!used[h]) {
            used[h] = true;
            table[h] = c;
            ++count;
        }
    }
    return count;
}

void order_palette_by_adjacency(const uint8_t* rgba, const uint8_t* palette, size_t n, uint8_t* out,
                                uint32_t width, uint32_t height, int placement, int neighbourhood,
                                int refinement) {
    std::memcpy(out, palette, 4 * n);
    if (n < 2 || n > max_palette_entries) return;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (color_word(palette + 4 * i) == color_word(palette + 4 * j)) return;
    MallocArray<uint32_t> matrix = allocate_array<uint32_t>(n * n);
    MallocArray<uint8_t> rows = allocate_array<uint8_t>(2 * static_cast<size_t>(width));
    MallocArray<uint32_t> columns;
    MallocArray<int64_t> before;
    if (refinement >= 1 && refinement <= 3) {
        columns = allocate_array<uint32_t>(n * n);
        before = allocate_array<int64_t>(n);
        if (!columns || !before) return;
    }
    if (!matrix || !rows) return;
    if (!count_cooccurrences(rgba, width, height, palette, n, neighbourhood, matrix.get(), rows.get(),
                             rows.get() + width))
        return;
    Adjacency m(matrix.get(), n);

    // Seed: the colour with the most contacts, then its most frequent neighbour.
    size_t first = 0;
    int64_t best_sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t sum = 0;
        for (size_t j = 0; j < n; ++j) sum += m(i, j);
        if (sum > best_sum) best_sum = sum, first = i;
    }
    if (best_sum == 0) return;  // no two colours ever meet: keep the order
    size_t second = 0;
    for (size_t j = 1; j < n; ++j)
        if (m(first, j) > m(first, second)) second = j;

    Candidates cand;
    for (size_t c = 0; c < n; ++c) {
        if (c == first || c == second) continue;
        cand.color[cand.size] = static_cast<uint16_t>(c);
        cand.score[cand.size] = m(c, first) + m(c, second);
        ++cand.size;
    }

    uint16_t order[max_palette_entries];
    size_t len = 2;
    size_t ring_first = 0, ring_last = 1;
    order[0] = static_cast<uint16_t>(first);
    order[1] = static_cast<uint16_t>(second);
    while (cand.size > 0) {
        size_t k = cand.best();
        size_t c = cand.color[k];
        if (placement == 1) {
            size_t at = cheapest_insertion(m, order, len, c);
            std::memmove(order + at + 1, order + at, (len - at) * sizeof(uint16_t));
            order[at] = static_cast<uint16_t>(c);
        } else {
            int64_t s = 0;
            for (size_t j = 0; j < len; ++j)
                s += (static_cast<int64_t>(len) - 1 - 2 * static_cast<int64_t>(j)) * m(c, order[(ring_first + j) % n]);
            if (s > 0) {
                ring_first = (ring_first + n - 1) % n;
                order[ring_first] = static_cast<uint16_t>(c);
            } else {
                ring_last = (ring_last + 1) % n;
                order[ring_last] = static_cast<uint16_t>(c);
            }
        }
        ++len;
        cand.remove(k);
        for (size_t j = 0; j < cand.size; ++j) cand.score[j] += m(c, cand.color[j]);
    }
    if (placement != 1 && (ring_last + 1) % n != ring_first) {
        // Both ends of the ring must meet once every colour is placed.
        std::fputs("Assertion failed: (ring_last + 1) % n == ring_first\n", stderr);
        std::abort();
    }
    if (columns) Refiner(m, columns.get(), before.get(), n).run(order, refinement);
    size_t start = placement == 1 ? 0 : ring_first;
    for (size_t k = 0; k < n; ++k) std::memcpy(out + 4 * k, palette + 4 * order[(start + k) % n], 4);
}

void order_palette(uint8_t* palette, size_t palette_size, uint8_t* rgba, uint32_t width, uint32_t height,
                   const PaletteOrderSettings& params) {
    uint64_t pixel_count = static_cast<uint64_t>(width) * height;
    if (params.strategy == 0 || pixel_count == 0) return;
    size_t n = count_distinct_colors(rgba, pixel_count, max_palette_entries + 1);
    // The orderings work on the entries that hold the image's colours; a palette that cannot
    // hold them all is left as it is.
    if (n <= 3 || n > palette_size || n > max_palette_entries) return;

    uint8_t before[4 * max_palette_entries];
    std::memcpy(before, palette, 4 * n);
    uint64_t keys[max_palette_entries];
    for (size_t i = 0; i < n; ++i) keys[i] = i;

    int s = params.strategy;
    if (s == kPaletteYuvSort) {
        sort_yuv_alpha(palette, keys, n, params);
    } else if (s == kPaletteNearestChain) {
        nearest_color_chain(palette, keys, n);
    } else if (s == kPaletteWeightedChain) {
        weighted_chain(palette, keys, n, params);
    } else if (s == kPaletteOpacitySort) {
        for (size_t i = 0; i < n; ++i) keys[i] |= opacity_field(palette + 4 * i);
        sort_by_keys(palette, keys, n);
    } else if (s >= kPaletteGreedyFirst && s <= kPaletteGreedyLast) {
        weighted_greedy(palette, n, s - kPaletteGreedyFirst + 1, pixel_count, params.weights);
    } else if (s >= kPaletteAdjacencyEnds && s <= kPaletteAdjacencyLast) {
        uint8_t out[4 * max_palette_entries];
        order_palette_by_adjacency(rgba, palette, n, out, width, height, s >= kPaletteAdjacencyInsertion ? 1 : 0,
                                   (s - kPaletteAdjacencyEnds) % 13, refinement_level(params.weights[3]));
        std::memcpy(palette, out, 4 * n);
    } else if (s == kPaletteRecolorTransparent) {
        recolor_transparent_entry(palette, n, rgba, pixel_count);
        return;
    } else {
        add_kind_fields(keys, palette, n, params);
        sort_by_keys(palette, keys, n);
    }
    // An ordering may only move entries; one that lost or repeated an entry would corrupt the
    // pixels, so it is undone.
    if (!is_permutation_of(before, palette, n)) std::memcpy(palette, before, 4 * n);
}

}  // namespace zelkpng
