// Small generated images on which the still-PNG searches must take a known decision: each is
// built from a few parameters so that its trial encodes land just on one side of a size-ratio
// threshold, or so that its statistics fall on one side of a veto. The tests check that the
// images still land where they are meant to before they check the decision.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "search_test_support.h"

namespace search_test {

// The pseudo-random numbers the images are made of.
struct lcg {
    uint32_t state;
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
};

// The row (0 to 7) of a pool of random rows that image row y repeats, in an order with no period.
inline uint32_t pool_row(uint32_t y) { return (y * 2654435761u >> 7) % 8; }

// A 64 x 64 RGBA image of many colours and alpha values: rows repeated from a pool of eight
// random rows, whose exact repeats compress well unfiltered and are broken by the row filters,
// and `gradient` pixels of a smooth gradient, which filter well. The gradient's pixel count moves
// the filtered against the unfiltered trial size by about a quarter of a percent per pixel.
// `flat_rows` rows of one opaque colour go on top (the first pixel then belongs to them) or at the
// bottom; the gradient follows them.
inline Bytes rgba_pool_image(uint32_t gradient, uint32_t flat_rows = 0, bool flat_on_top = true) {
    lcg random{9};
    uint8_t pool[8][64][4];
    for (auto& row : pool)
        for (auto& p : row) {
            const uint8_t v = uint8_t(random.next());
            p[0] = v;
            p[1] = uint8_t(random.next());
            p[2] = v;
            p[3] = uint8_t(random.next() | 128);
        }
    return rgba_png(64, 64, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const bool flat = flat_on_top ? y < flat_rows : y >= 64 - flat_rows;
        if (flat) {
            p[0] = 90, p[1] = 120, p[2] = 150, p[3] = 255;
            return;
        }
        const uint32_t i = (flat_on_top ? y - flat_rows : y) * 64 + x;
        if (i < gradient) {
            p[0] = uint8_t(x * 3 + y), p[1] = uint8_t(y * 5 + x), p[2] = uint8_t(x + 2 * y), p[3] = uint8_t(250 - (x & 3));
            return;
        }
        for (int c = 0; c < 4; ++c) p[c] = pool[pool_row(y)][x][c];
    });
}

// A 14 x 13 RGBA image of exactly `colors` (96 or 97) translucent colours: its first pixels show
// each colour once, in order, the first 20 colours of a smooth ramp (which filters well) and the
// rest random; the other pixels repeat rows of random colours from a pool. With 182 pixels, fewer
// than twice its colours, the encoder writes no palette, so its trials are compared as RGBA. The
// 97th colour is the only difference between the pair.
inline Bytes translucent_ramp_pool_image(uint32_t colors) {
    const uint32_t width = 14, height = 13, smooth = 20;
    lcg random{7};
    std::vector<std::array<uint8_t, 4>> palette(97);
    for (uint32_t k = 0; k < 97; ++k) {
        if (k < smooth) {
            palette[k] = {uint8_t(k * 2), uint8_t(250 - k), uint8_t(k + 30), uint8_t(230 - k)};
        } else {
            for (int c = 0; c < 3; ++c) palette[k][c] = uint8_t(random.next());
            palette[k][3] = uint8_t(128 + random.next() % 100);
        }
    }
    uint32_t pool[8][width];
    for (auto& row : pool)
        for (auto& k : row) k = random.next() % 96;
    return rgba_png(width, height, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const uint32_t i = y * width + x;
        const auto& c = palette[i < colors ? i : pool[pool_row(y)][x]];
        for (int j = 0; j < 4; ++j) p[j] = c[j];
    });
}

// A 64 x 64 opaque image for palette output: rows from a pool of random rows of `pool_colors`
// random colours, and `rings` pixels of concentric rings over `ring_colors` shades, whose indices
// filter well. `flat_rows` rows of one colour go on top.
inline Bytes palette_pool_image(uint32_t pool_colors, uint32_t ring_colors, uint32_t rings, uint32_t flat_rows = 0) {
    lcg random{5};
    std::vector<std::array<uint8_t, 3>> palette(pool_colors);
    for (auto& c : palette)
        for (auto& v : c) v = uint8_t(random.next());
    uint8_t pool[8][64];
    for (auto& row : pool)
        for (auto& k : row) k = uint8_t(random.next() % pool_colors);
    return rgba_png(64, 64, [&](uint32_t x, uint32_t y, uint8_t* p) {
        p[3] = 255;
        if (y < flat_rows) {
            p[0] = 250, p[1] = 240, p[2] = 230;
            return;
        }
        if ((y - flat_rows) * 64 + x < rings) {
            uint32_t k = uint32_t(std::sqrt(double(x * x + y * y * 3)) * (ring_colors - 1) / 127.0);
            if (k >= ring_colors) k = ring_colors - 1;
            p[0] = uint8_t(k * 255 / ring_colors), p[1] = uint8_t(k * 255 / ring_colors + 7);
            p[2] = uint8_t(k * 200 / ring_colors + 14);
            return;
        }
        for (int c = 0; c < 3; ++c) p[c] = palette[pool[pool_row(y)][x]][c];
    });
}

