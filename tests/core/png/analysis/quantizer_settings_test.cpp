// The palette size of the lossy palette mode and the background snap, as tables of cases.
#include <gtest/gtest.h>

#include <vector>

#include "png/analysis/quantizer_settings.h"

namespace {

// Starts from the defaults init_file_context gives, so the cases differ only in mode, resize,
// colour count and quality.
file_context quantizer_context(uint8_t mode, uint16_t resize, uint32_t colors, uint8_t quality) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.mode = mode;
    ctx.resize = resize;
    ctx.unique_colors = colors;
    ctx.quality = quality;
    return ctx;
}

// Read together, the rows expect that palette_size is only recomputed when mode is 3 and resize is
// non-zero. There, n is the colour count times 1.6, rounded (31 gives 49.6, so 50). Below 48, n is
// replaced by a ladder that climbs by 40 for every five quality points: 48 up to 74, 88 from 75,
// 128 from 80, 168 from 85, 208 from 90. Quality 95 or more always gives 256, and an n above 256
// is held at 256.
TEST(DeriveQuantizerSettings, PaletteSizeByColoursAndQuality) {
    struct Case {
        uint8_t mode;
        uint16_t resize;
        uint32_t colors;
        uint8_t quality;
        uint16_t palette_size;
    } cases[] = {
        {3, 0, 20, 80, 256},       // no resize: untouched
        {2, 500, 20, 80, 256},     // posterisation: untouched
        {1, 500, 20, 80, 256},     // lossless: untouched
        {3, 500, 20, 80, 128},     // n = 32
        {3, 500, 20, 74, 48},
        {3, 500, 20, 75, 88},
        {3, 500, 20, 79, 88},
        {3, 500, 20, 84, 128},
        {3, 500, 20, 85, 168},
        {3, 500, 20, 89, 168},
        {3, 500, 20, 90, 208},
        {3, 500, 20, 94, 208},
        {3, 500, 20, 95, 256},
        {3, 500, 0, 50, 48},       // n = 0
        {3, 500, 29, 90, 208},     // 46.4 -> 46
        {3, 500, 30, 90, 48},      // exactly 48: the count stands
        {3, 500, 100, 90, 160},    // n = 160
        {3, 500, 100, 94, 160},
        {3, 500, 100, 95, 256},
        {3, 500, 160, 60, 256},    // exactly 256 stays 256
        {3, 500, 161, 60, 256},    // 257.6 -> above 256
        {3, 500, 8193, 60, 256},   // counted past the colour limit
        {3, 500, 35, 90, 56},      // exactly 56
        {3, 500, 31, 90, 50},      // 49.6 -> 50 (rounded, not truncated)
        {3, 500, 155, 90, 248},    // 248
    };
    // Each case builds a fresh context, so no palette_size carries over from the row before.
    for (const Case& c : cases) {
        file_context ctx = quantizer_context(c.mode, c.resize, c.colors, c.quality);
        derive_quantizer_settings(ctx);
        // The message names all four inputs, so a failing row can be found in the table.
        EXPECT_EQ(ctx.palette_size, c.palette_size)
            << "mode " << int(c.mode) << " resize " << c.resize << " colours " << c.colors << " quality "
            << int(c.quality);
    }
}

// With resize 0, derive_quantizer_settings leaves palette_size alone, so a value set before the
// call (77) survives instead of being reset to 256.
TEST(DeriveQuantizerSettings, UnsetModeOrResizeKeepsEarlierValue) {
    file_context ctx = quantizer_context(3, 0, 20, 80);
    ctx.palette_size = 77;
    derive_quantizer_settings(ctx);
    EXPECT_EQ(ctx.palette_size, 77);
}

// 48 colours (192 palette bytes) or fewer from more than 2048 colours: refused.
TEST(QuantizerGaveUp, CollapsedColourfulImagesOnly) {
    // Refusal needs both conditions. 192 bytes is 48 entries of four bytes and is refused, while
    // 196 bytes (49 entries) is not. A count of exactly 2048 colours is not above the limit.
    struct Case {
        uint32_t palette_bytes;
        uint32_t colors;
        bool refused;
    } cases[] = {
        {192, 3000, true}, {196, 3000, false}, {4, 2049, true}, {192, 2048, false},
        {160, 1500, false}, {1024, 8193, false},
    };
    for (const Case& c : cases) {
        file_context ctx = quantizer_context(3, 0, c.colors, 90);
        EXPECT_EQ(quantizer_gave_up(c.palette_bytes, ctx), c.refused) << c.palette_bytes << " bytes, " << c.colors;
    }
}

// A pixel snaps only when near_first_pct is above 50 and the sum of its absolute R, G and B
// distances from the background is at most 9. For example, 90,95,114 gives 0 + 5 + 4 = 9 and
// snaps, while 85,96,109 gives 10 and does not.
TEST(SnapToBackground, OnlyWhenTheBackgroundDominates) {
    struct Case {
        uint64_t near_first_pct;
        uint8_t pixel[4];
        bool snaps;
    } cases[] = {
        {50, {91, 100, 110, 255}, false},  // 50 % does not dominate
        {51, {91, 100, 110, 255}, true},   // 1 away
        {51, {95, 104, 110, 255}, true},   // 4 + 4: within 9
        {51, {90, 95, 114, 255}, true},    // 5 below, 4 above: 9
        {51, {100, 100, 110, 255}, false},  // 10 away
        {51, {85, 96, 109, 255}, false},    // 5 + 4 + 1
        {51, {110, 100, 90, 255}, false},   // the same R + G + B, another colour
        {51, {100, 100, 100, 255}, false},  // the same sum again
        {51, {90, 100, 119, 0}, true},      // transparent pixels too, alpha kept
        {90, {92, 102, 112, 7}, true},
    };
    for (const Case& c : cases) {
        file_context ctx = quantizer_context(3, 0, 0, 90);
        ctx.near_first_pct = c.near_first_pct;
        ctx.background[0] = 90;
        ctx.background[1] = 100;
        ctx.background[2] = 110;
        // Width, height and pixel_count describe exactly the two pixels of the eight-byte buffer.
        ctx.width = 2;
        ctx.height = 1;
        ctx.pixel_count = 2;
        std::vector<uint8_t> pixels = {c.pixel[0], c.pixel[1], c.pixel[2], c.pixel[3], 1, 2, 3, 255};
        snap_to_background(pixels.data(), ctx);
        // A snap replaces only R, G and B and keeps the pixel's own alpha, even when that alpha is
        // 0.
        std::vector<uint8_t> expected = c.snaps ? std::vector<uint8_t>{90, 100, 110, c.pixel[3]}
                                                : std::vector<uint8_t>(c.pixel, c.pixel + 4);
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4), expected)
            << "pct " << c.near_first_pct << " pixel " << int(c.pixel[0]) << "," << int(c.pixel[1]) << ","
            << int(c.pixel[2]);
        // The second pixel (1,2,3) is far from the background, so it must come out untouched in
        // every case.
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + 4, pixels.end()), std::vector<uint8_t>({1, 2, 3, 255}));
    }
}

}  // namespace
