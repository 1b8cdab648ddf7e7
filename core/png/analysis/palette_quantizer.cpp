// The palette quantiser (see palette_quantizer.h): a colour table with a one-key cache for runs
// of equal pixels, seeding by pixel count, density cells at three sizes, priority buckets used
// as stacks with lazy re-evaluation (a colour's priority is computed again only when it reaches
// the top of the highest bucket, and a colour whose priority fell is merely moved down), and one
// pass over the distinct colours per new entry.
#include "palette_quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

constexpr int bucket_count = 8192;
constexpr int32_t no_distance = 2147483647;  // distance before any palette entry
constexpr uint32_t no_colour = 0xFFFFFFFFu;

// Spreads bit k of a byte to bit 4k.
constexpr uint32_t spread_bits(uint32_t b) {
    uint32_t out = 0;
    for (int k = 0; k < 8; ++k) out |= ((b >> k) & 1u) << (4 * k);
    return out;
}
struct interleave_table {
    uint32_t s[256];
    constexpr interleave_table() : s() {
        for (uint32_t b = 0; b < 256; ++b) s[b] = spread_bits(b);
    }
};
constexpr interleave_table interleave;

// Open-addressing map from a 32-bit key to a 32-bit value, grown at half load. Key 0 is kept
// beside the table.
class key_map {
public:
    explicit key_map(size_t slots = 1024) { resize(slots); }
    // The value of `key`, inserting `fresh` when absent; `inserted` tells which happened.
    uint32_t& find_or_insert(uint32_t key, uint32_t fresh, bool& inserted) {
        inserted = false;
        if (key == 0) {
            if (!has_zero_) {
                has_zero_ = true;
                zero_value_ = fresh;
                inserted = true;
            }
            return zero_value_;
        }
        if (2 * (used_ + 1) > keys_.size()) resize(keys_.size() * 2);
        size_t slot = slot_of(key);
        while (keys_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & mask_;
        if (keys_[slot] == 0) {
            keys_[slot] = key;
            values_[slot] = fresh;
            ++used_;
            inserted = true;
        }
        return values_[slot];
    }
    uint32_t get(uint32_t key) const {
        if (key == 0) return zero_value_;
        size_t slot = slot_of(key);
        while (keys_[slot] != key) slot = (slot + 1) & mask_;
        return values_[slot];
    }

private:
    size_t slot_of(uint32_t key) const { return static_cast<size_t>((key * uint64_t{0x9E3779B97F4A7C15}) >> shift_); }
    void resize(size_t slots) {
        std::vector<uint32_t> old_keys = std::move(keys_), old_values = std::move(values_);
        keys_.assign(slots, 0);
        values_.assign(slots, 0);
        mask_ = slots - 1;
        shift_ = 64;
        for (size_t s = slots; s > 1; s >>= 1) --shift_;
        for (size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == 0) continue;
            size_t slot = slot_of(old_keys[i]);
            while (keys_[slot] != 0) slot = (slot + 1) & mask_;
            keys_[slot] = old_keys[i];
            values_[slot] = old_values[i];
        }
    }
    std::vector<uint32_t> keys_, values_;
    size_t used_ = 0;
    size_t mask_ = 0;
    int shift_ = 64;
    bool has_zero_ = false;
    uint32_t zero_value_ = 0;
};

// The distinct colours in parallel arrays, indexed in order of first appearance.
struct colour_table {
    std::vector<uint8_t> r, g, b, a;      // as found in the picture
    std::vector<int32_t> pr, pg, pb, pa;  // premultiplied R', G', B' and A
    std::vector<uint32_t> count;
    std::vector<int32_t> dist;      // squared distance to the nearest entry so far
    std::vector<uint8_t> nearest;   // palette index of that entry
    std::vector<uint8_t> centre;    // 1 once the colour is a palette entry
    size_t size() const { return count.size(); }

    void add(uint8_t R, uint8_t G, uint8_t B, uint8_t A) {
        r.push_back(R);
        g.push_back(G);
        b.push_back(B);
        a.push_back(A);
        pr.push_back((R * A) >> 8);
        pg.push_back((G * A) >> 8);
        pb.push_back((B * A) >> 8);
        pa.push_back(A);
        count.push_back(0);
    }
};

