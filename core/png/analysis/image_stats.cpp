// The five measuring passes of the image analysis (see image_stats.h). Each is a single pass over
// the pixels; the colour count keeps a small open-addressing set that never holds more than
// color_limit + 1 keys.
#include "image_stats.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "neighbour_scan.h"
#include "rgba_pixels.h"

using analysis::alpha_of;
using analysis::is_grey;
using analysis::load_rgba;
using analysis::percent_of;
using analysis::rgb_mask;
using analysis::rgb_sum;

void test_greyscale(const uint8_t* pixels, file_context& ctx) {
    const size_t n = ctx.pixel_count;
    const bool all_pixels = ctx.no_alpha != 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t px = load_rgba(pixels, i);
        if (!all_pixels && alpha_of(px) == 0) continue;
        if (!is_grey(px)) {
            ctx.all_grey = 0;
            return;
        }
    }
}

void analyse_alpha(const uint8_t* pixels, file_context& ctx) {
    const size_t n = ctx.pixel_count;
    uint64_t translucent = 0, transparent = 0, faint = 0;
    bool single = true;
    bool low_alpha_seen = false;  // an alpha of 250 or below
    int first_alpha = -1;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels + 4 * i;
        // Opaque pixels are skipped four at a time.
        while (i + 4 <= n && (p[3] & p[7] & p[11] & p[15]) == 255) {
            i += 4;
            p += 16;
        }
        if (i == n) break;
        const uint8_t a = p[3];
        if (a == 255) continue;
        ++translucent;
        if (a == 0) {
            ++transparent;
        } else if (a == 1 && !(p[0] == p[1] && p[0] == p[2])) {
            ++faint;
        }
        if (a <= 250) low_alpha_seen = true;
        if (first_alpha < 0) {
            first_alpha = a;
        } else if (a != first_alpha) {
            single = false;
        }
    }
    ctx.translucent_count += translucent;
    if (transparent != 0) ctx.has_transparent = 1;
    if (low_alpha_seen) ctx.small_opaque = 0;
    if (ctx.translucent_count != 0) {
        ctx.single_alpha = single ? 1 : 0;
        uint8_t pct = static_cast<uint8_t>(percent_of(ctx.translucent_count, ctx.pixel_count));
        ctx.translucent_pct = pct == 0 ? 3 : pct;
    } else {
        ctx.single_alpha = 0;
    }
    ctx.transparent_pct = percent_of(transparent, ctx.pixel_count);
    ctx.faint_color_pct = percent_of(faint, ctx.pixel_count);
    if (ctx.small_opaque) ctx.small_opaque = ctx.pixel_count <= 100 ? 1 : 0;
}

