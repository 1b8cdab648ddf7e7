// Palette orderings on their own: the documented small cases, the permutation guarantee for every
// strategy, and the adjacency ordering against a direct evaluation of its placement costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "zelkpng_encoder_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zelkpng::PaletteOrderSettings;

// A test image built from palette indices, so every pixel's RGBA is one of the palette's entries.
struct Image {
    uint32_t width, height;
    Bytes rgba;
    Bytes palette;  // distinct colours in order of first occurrence
};

// Expands indices into RGBA by copying the 4-byte entry idx[i]; each index must be below
// palette.size() / 4.
Image from_indices(uint32_t w, uint32_t h, const std::vector<int>& idx, const Bytes& palette) {
    Image img{w, h, Bytes(4 * idx.size()), palette};
    for (size_t i = 0; i < idx.size(); ++i) std::memcpy(&img.rgba[4 * i], &palette[4 * idx[i]], 4);
    return img;
}

// Draws n distinct RGBA entries, dropping any repeat; alpha is 255 unless rng() % 3 == 0, when it
// is random, so some entries are transparent or translucent.
Bytes random_palette(std::mt19937& rng, size_t n) {
    Bytes p;
    while (p.size() < 4 * n) {
        uint8_t c[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                        static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 255)};
        bool dup = false;
        for (size_t i = 0; i < p.size(); i += 4) dup = dup || std::memcmp(&p[i], c, 4) == 0;
        if (!dup) p.insert(p.end(), c, c + 4);
    }
    return p;
}

// Smooth bands of indices, so neighbours repeat the way they do in real pictures.
Image banded(std::mt19937& rng, uint32_t w, uint32_t h, size_t n) {
    // Index (x / 3 + y / 2 + a random 0 or 1) % n changes slowly along rows and columns.
    std::vector<int> idx(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) idx[y * w + x] = static_cast<int>((x / 3 + y / 2 + rng() % 2) % n);
    // Writing 0..n-1 over the first n pixels makes every colour appear, first in index order, so
    // the palette stays in order of first occurrence; an image with fewer than n pixels misses
    // some.
    for (size_t i = 0; i < n && i < idx.size(); ++i) idx[i] = static_cast<int>(i);  // every colour present
    return from_indices(w, h, idx, random_palette(rng, n));
}

// Treats each 4-byte entry as one uint32 and sorts, so two palettes compare equal exactly when
// they hold the same entries in any order; the uint32 byte order does not matter as only equality
// is tested.
Bytes sorted_entries(const Bytes& p) {
    std::vector<uint32_t> v(p.size() / 4);
    std::memcpy(v.data(), p.data(), p.size());
    std::sort(v.begin(), v.end());
    Bytes out(p.size());
    std::memcpy(out.data(), v.data(), p.size());
    return out;
}

// The first three weights are fixed for every test; only the strategy and the fourth weight vary.
PaletteOrderSettings params(int strategy, float w3 = 0) {
    PaletteOrderSettings p;
    p.strategy = strategy;
    p.weights[0] = 1.5f;
    p.weights[1] = 2.0f;
    p.weights[2] = 0.75f;
    p.weights[3] = w3;
    return p;
}

// Strategies 0 to 40 with four fourth-weight values on five images, from one column and one row up
// to 256 colours: the palette must come out as a permutation of the input and the RGBA unchanged.
TEST(PaletteOrder, EveryStrategyGivesAPermutation) {
    std::mt19937 rng(3);
    std::vector<Image> images = {banded(rng, 1, 40, 6), banded(rng, 40, 1, 7), banded(rng, 31, 17, 2),
                                 banded(rng, 23, 19, 12), banded(rng, 64, 64, 256)};
    for (const Image& img : images) {
        for (int s = 0; s <= 40; ++s) {
            for (float w3 : {0.0f, 22.0f, 23.5f, 24.0f}) {
                Bytes palette = img.palette, rgba = img.rgba;
                zelkpng::order_palette(palette.data(), palette.size() / 4, rgba.data(), img.width, img.height,
                                       params(s, w3));
                // Ordering 36 may recolour transparent entries and their pixels, so neither check
                // holds for it.
                if (s == 36) continue;  // recolours, checked below
                EXPECT_EQ(sorted_entries(palette), sorted_entries(img.palette)) << "strategy " << s;
                EXPECT_EQ(rgba, img.rgba);
            }
        }
    }
}