// Makes colour c palette entry p and lowers the distance of every colour it now serves best.
// The distances to c are formed first in one pass the compiler can vectorise; the few colours
// that c serves better are then updated one by one. (A colour already at distance 0 is never
// served better, so it needs no test of its own.)
void add_quant_centre(colour_table& t, uint32_t c, uint32_t p, std::vector<uint32_t>& palette_colour, int64_t& error,
                      std::vector<int32_t>& scratch) {
    palette_colour[p] = c;
    t.nearest[c] = static_cast<uint8_t>(p);
    error -= int64_t{t.count[c]} * t.dist[c];
    t.dist[c] = 0;
    t.centre[c] = 1;
    const int32_t cr = t.pr[c], cg = t.pg[c], cb = t.pb[c], ca = t.pa[c];
    const size_t k = t.size();
    const int32_t* __restrict pr = t.pr.data();
    const int32_t* __restrict pg = t.pg.data();
    const int32_t* __restrict pb = t.pb.data();
    const int32_t* __restrict pa = t.pa.data();
    int32_t* __restrict d = scratch.data();
#pragma omp simd
    for (size_t i = 0; i < k; ++i) {
        const int32_t dr = pr[i] - cr, dg = pg[i] - cg, db = pb[i] - cb, da = pa[i] - ca;
        d[i] = dr * dr + dg * dg + db * db + da * da;
    }
    int32_t* dist = t.dist.data();
    for (size_t i = 0; i < k; ++i) {
        if (d[i] < dist[i]) {
            error += int64_t{d[i] - dist[i]} * t.count[i];
            dist[i] = d[i];
            t.nearest[i] = static_cast<uint8_t>(p);
        }
    }
}

// Rounds sqrt(0.2 x v) to an integer (the integer part of the root plus one half).
inline uint32_t scaled_root(double v) { return static_cast<uint32_t>(std::sqrt(0.2 * v) + 0.5); }

// What is known about a non-centre colour for its priority: pixels of other colours in its
// cell and in each ring around it, and how far its cell reaches at each size.
struct density_info {
    uint32_t density[3];
    uint32_t radius[3];
};

int bucket_of(const colour_table& t, const density_info& info, uint32_t j) {
    const uint32_t w = scaled_root(t.dist[j]);
    // count <= 2^32 and w <= 229, densities likewise: no term overflows 64 bits.
    uint64_t priority = uint64_t{t.count[j]} * w;
    for (int level = 0; level < 3; ++level)
        if (w > info.radius[level]) priority += uint64_t{w - info.radius[level]} * info.density[level];
    return static_cast<int>(std::min<uint64_t>(priority >> 4, bucket_count - 1));
}

