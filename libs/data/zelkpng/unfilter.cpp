// Reversal of the PNG row filters (PNG standard, 9.2 and 9.4): None, Sub, Up, Average and Paeth,
// row by row, in place or into a separate buffer.
#include <cstdlib>
#include <cstring>

#include "zelkpng_internal.h"

namespace zelkpng {
namespace {

inline uint8_t paeth(int a, int b, int c) {
    int pa = std::abs(b - c);
    int pb = std::abs(a - c);
    int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

// One row. `prior` is the reconstructed previous row, or null for the first row (all zeros).
// `out` may equal `in` or lie before it (the in-place case moves rows left).
uint32_t unfilter_row(uint8_t* out, const uint8_t* in, const uint8_t* prior, uint8_t type, size_t bytes,
                      size_t bpp) {
    switch (type) {
        case 0:
            if (out != in) std::memmove(out, in, bytes);
            return kOk;
        case 1:
            for (size_t i = 0; i < bpp && i < bytes; ++i) out[i] = in[i];
            for (size_t i = bpp; i < bytes; ++i) out[i] = uint8_t(in[i] + out[i - bpp]);
            return kOk;
        case 2:
            if (prior) {
                for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(in[i] + prior[i]);
            } else if (out != in) {
                std::memmove(out, in, bytes);
            }
            return kOk;
        case 3:
            if (prior) {
                for (size_t i = 0; i < bpp && i < bytes; ++i) out[i] = uint8_t(in[i] + (prior[i] >> 1));
                for (size_t i = bpp; i < bytes; ++i) out[i] = uint8_t(in[i] + ((out[i - bpp] + prior[i]) >> 1));
            } else {
                for (size_t i = 0; i < bpp && i < bytes; ++i) out[i] = in[i];
                for (size_t i = bpp; i < bytes; ++i) out[i] = uint8_t(in[i] + (out[i - bpp] >> 1));
            }
            return kOk;
        case 4:
            if (prior) {
                for (size_t i = 0; i < bpp && i < bytes; ++i) out[i] = uint8_t(in[i] + prior[i]);
                for (size_t i = bpp; i < bytes; ++i)
                    out[i] = uint8_t(in[i] + paeth(out[i - bpp], prior[i], prior[i - bpp]));
            } else {
                // With a zero previous row the predictor is always the left byte.
                for (size_t i = 0; i < bpp && i < bytes; ++i) out[i] = in[i];
                for (size_t i = bpp; i < bytes; ++i) out[i] = uint8_t(in[i] + out[i - bpp]);
            }
            return kOk;
        default:
            return kBadFilterType;
    }
}

}  // namespace

uint32_t undo_filters(uint8_t* out, const uint8_t* scanlines, uint32_t width, uint32_t height,
                      uint32_t bits_per_pixel) {
    const size_t bpp = (bits_per_pixel + 7) / 8;
    const size_t line_bytes = size_t((uint64_t(width) * bits_per_pixel + 7) / 8);
    const uint8_t* prior = nullptr;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = scanlines + size_t(y) * (line_bytes + 1);
        uint8_t* row = out + size_t(y) * line_bytes;
        uint32_t code = unfilter_row(row, in + 1, prior, in[0], line_bytes, bpp);
        if (code != kOk) return code;
        prior = row;
    }
    return kOk;
}

}  // namespace zelkpng