TEST(PaletteOrder, ThreeColoursOrFewerAreNeverReordered) {
    const Bytes palette = {9, 9, 9, 255, 0, 0, 0, 0, 200, 1, 1, 128};
    Image img = from_indices(4, 4, {2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 1}, palette);
    for (int s = 1; s <= 36; ++s) {
        Bytes p = img.palette, rgba = img.rgba;
        // With three entries, strategies 1 to 36 at fourth weight 23 leave both palette and pixels
        // as given.
        zelkpng::order_palette(p.data(), 3, rgba.data(), 4, 4, params(s, 23));
        EXPECT_EQ(p, palette) << "strategy " << s;
        EXPECT_EQ(rgba, img.rgba) << "strategy " << s;
    }
}

TEST(PaletteOrder, OpacityKeyPutsTranslucentEntriesFirstInIndexOrder) {
    const Bytes a = {10, 0, 0, 255}, b = {20, 0, 0, 0}, c = {30, 0, 0, 255}, d = {40, 0, 0, 128};
    Bytes palette;
    for (const Bytes* e : {&a, &b, &c, &d}) palette.insert(palette.end(), e->begin(), e->end());
    Image img = from_indices(4, 1, {0, 1, 2, 3}, palette);
    // Strategy 4 puts entries with alpha below 255 first (b at 0, then d at 128), then the opaque
    // a and c, each group keeping its index order.
    zelkpng::order_palette(img.palette.data(), 4, img.rgba.data(), 4, 1, params(4));
    Bytes expected;
    for (const Bytes* e : {&b, &d, &a, &c}) expected.insert(expected.end(), e->begin(), e->end());
    EXPECT_EQ(img.palette, expected);
}

// Key sorts and chains on five greys worked out by hand. Greys have U' = V' = 127, so the luma
// orders them; entry 2 is transparent and entry 4 translucent.
TEST(PaletteOrder, KeySortsAndChainsOnGreys) {
    const Bytes palette = {200, 200, 200, 255, 10, 10, 10, 255, 100, 100, 100, 0, 50, 50, 50, 255, 150, 150, 150, 128};
    struct Case {
        int strategy, key_kind, start_from_largest;
        std::vector<int> order;  // old index of each new entry
    };
    const Case cases[] = {
        {1, 0, 0, {2, 4, 1, 3, 0}},   // opaque flag, then luma ascending
        {1, 0, 1, {4, 2, 0, 3, 1}},   // descending luma within each part
        {1, 1, 0, {1, 3, 2, 4, 0}},   // no opaque flag: luma alone (the alpha byte is below it)
        {37, 0, 1, {2, 4, 1, 3, 0}},  // other values ignore start_from_largest
        {37, 1, 0, {1, 3, 2, 4, 0}},
        {2, 0, 0, {4, 2, 0, 3, 1}},   // chain 0, 4, 2, 3, 1 by R, G, B and 2 x alpha distances
        {3, 0, 0, {2, 4, 1, 3, 0}},   // chain 1, 3, 2, 4, 0 from the smallest key (alpha weight 0)
        {3, 0, 1, {4, 2, 0, 3, 1}},   // chain 0, 4, 2, 3, 1 from the largest key
        {6, 0, 0, {0, 4, 2, 3, 1}},   // greedy from white, nearest grey each time
    };
    for (const Case& c : cases) {
        Image img = from_indices(5, 1, {0, 1, 2, 3, 4}, palette);
        PaletteOrderSettings p = params(c.strategy);
        p.key_kind = c.key_kind;
        p.start_from_largest = c.start_from_largest;
        zelkpng::order_palette(img.palette.data(), 5, img.rgba.data(), 5, 1, p);
        Bytes expected;
        for (int i : c.order) expected.insert(expected.end(), palette.begin() + 4 * i, palette.begin() + 4 * i + 4);
        EXPECT_EQ(img.palette, expected) << "strategy " << c.strategy << " kind " << c.key_kind << " largest "
                                         << c.start_from_largest;
    }
}