uint32_t quantize(const uint8_t* pixels, std::vector<uint8_t>& indices, uint8_t* palette, uint64_t n,
                  uint32_t max_colors) {
    // 1. Colour table, with each pixel's colour index.
    colour_table t;
    std::vector<uint32_t> pixel_colour(n);
    {
        key_map lookup;
        uint32_t previous_key = 0, previous_index = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* p = pixels + 4 * i;
            const uint32_t key = p[3] == 0 ? 0
                                           : (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
            if (i == 0 || key != previous_key) {
                bool inserted;
                previous_index = lookup.find_or_insert(key, static_cast<uint32_t>(t.size()), inserted);
                if (inserted) t.add(p[0], p[1], p[2], p[3]);
                previous_key = key;
            }
            ++t.count[previous_index];
            pixel_colour[i] = previous_index;
        }
    }
    const size_t k = t.size();
    t.dist.assign(k, no_distance);
    std::vector<int32_t> scratch(k);
    t.nearest.assign(k, 0);
    t.centre.assign(k, 0);

    // 2. Seeding: every colour that covers more than 4 x pixels / N, else the most frequent one.
    std::vector<uint32_t> palette_colour(max_colors, no_colour);
    uint32_t entries = 0;
    int64_t error = 0;
    const uint64_t threshold = 4 * n / max_colors;
    for (uint32_t c = 0; c < k; ++c)
        if (t.count[c] > threshold) add_quant_centre(t, c, entries++, palette_colour, error, scratch);
    if (entries == 0) {
        uint32_t best = 0;
        for (uint32_t c = 1; c < k; ++c)
            if (t.count[c] > t.count[best]) best = c;
        add_quant_centre(t, best, entries++, palette_colour, error, scratch);
    }

    // 3. The remaining error.
    error = 0;
    for (size_t c = 0; c < k; ++c) error += int64_t{t.count[c]} * t.dist[c];

    // 4, 5. Density cells of side 4, 8 and 16 over R', G', B', A; each colour's neighbourhood.
    // Sorting the non-centre colours by their cell key groups the cells of all three sizes at
    // once (a larger cell's key is the smaller cell's key shifted right by 4).
    std::vector<density_info> info(k);
    {
        std::vector<uint64_t> order;
        order.reserve(k);
        for (uint32_t c = 0; c < k; ++c) {
            if (t.centre[c]) continue;
            const uint32_t cell = (interleave.s[t.pr[c]] * 8 | interleave.s[t.pg[c]] * 4 | interleave.s[t.pb[c]] * 2 |
                                   interleave.s[t.pa[c]]) >> 8;
            order.push_back(uint64_t{cell} << 32 | c);
        }
        std::sort(order.begin(), order.end());
        // Weight of each colour's cell per level, kept in density[] until the densities are formed.
        for (int level = 0; level < 3; ++level) {
            const int shift = 32 + 4 * level;
            for (size_t i = 0; i < order.size();) {
                const uint64_t key = order[i] >> shift;
                size_t j = i;
                uint32_t weight = 0;
                for (; j < order.size() && (order[j] >> shift) == key; ++j) weight += t.count[order[j] & 0xFFFFFFFF];
                for (; i < j; ++i) info[order[i] & 0xFFFFFFFF].density[level] = weight;
            }
        }
        for (uint32_t c = 0; c < k; ++c) {
            if (t.centre[c]) continue;
            density_info& d = info[c];
            const uint32_t w0 = d.density[0], w1 = d.density[1], w2 = d.density[2];
            d.density[0] = w0 - t.count[c];
            d.density[1] = w1 - w0;
            d.density[2] = w2 - w1;
            const int32_t v[4] = {t.pr[c], t.pg[c], t.pb[c], t.pa[c]};
            int level = 0;
            for (int32_t mask : {3, 7, 15}) {
                uint32_t sum = 0;
                for (int32_t value : v) {
                    const uint32_t e = static_cast<uint32_t>(std::max(value & mask, mask - (value & mask)));
                    sum += e * e;
                }
                d.radius[level++] = scaled_root(sum);
            }
        }
    }

    // 6, 7. Buckets of priority, as stacks threaded through next[].
    std::vector<uint32_t> head(bucket_count, no_colour), next(k, no_colour);
    auto push = [&](int bucket, uint32_t c) {
        next[c] = head[bucket];
        head[bucket] = c;
    };
    int top = -1;
    for (uint32_t c = 0; c < k; ++c) {
        if (t.centre[c]) continue;
        const int bucket = bucket_of(t, info[c], c);
        push(bucket, c);
        top = std::max(top, bucket);
    }

    // 8. Selection, with a budget that stops once the error has stayed small for a while.
    const int64_t budget_unit = static_cast<int64_t>(2 * threshold);
    double spent = 0.0;
    while (entries < max_colors && top >= 0) {
        if (error < budget_unit) {
            spent += static_cast<double>(budget_unit - error);
            if (spent >= 10.0 * static_cast<double>(budget_unit)) break;
        }
        const uint32_t c = head[top];
        head[top] = next[c];
        const int bucket = bucket_of(t, info[c], c);
        if (bucket < top) {
            push(bucket, c);
        } else {
            add_quant_centre(t, c, entries++, palette_colour, error, scratch);
        }
        while (top >= 0 && head[top] == no_colour) --top;
    }

    // 9. Output.
    for (uint32_t p = 0; p < entries; ++p) {
        const uint32_t c = palette_colour[p];
        palette[4 * p] = t.r[c];
        palette[4 * p + 1] = t.g[c];
        palette[4 * p + 2] = t.b[c];
        palette[4 * p + 3] = t.a[c];
    }
    indices.resize(n);
    for (uint64_t i = 0; i < n; ++i) indices[i] = t.nearest[pixel_colour[i]];
    return 4 * entries;
}

}  // namespace

uint32_t quantize_to_palette(const uint8_t* pixels, std::vector<uint8_t>& indices, uint8_t* palette, uint32_t width,
                             uint32_t height, uint16_t max_colors) {
    const uint64_t n = uint64_t{width} * height;
    if (n == 0 || n > UINT32_MAX || max_colors < 1 || max_colors > 256 || !pixels || !palette) return 0;
    try {
        return quantize(pixels, indices, palette, n, max_colors);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