namespace {

// A set of 32-bit colour keys with open addressing (load at most one half). Key 0 (transparent
// black) is kept beside the table, so an empty slot can hold 0.
class color_set {
public:
    // Room for `max_keys` keys; false when the table cannot be allocated.
    bool reserve(uint64_t max_keys) {
        uint64_t slots = 16;
        while (slots < 2 * max_keys) slots *= 2;
        if (slots > (uint64_t{1} << 33)) return false;
        table_.reset(static_cast<uint32_t*>(std::calloc(slots, sizeof(uint32_t))));
        if (!table_) return false;
        mask_ = slots - 1;
        shift_ = 64;
        for (uint64_t s = slots; s > 1; s >>= 1) --shift_;
        return true;
    }
    // Adds `key`; true when it was not in the set yet.
    bool insert(uint32_t key) {
        if (key == 0) {
            if (has_zero_) return false;
            has_zero_ = true;
            return true;
        }
        uint64_t slot = (key * uint64_t{0x9E3779B97F4A7C15}) >> shift_;
        for (;;) {
            uint32_t& entry = table_.get()[slot];
            if (entry == key) return false;
            if (entry == 0) {
                entry = key;
                return true;
            }
            slot = (slot + 1) & mask_;
        }
    }

private:
    struct free_deleter {
        void operator()(uint32_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint32_t, free_deleter> table_;
    uint64_t mask_ = 0;
    int shift_ = 64;
    bool has_zero_ = false;
};

}  // namespace

uint8_t count_colors(const uint8_t* pixels, file_context& ctx) {
    const size_t n = ctx.pixel_count;
    const uint64_t limit = ctx.color_limit;
    if (n == 0) {
        ctx.unique_colors = 0;
        return result_ok;
    }
    // The set never holds more than limit + 1 keys, nor more keys than there are pixels.
    color_set seen;
    if (!seen.reserve(std::min<uint64_t>(limit + 1, n))) return result_failed;
    uint64_t all = 0;      // distinct keys
    uint64_t visible = 0;  // distinct keys with alpha above 40
    uint32_t previous = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels + 4 * i;
        // Keys are R << 24 | G << 16 | B << 8 | A; a run of equal pixels needs one look-up.
        uint32_t key = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                       static_cast<uint32_t>(p[2]) << 8 | p[3];
        if (i != 0 && key == previous) continue;
        previous = key;
        if (!seen.insert(key)) continue;
        if (++all > limit) break;
        if ((key & 0xFF) > 40) ++visible;
    }
    ctx.unique_colors = static_cast<uint32_t>(ctx.mode == mode_lossless ? all : visible);
    return result_ok;
}

void analyse_neighbours(const uint8_t* pixels, file_context& ctx) {
    ctx.near_pct = 0;
    ctx.diff_right_pct = 0;
    ctx.equal_pct = 0;
    ctx.near_first_pct = 0;
    const size_t w = ctx.width, h = ctx.height;
    if (h != 0 && w != 0) {
        // The background is the first visible pixel in raster order; the pixels before it are
        // invisible, so the counts that follow do not depend on the order of the walk.
        bool have_background = false;
        int background_sum = 0;
        for (size_t i = 0; i < w * h; ++i) {
            const uint8_t* p = pixels + 4 * i;
            if (p[3] == 0) continue;
            have_background = true;
            ctx.background[0] = p[0];
            ctx.background[1] = p[1];
            ctx.background[2] = p[2];
            background_sum = p[0] + p[1] + p[2];
            break;
        }
        if (!have_background) ctx.background[0] = ctx.background[1] = ctx.background[2] = 255;

        const neighbour_counts n = count_neighbours(pixels, w, h, have_background, background_sum, false);
        ctx.red_edge_count += n.red_edge;
        ctx.near_pct = percent_of(n.near, ctx.pixel_count);
        ctx.equal_pct = percent_of(n.equal, ctx.pixel_count);
        ctx.diff_right_pct = percent_of(n.differ, ctx.pixel_count);
        ctx.near_first_pct = percent_of(n.near_first, ctx.pixel_count);
    } else {
        ctx.background[0] = ctx.background[1] = ctx.background[2] = 255;
    }
    if (ctx.unique_colors >= 1 && ctx.unique_colors <= 16) ctx.few_colors = 1;
    if (ctx.unique_colors != 0 && ctx.unique_colors >= ctx.color_limit &&
        ctx.equal_pct < ctx.diff_right_pct &&
        static_cast<int64_t>(ctx.diff_right_pct) - static_cast<int64_t>(ctx.transparent_pct) > 72) {
        ctx.noisy = 1;
    }
    if (ctx.near_pct > 95) {
        ctx.no_alpha = 1;
        ctx.keep_alpha = 0;
    }
}

namespace {

// A percentage of 1 to 69 loses the share of fully transparent pixels (not below 0).
uint64_t without_transparent(uint64_t pct, uint64_t transparent_pct) {
    if (pct < 1 || pct > 69) return pct;
    return pct > transparent_pct ? pct - transparent_pct : 0;
}

enum class color_class { many, plenty, fewer };

// The lossy mode for a near-first percentage, colour class, flatness score (0..2) and
// equal percentage.
uint8_t lossy_mode(uint64_t nf, color_class cls, int score, uint64_t eq) {
    constexpr uint8_t P = mode_posterize, Q = mode_quantize;
    // Rows: the nf bands; columns: score 0, 1, 2.
    if (nf <= 50) {
        static constexpr uint8_t table[3][3] = {{P, P, P}, {P, P, P}, {P, P, Q}};
        return table[static_cast<int>(cls)][score];
    }
    if (nf <= 65) {
        static constexpr uint8_t many_51_59[3] = {P, P, P};
        static constexpr uint8_t many_60_65[3] = {P, P, Q};
        static constexpr uint8_t plenty[3] = {P, P, Q};
        static constexpr uint8_t fewer[3] = {P, Q, Q};
        switch (cls) {
            case color_class::many: return nf <= 59 ? many_51_59[score] : many_60_65[score];
            case color_class::plenty: return plenty[score];
            case color_class::fewer: return fewer[score];
        }
    }
    if (eq <= 50) return cls == color_class::fewer ? Q : P;
    return Q;
}

}  // namespace

void choose_reduction(const uint8_t*, file_context& ctx) {
    ctx.near_pct = without_transparent(ctx.near_pct, ctx.transparent_pct);
    ctx.diff_right_pct = without_transparent(ctx.diff_right_pct, ctx.transparent_pct);
    const int64_t flat_margin = static_cast<int64_t>(ctx.equal_pct) - static_cast<int64_t>(ctx.near_pct) -
                                static_cast<int64_t>(ctx.diff_right_pct);
    const int score = (flat_margin > 50 ? 1 : 0) + (ctx.equal_pct > 65 ? 1 : 0);
    const uint32_t u = ctx.unique_colors, limit = ctx.color_limit;
    const color_class cls = u >= limit ? color_class::many : u > 6144 ? color_class::plenty : color_class::fewer;
    ctx.mode = lossy_mode(ctx.near_first_pct, cls, score, ctx.equal_pct);
    if (ctx.near_pct > 95) ctx.mode = mode_lossless;
    if (ctx.resize == 0 && (ctx.all_grey || (u >= 1 && u <= 256))) ctx.mode = mode_lossless;
}
