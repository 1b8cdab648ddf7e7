// The five row filters and the cleaning of fully transparent pixels.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "zelkpng_encoder_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Undoes a filter as a PNG decoder does (PNG standard, 9.2).
Bytes unfilter(const Bytes& filtered, const uint8_t* above, size_t bytewidth, unsigned type) {
    // Bytes are rebuilt left to right, so a (the byte one pixel to the left) is already
    // unfiltered; with no row above, b and c are 0.
    Bytes row(filtered.size());
    for (size_t i = 0; i < row.size(); ++i) {
        int a = i >= bytewidth ? row[i - bytewidth] : 0;
        int b = above ? above[i] : 0;
        int c = above && i >= bytewidth ? above[i - bytewidth] : 0;
        int pred = 0;
        switch (type) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        // Integer division floors the mean, as Average requires.
        case 3: pred = (a + b) / 2; break;
        case 4: pred = zelkpng::paeth_predictor(a, b, c); break;
        default: break;
        }
        // The int sum wraps to a byte on the cast, undoing the filter's modulo-256 subtraction.
        row[i] = static_cast<uint8_t>(filtered[i] + pred);
    }
    return row;
}

TEST(RowFilter, EveryTypeInvertsWithAndWithoutRowAbove) {
    std::mt19937 rng(7);
    for (size_t bytewidth : {1u, 2u, 3u, 4u, 8u}) {
        for (unsigned type = 0; type <= 4; ++type) {
            // 23 bytes is not a multiple of 2, 4 or 8, so for those widths the last pixel is
            // partial.
            Bytes row(23), above(23), out(23);
            for (auto& v : row) v = static_cast<uint8_t>(rng());
            for (auto& v : above) v = static_cast<uint8_t>(rng());
            // nullptr stands for the first row of an image.
            for (const uint8_t* up : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(above.data())}) {
                zelkpng::apply_row_filter(out.data(), row.data(), up, row.size(), bytewidth, type);
                EXPECT_EQ(unfilter(out, up, bytewidth, type), row) << "type " << type << " bytewidth " << bytewidth;
            }
        }
    }
}

TEST(RowFilter, TypeAboveFourWritesNothingAndOnlyLowByteCounts) {
    Bytes row = {10, 20, 30}, out = {7, 7, 7};
    // Type 5 is outside 0..4, so out keeps its 7s.
    zelkpng::apply_row_filter(out.data(), row.data(), nullptr, 3, 1, 5);
    EXPECT_EQ(out, (Bytes{7, 7, 7}));
    // Sub on 10, 20, 30 gives 10, 20 - 10 and 30 - 20, that is 10, 10, 10.
    zelkpng::apply_row_filter(out.data(), row.data(), nullptr, 3, 1, 0x101);  // low byte 1: Sub
    EXPECT_EQ(out, (Bytes{10, 10, 10}));
}

TEST(RowFilter, PaethPredictorTieOrder) {
    // With a = b = c every distance is 0 and a wins the tie.
    EXPECT_EQ(zelkpng::paeth_predictor(5, 5, 5), 5);
    EXPECT_EQ(zelkpng::paeth_predictor(10, 20, 10), 20);  // p = 20: pb = 0
    EXPECT_EQ(zelkpng::paeth_predictor(10, 20, 20), 10);  // p = 10: pa = 0
    EXPECT_EQ(zelkpng::paeth_predictor(10, 20, 15), 15);  // p = 15: pc = 0
}

// After cleaning for a type, that type filters every fully transparent pixel's colour to zero.
TEST(TransparentPixels, CleanedPixelsFilterToZero) {
    std::mt19937 rng(11);
    const size_t pixels = 9, linebytes = 4 * pixels;
    for (unsigned type = 1; type <= 4; ++type) {
        for (bool with_above : {false, true}) {
            Bytes row(linebytes), above(linebytes), out(linebytes);
            for (auto& v : row) v = static_cast<uint8_t>(rng());
            for (auto& v : above) v = static_cast<uint8_t>(rng());
            // The transparent pixels include the first one, a run of three and the last.
            for (size_t x : {0u, 1u, 2u, 5u, 8u}) row[4 * x + 3] = 0;
            const uint8_t* up = with_above ? above.data() : nullptr;
            Bytes original = row;
            // Cleaning writes into row itself, so the checks below compare against the copy taken
            // before it.
            zelkpng::predict_transparent_pixels(row.data(), up, linebytes, type, true);
            zelkpng::apply_row_filter(out.data(), row.data(), up, linebytes, 4, type);
            for (size_t x = 0; x < pixels; ++x) {
                // Pixels with alpha above 0 must keep all four bytes.
                if (original[4 * x + 3] != 0) {
                    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(row[4 * x + ch], original[4 * x + ch]);
                } else {
                    // A transparent pixel's three colour bytes must filter to 0.
                    for (int ch = 0; ch < 3; ++ch)
                        EXPECT_EQ(out[4 * x + ch], 0) << "type " << type << " above " << with_above << " x " << x;
                    EXPECT_EQ(row[4 * x + 3], 0);
                }
            }
        }
    }
}

// With the last argument false, None, Sub and Paeth leave the row as it is, while Up with no row
// above predicts 0 and so zeroes the transparent pixel's colour bytes.
TEST(TransparentPixels, SubAndPaethNeedTheirSwitchAndNoneIsTheCallers) {
    Bytes above(8, 50);
    for (unsigned type : {0u, 1u, 4u}) {
        Bytes row = {1, 2, 3, 255, 9, 8, 7, 0};
        zelkpng::predict_transparent_pixels(row.data(), above.data(), row.size(), type, false);
        EXPECT_EQ(row, (Bytes{1, 2, 3, 255, 9, 8, 7, 0})) << "type " << type;
    }
    Bytes row = {1, 2, 3, 255, 9, 8, 7, 0};
    zelkpng::predict_transparent_pixels(row.data(), nullptr, row.size(), 2, false);
    EXPECT_EQ(row, (Bytes{1, 2, 3, 255, 0, 0, 0, 0}));
}

}  // namespace