// Ordering 36 on a palette whose entry 2 is transparent: that entry becomes 6, 0, 0, 0, the pixels
// using it (pixels 2 and 4) take the same bytes, and entries 0 and 1 keep place and value.
TEST(PaletteOrder, TransparentEntryTakesItsNeighbourLessOne) {
    const Bytes palette = {1, 1, 1, 255, 2, 2, 2, 255, 10, 0, 5, 0, 7, 1, 0, 255};
    Image img = from_indices(2, 3, {0, 1, 2, 3, 2, 0}, palette);
    Bytes p = palette;
    zelkpng::order_palette(p.data(), 4, img.rgba.data(), 2, 3, params(36));
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 12), (Bytes{6, 0, 0, 0}));
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), Bytes(palette.begin(), palette.begin() + 8));
    for (size_t i : {2u, 4u}) EXPECT_EQ(Bytes(img.rgba.begin() + 4 * i, img.rgba.begin() + 4 * i + 4), (Bytes{6, 0, 0, 0}));

    // With no transparent entry, ordering 36 changes neither palette nor pixels.
    Bytes opaque = {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255};
    Image img2 = from_indices(2, 2, {0, 1, 2, 3}, opaque);
    Bytes p2 = opaque, rgba2 = img2.rgba;
    zelkpng::order_palette(p2.data(), 4, rgba2.data(), 2, 2, params(36));
    EXPECT_EQ(p2, opaque);
    EXPECT_EQ(rgba2, img2.rgba);
}

TEST(PaletteOrder, GreedySelectionKeepsTheLowestPositionOnTies) {
    std::mt19937 rng(5);
    Image img = banded(rng, 16, 16, 20);
    // With every weight 0 the fourth variant values every entry 0.
    PaletteOrderSettings p = params(8);
    std::fill(p.weights, p.weights + 4, 0.0f);
    Bytes palette = img.palette, rgba = img.rgba;
    zelkpng::order_palette(palette.data(), 20, rgba.data(), 16, 16, p);
    // Strategy 8 with every value tied keeps the input order, so ties go to the lowest position.
    EXPECT_EQ(palette, img.palette);
    // The first variant values an entry by its own red when the weights are 0.
    p.strategy = 5;
    // palette is still the input order after the previous call; the result must be non-decreasing
    // in red.
    zelkpng::order_palette(palette.data(), 20, rgba.data(), 16, 16, p);
    for (size_t i = 4; i < palette.size(); i += 4) EXPECT_LE(palette[i - 4], palette[i]);
}

TEST(PaletteOrder, AdjacencyWithoutAnyContactKeepsTheOrder) {
    // One column: the left-neighbour modes see no pair at all.
    std::mt19937 rng(9);
    Image img = banded(rng, 1, 30, 8);
    for (int s : {12, 20, 25, 33}) {  // neighbourhood modes 2 and 10, both placements
        Bytes palette = img.palette, rgba = img.rgba;
        zelkpng::order_palette(palette.data(), 8, rgba.data(), 1, 30, params(s));
        EXPECT_EQ(palette, img.palette) << "strategy " << s;
    }
}

// After the colour count come width, height, placement (1 as in the insertion reference below, 0
// the two-ends one), neighbourhood mode and refinement level.
TEST(PaletteOrder, AdjacencyWithRepeatedOrStrayColoursKeepsTheOrder) {
    Bytes palette = {1, 1, 1, 255, 2, 2, 2, 255, 1, 1, 1, 255, 4, 4, 4, 255, 5, 5, 5, 255};
    // Entries 0 and 2 hold the same colour, and the pixels use indices 0, 1, 3 and 4 only.
    Image img = from_indices(5, 2, {0, 1, 3, 4, 0, 1, 3, 4, 1, 0}, palette);
    Bytes out(palette.size());
    zelkpng::order_palette_by_adjacency(img.rgba.data(), palette.data(), 5, out.data(), 5, 2, 1, 0, 2);
    EXPECT_EQ(out, palette);
    Bytes short_palette(palette.begin(), palette.begin() + 12);  // colours 4 and 5 missing
    out.assign(12, 0);
    // The three-entry palette lacks two colours present in the image; the output must again copy
    // the input.
    zelkpng::order_palette_by_adjacency(img.rgba.data(), short_palette.data(), 3, out.data(), 5, 2, 1, 0, 0);
    EXPECT_EQ(out, short_palette);
}

