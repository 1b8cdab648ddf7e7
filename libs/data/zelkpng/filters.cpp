// The five row filters of the PNG standard and the cleaning of fully transparent pixels: such a
// pixel's colour is invisible, so it may take whatever colour the filter predicts for it, which
// makes its filtered bytes zero and cheap to compress.
#include <cstdlib>

#include "zelkpng_encoder_internal.h"

namespace zelkpng {

// Picks whichever of left (a), above (b) and upper-left (c) is closest to a + b - c, with ties
// going to a, then b. Example: a=3, b=5, c=4 give p=4 and distances 1, 1 and 0, so c.
uint8_t paeth_predictor(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a);
    int pb = std::abs(p - b);
    int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// `above` is null for the first row and then counts as zeros. The first `lead` bytes have no left
// neighbour and take 0 for it. Callers pass only types 0 to 4; any other value writes nothing to
// out.
void apply_row_filter(uint8_t* out, const uint8_t* row, const uint8_t* above, size_t linebytes,
                      size_t bytewidth, unsigned type) {
    size_t lead = bytewidth < linebytes ? bytewidth : linebytes;
    switch (type & 0xFF) {
    case 0:
        for (size_t i = 0; i < linebytes; ++i) out[i] = row[i];
        break;
    case 1:
        for (size_t i = 0; i < lead; ++i) out[i] = row[i];
        for (size_t i = lead; i < linebytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bytewidth]);
        break;
    case 2:
        if (above) {
            for (size_t i = 0; i < linebytes; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
        } else {
            for (size_t i = 0; i < linebytes; ++i) out[i] = row[i];
        }
        break;
    case 3:
        if (above) {
            // The sum is taken in int, so 200 and 100 average to 150 without wrapping.
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
            for (size_t i = lead; i < linebytes; ++i)
                out[i] = static_cast<uint8_t>(row[i] - ((row[i - bytewidth] + above[i]) >> 1));
        } else {
            for (size_t i = 0; i < lead; ++i) out[i] = row[i];
            for (size_t i = lead; i < linebytes; ++i)
                out[i] = static_cast<uint8_t>(row[i] - (row[i - bytewidth] >> 1));
        }
        break;
    case 4:
        if (above) {
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
            for (size_t i = lead; i < linebytes; ++i)
                out[i] = static_cast<uint8_t>(
                    row[i] - paeth_predictor(row[i - bytewidth], above[i], above[i - bytewidth]));
        } else {
            // Without a row above, b and c are 0 and the predictor is always the left byte.
            for (size_t i = 0; i < lead; ++i) out[i] = row[i];
            for (size_t i = lead; i < linebytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bytewidth]);
        }
        break;
    default:
        break;
    }
}

namespace {

void clear_pixel(uint8_t* px) { px[0] = px[1] = px[2] = px[3] = 0; }

// A transparent pixel takes its left neighbour's colour, so Sub's colour residuals are zero. The
// leftmost one is zeroed, because Sub writes it raw. Going left to right, a run of transparent
// pixels carries one colour along, and alpha is never changed.
void predict_sub(uint8_t* row, size_t pixels) {
    for (size_t x = 0; x < pixels; ++x) {
        uint8_t* px = row + 4 * x;
        if (px[3] != 0) continue;
        if (x == 0) {
            clear_pixel(px);
        } else {
            for (int ch = 0; ch < 3; ++ch) px[ch] = px[ch - 4];
        }
    }
}

}  // namespace

// Only pixels whose alpha is 0 change, and their alpha stays 0. Each case repeats
// apply_row_filter's predictor for the same type, including its first-pixel and no-row-above
// paths, so these pixels' colour residuals become zero. Sub and Paeth run only with
// cleaning_for_sub_paeth.
void predict_transparent_pixels(uint8_t* row, const uint8_t* above, size_t linebytes, unsigned type,
                                bool cleaning_for_sub_paeth) {
    size_t pixels = linebytes / 4;
    switch (type) {
    case 1:
        if (cleaning_for_sub_paeth) predict_sub(row, pixels);
        break;
    case 2:
        for (size_t x = 0; x < pixels; ++x) {
            uint8_t* px = row + 4 * x;
            if (px[3] != 0) continue;
            if (above) {
                for (int ch = 0; ch < 3; ++ch) px[ch] = above[4 * x + ch];
            } else {
                // Up without a row above writes the raw byte, so a zero colour gives zero
                // residuals.
                clear_pixel(px);
            }
        }
        break;
    case 3:
        for (size_t x = 0; x < pixels; ++x) {
            uint8_t* px = row + 4 * x;
            if (px[3] != 0) continue;
            if (above) {
                for (int ch = 0; ch < 3; ++ch) {
                    unsigned left = x == 0 ? 0 : px[ch - 4];
                    // For x = 0 the left value is 0, matching the filter's first-pixel path: (0 +
                    // above) >> 1.
                    px[ch] = static_cast<uint8_t>((left + above[4 * x + ch]) >> 1);
                }
            } else if (x == 0) {
                clear_pixel(px);
            } else {
                for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<uint8_t>(px[ch - 4] >> 1);
            }
        }
        break;
    case 4:
        if (!cleaning_for_sub_paeth) break;
        if (!above) {
            predict_sub(row, pixels);
            break;
        }
        for (size_t x = 0; x < pixels; ++x) {
            uint8_t* px = row + 4 * x;
            if (px[3] != 0) continue;
            for (int ch = 0; ch < 3; ++ch) {
                // The first pixel has no left or upper-left, so Paeth predicts the byte above, as
                // the filter's lead path does.
                px[ch] = x == 0 ? above[ch]
                                : paeth_predictor(px[ch - 4], above[4 * x + ch], above[4 * x + ch - 4]);
            }
        }
        break;
    default:
        break;
    }
}

}  // namespace zelkpng
