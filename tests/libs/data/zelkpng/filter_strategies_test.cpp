// The filter strategies through filter_rows and image_to_rows: the choice rules with their ties,
// the strategy ids that depend on the deflate tuning, the caller's row list, when transparent
// pixels are cleaned, and the row layout (padding, Adam7).
#include <gtest/gtest.h>

#include <random>

#include "zelkpng.h"
#include "zelkpng_encoder_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

zelkpng::PngColorMode mode_of(uint32_t color_type, uint32_t depth, bool key = false) {
    zelkpng::PngColorMode m;
    m.color_type = color_type;
    m.bit_depth = depth;
    m.key_defined = key;
    return m;
}

struct Filtered {
    uint32_t error;
    Bytes data;
};

Filtered run(const Bytes& rows, uint32_t w, uint32_t h, const zelkpng::PngColorMode& mode, uint32_t strategy,
             zelkpng::DeflateTuning tuning = {}, bool clean = true) {
    zelkpng::PngEncoderSettings settings;
    settings.filter_strategy = strategy;
    settings.clean_transparent = clean;
    size_t linebytes = (size_t(w) * zelkpng::bits_per_pixel(mode) + 7) / 8;
    Filtered f{0, Bytes(h * (linebytes + 1), 0xEE)};
    f.error = zelkpng::filter_rows(f.data.data(), rows.data(), w, h, mode, settings, false, tuning);
    return f;
}

Bytes filter_bytes(const Bytes& data, size_t h) {
    Bytes types;
    for (size_t y = 0; y < h; ++y) types.push_back(data[y * (data.size() / h)]);
    return types;
}

// Reverses the filters (PNG standard, 9.2).
Bytes unfilter(const Bytes& data, uint32_t h, size_t bytewidth) {
    size_t line = data.size() / h - 1;
    Bytes out(h * line);
    for (uint32_t y = 0; y < h; ++y) {
        for (size_t i = 0; i < line; ++i) {
            int a = i >= bytewidth ? out[y * line + i - bytewidth] : 0;
            int b = y ? out[(y - 1) * line + i] : 0;
            int c = y && i >= bytewidth ? out[(y - 1) * line + i - bytewidth] : 0;
            int pred[5] = {0, a, b, (a + b) / 2, zelkpng::paeth_predictor(a, b, c)};
            out[y * line + i] = static_cast<uint8_t>(data[y * (line + 1) + 1 + i] + pred[data[y * (line + 1)]]);
        }
    }
    return out;
}

Bytes noisy(size_t n, unsigned seed, bool some_transparent = false) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 3) * 5 + rng() % 9);
    if (some_transparent)
        for (size_t i = 3; i < n; i += 12) b[i] = 0;
    return b;
}

TEST(FilterStrategies, UpOnTheFirstRowCopiesIt) {
    Bytes row = {9, 8, 7, 6, 5, 4};
    Filtered f = run(row, 2, 1, mode_of(2, 8), 2);
    EXPECT_EQ(f.data, (Bytes{2, 9, 8, 7, 6, 5, 4}));
}

TEST(FilterStrategies, MinimumSumCountsHighBytesAsNegative) {
    // All 255: None sums 255 per byte, Sub/Up/Paeth leave 255 (counting 0), Average 128 (127).
    Filtered f = run(Bytes(9, 255), 3, 1, mode_of(2, 8), 7);
    EXPECT_EQ(f.data[0], 1);
}

TEST(FilterStrategies, TiesKeepTheLowerType) {
    // A first row of zeros filters to zeros under every type: equal sums, equal trial sizes (the
    // row trials leave the filter byte out); the entropy score of None counts its own type byte
    // among the zeros (5 x 2 + 2 x (5 - 4) = 12 against 8 for the others).
    for (uint32_t strategy : {5u, 7u, 8u, 9u, 13u, 14u}) {
        Filtered f = run(Bytes(12, 0), 4, 1, mode_of(2, 8), strategy);
        ASSERT_EQ(f.error, 0u);
        EXPECT_EQ(f.data[0], 0) << "strategy " << strategy;
    }
}