TEST(PaletteOrder, RefinementLevelComesFromTheTruncatedLowByteOfTheFourthWeight) {
    std::mt19937 rng(21);
    std::vector<int> idx(48 * 48);
    for (auto& v : idx) v = static_cast<int>(rng() % 40);
    for (int i = 0; i < 40; ++i) idx[i] = i;
    Image img = from_indices(48, 48, idx, random_palette(rng, 40));
    auto direct = [&](int level) {
        Bytes out(img.palette.size());
        zelkpng::order_palette_by_adjacency(img.rgba.data(), img.palette.data(), 40, out.data(), 48, 48, 1, 0, level);
        return out;
    };
    // Levels 0 and 2 must differ on this image, or the mapping below could pass by chance.
    ASSERT_NE(direct(0), direct(2));
    // The fourth weight is truncated and only its low byte used: 23.9 gives 23 and level 2, 278
    // gives 22 (278 - 256) and level 1 like 22.5, 24 gives level 3 and 25 level 0.
    struct Case { float w3; int level; } cases[] = {{23.9f, 2}, {25.0f, 0}, {278.0f, 1}, {24.0f, 3}, {22.5f, 1}};
    for (const Case& c : cases) {
        Bytes palette = img.palette, rgba = img.rgba;
        // Strategy 23 must match the direct call with placement 1 and neighbourhood mode 0 at the
        // mapped level.
        zelkpng::order_palette(palette.data(), 40, rgba.data(), 48, 48, params(23, c.w3));
        EXPECT_EQ(palette, direct(c.level)) << "w3 " << c.w3;
    }
}

// ---- The adjacency ordering against a direct evaluation of its rules (no refinement) ----

std::vector<int> reference_order(const std::vector<std::vector<int64_t>>& m, bool insertion) {
    // m[i][j] counts contacts of colour i with colour j; F is the colour with the largest row sum
    // and S the column with the largest m[F][j], both first on ties, and the rest join one at a
    // time, each time the candidate with the highest score (first on ties).
    size_t n = m.size();
    size_t f = 0, s = 0;
    int64_t best = -1;
    for (size_t i = 0; i < n; ++i) {
        int64_t sum = 0;
        for (size_t j = 0; j < n; ++j) sum += m[i][j];
        if (sum > best) best = sum, f = i;
    }
    for (size_t j = 1; j < n; ++j)
        if (m[f][j] > m[f][s]) s = j;
    std::vector<int> cand, order = {static_cast<int>(f), static_cast<int>(s)};
    std::vector<int64_t> score;
    for (size_t c = 0; c < n; ++c)
        if (c != f && c != s) cand.push_back(static_cast<int>(c)), score.push_back(m[c][f] + m[c][s]);
    while (!cand.empty()) {
        size_t k = 0;
        for (size_t j = 1; j < cand.size(); ++j)
            if (score[j] > score[k]) k = j;
        int c = cand[k];
        size_t len = order.size();
        if (insertion) {
            size_t best_i = 0;
            int64_t best_cost = INT64_MAX;
            // Insertion tries every slot 0..len and keeps the cheapest, the earliest on ties.
            for (size_t i = 0; i <= len; ++i) {
                int64_t cost = 0;
                for (size_t j = 0; j < len; ++j)
                    cost += (j < i ? int64_t(i - j) : int64_t(j + 1 - i)) * m[c][order[j]];
                for (size_t j1 = 0; j1 < i; ++j1)
                    for (size_t j2 = i; j2 < len; ++j2) cost += m[order[j1]][order[j2]];
                if (cost < best_cost) best_cost = cost, best_i = i;
            }
            order.insert(order.begin() + best_i, c);
        } else {
            int64_t sum = 0;
            // Weight len - 1 - 2j is positive for the front half and negative for the back: with
            // len 2 the weights are 1 and -1, so c goes in front when m[c][order[0]] >
            // m[c][order[1]]; a zero sum appends.
            for (size_t j = 0; j < len; ++j) sum += (int64_t(len) - 1 - 2 * int64_t(j)) * m[c][order[j]];
            if (sum > 0) order.insert(order.begin(), c); else order.push_back(c);
        }
        // Removing by swapping with the last candidate reorders the candidates, which decides
        // later ties.
        cand[k] = cand.back(), score[k] = score.back();
        cand.pop_back(), score.pop_back();
        // Every remaining candidate gains its count towards the colour just placed.
        for (size_t j = 0; j < cand.size(); ++j) score[j] += m[c][cand[j]];
    }
    return order;
}

// The seed colour F of the reference ordering.
int order_first(const std::vector<std::vector<int64_t>>& m) {
    size_t f = 0;
    int64_t best = -1;
    for (size_t i = 0; i < m.size(); ++i) {
        int64_t sum = 0;
        for (int64_t v : m[i]) sum += v;
        if (sum > best) best = sum, f = i;
    }
    return static_cast<int>(f);
}