// A 64 x 64 opaque image for palette output whose palette-order trials come out between the
// unfiltered and the filtered trial: rows from a pool of 256-pixel random rows over 100 random
// colours, after `rings` pixels of concentric rings in 100 shades.
inline Bytes palette_rings_image(uint32_t rings) {
    lcg random{5};
    std::vector<std::array<uint8_t, 3>> palette(100);
    for (auto& c : palette)
        for (auto& v : c) v = uint8_t(random.next());
    std::vector<std::array<uint8_t, 256>> pool(8);
    for (auto& row : pool)
        for (auto& k : row) k = uint8_t(random.next() % 100);
    return rgba_png(64, 64, [&](uint32_t x, uint32_t y, uint8_t* p) {
        p[3] = 255;
        if (y * 64 + x < rings) {
            const uint32_t k = uint32_t(std::sqrt(double(x * x + y * y * 3)) * 99 / 111.0);
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(k * 255 / 100 + c * 7);
            return;
        }
        for (int c = 0; c < 3; ++c) p[c] = palette[pool[pool_row(y)][x]][c];
    });
}

// A 130 x 130 grey image whose fully transparent pixels are its only non-opaque ones: 96 flat
// rows of the first pixel's grey, then `ramp` pixels of a ramp over the image's grey levels and
// rows from a pool of random rows (pixels in pairs) over 150 random levels. Its colour type is
// grey, so its trials run with the level-0 engine, and the encoder still writes a palette.
inline Bytes grey_keyed_image(uint32_t ramp) {
    const uint32_t side = 130, levels = 150, flat_rows = 96;
    lcg random{3};
    std::vector<uint8_t> level(levels);
    for (auto& v : level) v = uint8_t(random.next());
    std::vector<std::array<uint8_t, 256>> pool(8);
    for (auto& row : pool)
        for (auto& k : row) k = uint8_t(random.next() % levels);
    std::vector<uint8_t> sorted = level;
    std::sort(sorted.begin(), sorted.end());
    return rgba_png(side, side, [&](uint32_t x, uint32_t y, uint8_t* p) {
        p[3] = 255;
        uint8_t v;
        if (y < flat_rows) {
            v = 200;
            if (x % 16 == 5 && y % 3 == 1) p[3] = 0;
        } else if ((y - flat_rows) * side + x < ramp) {
            v = sorted[(x + y) * (levels - 1) / (2 * side)];
        } else {
            v = level[pool[pool_row(y)][(x / 2) % 256]];
            if ((x * 7 + y) % 23 == 0) p[3] = 0;
        }
        p[0] = p[1] = p[2] = v;
    });
}

// An opaque grey image of `side` x `side` in blocks of block_w x block_h pixels, each block one of
// the 256 grey levels in a shuffled order.
inline Bytes grey_blocks_image(uint32_t side, uint32_t block_w, uint32_t block_h) {
    lcg random{3};
    uint8_t order[256];
    for (int i = 0; i < 256; ++i) order[i] = uint8_t(i);
    for (int i = 255; i > 0; --i) std::swap(order[i], order[random.next() % (i + 1)]);
    return rgba_png(side, side, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const uint32_t block = (y / block_h) * (side / block_w) + x / block_w;
        p[0] = p[1] = p[2] = order[block % 256];
        p[3] = 255;
    });
}

// A small square image of `colors` random colours, each with its own alpha (100 + index).
inline Bytes translucent_colors_image(uint32_t colors, uint32_t side) {
    lcg random{colors * 7 + side};
    std::vector<std::array<uint8_t, 4>> palette(colors);
    for (uint32_t i = 0; i < colors; ++i) {
        for (int c = 0; c < 3; ++c) palette[i][c] = uint8_t(random.next());
        palette[i][3] = uint8_t(100 + i);
    }
    return rgba_png(side, side, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const auto& c = palette[(x * 5 + y * 3 + x * y) % colors];
        for (int i = 0; i < 4; ++i) p[i] = c[i];
    });
}

// A `side` x `side` opaque image of `colors` random colours (5 to 16): the first pixels show each
// colour once, the next `noise` - `colors` pixels take random colours, the rest diagonal stripes.
// The more noise, the better the packed depth compresses against 8 bits per sample.
inline Bytes few_colours_image(uint32_t side, uint32_t colors, uint32_t noise) {
    lcg random{1};
    std::vector<std::array<uint8_t, 3>> palette(colors);
    for (auto& c : palette)
        for (auto& v : c) v = uint8_t(random.next());
    return rgba_png(side, side, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const uint32_t i = y * side + x;
        const uint32_t k = i < colors ? i : i < noise ? random.next() % colors : (x / 3 + y / 5) % colors;
        p[0] = palette[k][0], p[1] = palette[k][1], p[2] = palette[k][2], p[3] = 255;
    });
}

// The RGBA image of the parallel trials: 136 x 121 (16,456 pixels, just above the parallel
// minimum), over 4,000 colours in vertical bands, translucent in its first 20 columns.
inline Bytes parallel_bands_image() {
    return rgba_png(136, 121, [](uint32_t x, uint32_t y, uint8_t* p) {
        p[0] = uint8_t((x / 8) * 7 + y), p[1] = uint8_t(y * 2), p[2] = uint8_t((x / 8) * 3);
        p[3] = uint8_t(x < 20 ? 128 + (x * y) % 100 : 255);
    });
}

// A 64 x 64 opaque image of diagonal colour bands (158 colours) that filter well as RGB.
inline Bytes colour_bands_image() {
    return rgba_png(64, 64, [](uint32_t x, uint32_t y, uint8_t* p) {
        const uint32_t k = ((x * 7 + y * 3) / 4) % 200;
        p[0] = uint8_t(k), p[1] = uint8_t(255 - k), p[2] = uint8_t(k / 2 + 20), p[3] = 255;
    });
}

}  // namespace search_test