TEST(FilterStrategies, RunningStreamTiesKeepTheHigherType) {
    // A first grey row of ones: None, Up and Average all give the row itself, so their probes
    // differ only in the filter byte, one literal of a tree as large for each. Sub and Paeth give
    // 1, 0, 0, ... (one literal more). The running-stream trials try 4 down to 0 and keep the
    // first of equal measures: Average; the row trials keep the lowest: None.
    const Bytes ones(64, 1);
    for (uint32_t strategy : {10u, 11u, 12u}) EXPECT_EQ(run(ones, 64, 1, mode_of(0, 8), strategy).data[0], 3) << strategy;
    for (uint32_t strategy : {5u, 9u, 13u}) EXPECT_EQ(run(ones, 64, 1, mode_of(0, 8), strategy).data[0], 0) << strategy;
}

TEST(FilterStrategies, StrategiesAboveFourteenFollowTheTuningMode) {
    Bytes rows = noisy(24 * 3 * 16, 3);
    zelkpng::DeflateTuning none, row_mode{24, 16, 4, 1}, stream_mode{24, 16, 4, 2};
    EXPECT_EQ(run(rows, 24, 16, mode_of(2, 8), 15, none).error, 88u);
    EXPECT_EQ(run(rows, 24, 16, mode_of(2, 8), 15, row_mode).data, run(rows, 24, 16, mode_of(2, 8), 9, row_mode).data);
    EXPECT_EQ(run(rows, 24, 16, mode_of(2, 8), 15, stream_mode).data, run(rows, 24, 16, mode_of(2, 8), 11, stream_mode).data);
    // Tuning mode 1 sends the heuristics and the running-stream trials to the row trials.
    for (uint32_t s : {7u, 8u, 10u, 11u, 12u, 200u})
        EXPECT_EQ(run(rows, 24, 16, mode_of(2, 8), s, row_mode).data, run(rows, 24, 16, mode_of(2, 8), 9, row_mode).data) << s;
}

TEST(FilterStrategies, CallerRowListIsCheckedAndRestartsPerPass) {
    Bytes rows = noisy(5 * 3 * 4, 4);
    zelkpng::PngEncoderSettings settings;
    settings.filter_strategy = 6;
    Bytes out(4 * 16);
    Bytes list = {3, 1, 4, 2};
    struct Case { const uint8_t* list; size_t count; uint32_t error; } cases[] = {
        {nullptr, 0, 88}, {list.data(), 3, 88}, {list.data(), 4, 0}};
    for (const Case& c : cases) {
        settings.row_filters = c.list;
        settings.row_filter_count = c.count;
        EXPECT_EQ(zelkpng::filter_rows(out.data(), rows.data(), 5, 4, mode_of(2, 8), settings, false, {}), c.error);
    }
    EXPECT_EQ(filter_bytes(out, 4), list);
    EXPECT_EQ(unfilter(out, 4, 3), rows);
    Bytes bad = {0, 5, 0, 0};
    settings.row_filters = bad.data();
    EXPECT_EQ(zelkpng::filter_rows(out.data(), rows.data(), 5, 4, mode_of(2, 8), settings, false, {}), 88u);

    // Interlaced: the first row of every pass takes the first list entry.
    zelkpng::PngInfo info;
    info.color_mode = mode_of(0, 8);
    info.interlace_method = 1;
    Bytes image = noisy(9 * 9, 5), many = {1, 2, 3, 4, 1};
    settings.row_filters = many.data();
    settings.row_filter_count = many.size();
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(zelkpng::image_to_rows(&data, &size, image.data(), 9, 9, info, settings, false, {}), 0u);
    zelkpng::Adam7Layout layout;
    zelkpng::adam7_pass_layout(layout, 9, 9, 8);
    ASSERT_EQ(size, layout.filter_start[7]);
    for (int pass = 0; pass < 7; ++pass)
        if (layout.pass_height[pass]) {
            EXPECT_EQ(data[layout.filter_start[pass]], 1) << "pass " << pass;
        }
    std::free(data);
    info.interlace_method = 0;
    settings.row_filter_count = 4;  // nine rows need nine entries
    EXPECT_EQ(zelkpng::image_to_rows(&data, &size, image.data(), 9, 9, info, settings, false, {}), 88u);
    EXPECT_EQ(data, nullptr);
}