// Each level runs two window widths, and for each width repeats passes until one swaps nothing or
// n passes have run; level 0 leaves the order untouched.
void reference_refine(const std::vector<std::vector<int64_t>>& m, std::vector<int>& o, int level) {
    // Level 1 uses widths 2 then 3, level 2 widths 2 then 7, level 3 widths 5 then 9; width w
    // pairs slot a with slots up to a + w - 1, so width 2 compares neighbours only.
    static const size_t windows[4][2] = {{0, 0}, {2, 3}, {2, 7}, {5, 9}};
    if (level == 0) return;
    size_t n = o.size();
    for (size_t w : windows[level]) {
        for (size_t round = 0; round < n; ++round) {
            bool changed = false;
            for (size_t a = 0; a + 1 < n; ++a)
                for (size_t b = a + 1; b < std::min(n, a + w); ++b) {
                    // delta is the change in the sum of count times distance, taken from the
                    // swapped colours' side only, that swapping slots a and b brings against every
                    // other slot c.
                    int64_t delta = 0;
                    for (size_t c = 0; c < n; ++c)
                        if (c != a && c != b)
                            delta += (m[o[a]][o[c]] - m[o[b]][o[c]]) *
                                     (std::llabs(int64_t(b) - int64_t(c)) - std::llabs(int64_t(a) - int64_t(c)));
                    // A swap happens only when it strictly lowers that sum, and takes effect at
                    // once, so later pairs in the pass see the new order.
                    if (delta < 0) std::swap(o[a], o[b]), changed = true;
                }
            if (!changed) break;
        }
    }
}

// Neighbourhood mode 0: a differing left or upper neighbour counts 1 one way and 2 the other,
// and one more when both differ.
std::vector<std::vector<int64_t>> mode0_counts(const std::vector<int>& idx, uint32_t w, uint32_t h, size_t n) {
    std::vector<std::vector<int64_t>> m(n, std::vector<int64_t>(n));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            int c = idx[y * w + x];
            bool dl = x > 0 && c != idx[y * w + x - 1], da = y > 0 && c != idx[(y - 1) * w + x];
            // Example: a pixel of colour 3 with left 1 and above 2 adds 1 to m[3][1] and m[3][2]
            // and 3 to m[1][3] and m[2][3].
            int l = x > 0 ? idx[y * w + x - 1] : 0, a = y > 0 ? idx[(y - 1) * w + x] : 0;
            if (dl) m[c][l] += 1, m[l][c] += 2;
            if (da) m[c][a] += 1, m[a][c] += 2;
            if (dl && da) m[l][c] += 1, m[a][c] += 1;
        }
    return m;
}

// Random index images with 5 to 34 colours and sides 9 to 28 by 7 to 26: both placements at
// refinement levels 0 to 3 must match the reference built from the mode-0 counts.
TEST(PaletteOrder, AdjacencyOrderingMatchesDirectEvaluation) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 6; ++trial) {
        size_t n = 5 + rng() % 30;
        uint32_t w = 9 + rng() % 20, h = 7 + rng() % 20;
        std::vector<int> idx(w * h);
        for (auto& v : idx) v = static_cast<int>(rng() % n);
        // The image has at least 9 x 7 = 63 pixels, more than n, so every colour appears.
        for (size_t i = 0; i < n; ++i) idx[i] = static_cast<int>(i);
        Image img = from_indices(w, h, idx, random_palette(rng, n));
        std::vector<std::vector<int64_t>> m = mode0_counts(idx, w, h, n);
        for (bool insertion : {true, false}) {
            for (int level = 0; level <= 3; ++level) {
                std::vector<int> order = reference_order(m, insertion);
                if (!insertion) {
                    // The two-ends placement refines its ring of slots as stored: F at slot 0,
                    // S at slot 1, the front growing down from slot n - 1.
                    size_t front = static_cast<size_t>(std::find(order.begin(), order.end(), order_first(m)) - order.begin());
                    std::rotate(order.begin(), order.begin() + front, order.end());
                    reference_refine(m, order, level);
                    // Rotating back restores the order that starts with the front-most colour,
                    // which is the order of the output palette.
                    std::rotate(order.begin(), order.end() - front, order.end());
                } else {
                    reference_refine(m, order, level);
                }
                Bytes expected;
                for (int o : order) expected.insert(expected.end(), &img.palette[4 * o], &img.palette[4 * o + 4]);
                Bytes out(img.palette.size());
                zelkpng::order_palette_by_adjacency(img.rgba.data(), img.palette.data(), n, out.data(), w, h,
                                                    insertion ? 1 : 0, 0, level);
                EXPECT_EQ(out, expected) << "trial " << trial << " insertion " << insertion << " level " << level;
            }
        }
    }
}

}  // namespace