TEST(FilterStrategies, CleaningOnlyForRgba8WithoutKey) {
    struct Case { zelkpng::PngColorMode mode; size_t bytewidth; bool cleans; } cases[] = {
        {mode_of(6, 8), 4, true}, {mode_of(4, 8), 2, false}, {mode_of(6, 16), 8, false}, {mode_of(6, 8, true), 4, false}};
    for (const Case& c : cases) {
        const uint32_t w = 12, h = 6;
        Bytes rows = noisy(w * h * c.bytewidth, 6, true);
        for (uint32_t strategy : {0u, 6u, 7u, 8u, 9u, 11u}) {
            zelkpng::PngEncoderSettings settings;
            settings.filter_strategy = strategy;
            Bytes list(h, 3);
            settings.row_filters = list.data();
            settings.row_filter_count = h;
            Bytes out(h * (w * c.bytewidth + 1));
            ASSERT_EQ(zelkpng::filter_rows(out.data(), rows.data(), w, h, c.mode, settings, true, {}), 0u);
            Bytes back = unfilter(out, h, c.bytewidth);
            bool cleaned = c.cleans && strategy != 0 && strategy != 6;
            if (!cleaned) {
                EXPECT_EQ(back, rows) << "strategy " << strategy;
                continue;
            }
            EXPECT_NE(back, rows) << "strategy " << strategy;
            for (size_t i = 0; i < rows.size(); i += 4) {
                if (rows[i + 3] != 0) {
                    EXPECT_EQ(Bytes(back.begin() + i, back.begin() + i + 4), Bytes(rows.begin() + i, rows.begin() + i + 4));
                }
                EXPECT_EQ(back[i + 3], rows[i + 3]);
            }
        }
    }
}

TEST(FilterStrategies, RowLayout) {
    zelkpng::PngEncoderSettings settings;
    settings.filter_strategy = 0;
    zelkpng::PngInfo info;
    uint8_t* data = nullptr;
    size_t size = 0;
    // Adam7 of one pixel: only the first pass has a row.
    info.color_mode = mode_of(0, 8);
    info.interlace_method = 1;
    Bytes one = {77};
    ASSERT_EQ(zelkpng::image_to_rows(&data, &size, one.data(), 1, 1, info, settings, false, {}), 0u);
    EXPECT_EQ(Bytes(data, data + size), (Bytes{0, 77}));
    std::free(data);
    // Palette of 1 bit, width 3: pixels 101 and 110 are packed across the row end, each row is
    // padded to a byte.
    info.color_mode = mode_of(3, 1);
    info.interlace_method = 0;
    Bytes packed = {0xB8};
    ASSERT_EQ(zelkpng::image_to_rows(&data, &size, packed.data(), 3, 2, info, settings, false, {}), 0u);
    EXPECT_EQ(Bytes(data, data + size), (Bytes{0, 0xA0, 0, 0xC0}));
    std::free(data);
    info.color_mode = mode_of(5, 8);
    EXPECT_EQ(zelkpng::image_to_rows(&data, &size, packed.data(), 3, 2, info, settings, false, {}), 31u);
}

TEST(Tuning, ChecksumAndTable) {
    Bytes image = {1, 2, 3, 4, 5, 6, 7, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(zelkpng::tuning_checksum(image.data(), 2, 4), 10u);  // first row only; the second pixel is transparent
    for (uint32_t h : {1u, 2u, 3u}) EXPECT_EQ(zelkpng::tuning_checksum(image.data(), 2, h), 0u);
    struct Case { uint32_t key; zelkpng::DeflateTuning t; } cases[] = {
        {2035778, {64, 64, 8, 1}}, {3389974, {704, 96, 8, 1}}, {9609771, {576, 48, 20, 1}}, {223595387, {1, 1, 1, 1}},
        {441064714, {20, 7, 1, 2}}, {0, {0, 0, 0, 0}}, {2035779, {0, 0, 0, 0}}, {441064715, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        zelkpng::DeflateTuning t = zelkpng::lookup_tuning(c.key);
        EXPECT_EQ(t.chain, c.t.chain) << c.key;
        EXPECT_EQ(t.lazy, c.t.lazy) << c.key;
        EXPECT_EQ(t.good, c.t.good) << c.key;
        EXPECT_EQ(t.mode, c.t.mode) << c.key;
    }
}

}  // namespace
