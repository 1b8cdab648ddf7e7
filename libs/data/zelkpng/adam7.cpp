// From scanline data to a raw image: the Adam7 pass layout (PNG standard, 8.2), row padding
// removed or added bit by bit, and the decoder's post-processing that unfilters, de-interlaces
// and unpads the inflated IDAT data.
#include <cstring>

#include "zelkpng_internal.h"

namespace zelkpng {
namespace {

inline uint32_t read_bit(const uint8_t* p, uint64_t bit) { return (p[bit >> 3] >> (7 - (bit & 7))) & 1u; }

inline void write_bit(uint8_t* p, uint64_t bit, uint32_t value) {
    uint8_t mask = uint8_t(1u << (7 - (bit & 7)));
    if (value)
        p[bit >> 3] |= mask;
    else
        p[bit >> 3] &= uint8_t(~mask);
}

inline uint64_t row_bytes(uint64_t width, uint32_t bits_per_pixel) { return (width * bits_per_pixel + 7) / 8; }

}  // namespace

void adam7_pass_layout(Adam7Layout& layout, uint32_t width, uint32_t height, uint32_t bits_per_pixel) {
    for (int i = 0; i < 7; ++i) {
        uint32_t w = uint32_t((uint64_t(width) + kAdam7ColumnStep[i] - kAdam7StartColumn[i] - 1) / kAdam7ColumnStep[i]);
        uint32_t h = uint32_t((uint64_t(height) + kAdam7RowStep[i] - kAdam7StartRow[i] - 1) / kAdam7RowStep[i]);
        if (w == 0) h = 0;
        if (h == 0) w = 0;
        layout.pass_width[i] = w;
        layout.pass_height[i] = h;
    }
    layout.filter_start[0] = layout.padded_start[0] = layout.packed_start[0] = 0;
    for (int i = 0; i < 7; ++i) {
        uint64_t w = layout.pass_width[i], h = layout.pass_height[i];
        uint64_t line = row_bytes(w, bits_per_pixel);
        layout.filter_start[i + 1] = layout.filter_start[i] + (w && h ? h * (1 + line) : 0);
        layout.padded_start[i + 1] = layout.padded_start[i] + h * line;
        layout.packed_start[i + 1] = layout.packed_start[i] + (w * h * bits_per_pixel + 7) / 8;
    }
}

void strip_row_padding(uint8_t* out, const uint8_t* in, uint64_t out_row_bits, uint64_t in_row_bits,
                       uint32_t height) {
    if (in_row_bits % 8 != 0) {
        // Forward bit order: with out at or before in (the in-place case), no bit is overwritten
        // before it has been read.
        uint64_t out_bit = 0;
        for (uint32_t y = 0; y < height; ++y) {
            uint64_t in_bit = uint64_t(y) * in_row_bits;
            for (uint64_t x = 0; x < out_row_bits; ++x) write_bit(out, out_bit++, read_bit(in, in_bit++));
        }
        return;
    }
    // Input rows start on whole bytes: bits go through an accumulator, a byte at a time. An
    // output byte is written only once every input byte at or before its position has been read,
    // so this too works in place.
    const uint64_t in_row_bytes = in_row_bits / 8;
    const uint64_t full_bytes = out_row_bits / 8;
    const uint32_t tail_bits = uint32_t(out_row_bits % 8);
    uint64_t acc = 0;  // pending output bits, most significant first, in the low `pending` bits
    uint32_t pending = 0;
    uint8_t* o = out;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = in + uint64_t(y) * in_row_bytes;
        for (uint64_t i = 0; i < full_bytes; ++i) {
            acc = acc << 8 | row[i];
            *o++ = uint8_t(acc >> pending);
        }
        if (tail_bits) {
            acc = acc << tail_bits | uint32_t(row[full_bytes] >> (8 - tail_bits));
            pending += tail_bits;
            if (pending >= 8) {
                pending -= 8;
                *o++ = uint8_t(acc >> pending);
            }
        }
        acc &= (uint64_t(1) << pending) - 1;
    }
    if (pending) *o = uint8_t((acc << (8 - pending)) | (*o & (0xFFu >> pending)));
}

void pad_rows(uint8_t* out, const uint8_t* in, uint64_t out_row_bits, uint64_t in_row_bits, uint32_t height) {
    uint64_t in_bit = 0;
    for (uint32_t y = 0; y < height; ++y) {
        uint64_t out_bit = uint64_t(y) * out_row_bits;
        for (uint64_t x = 0; x < in_row_bits; ++x) write_bit(out, out_bit++, read_bit(in, in_bit++));
        for (uint64_t x = in_row_bits; x < out_row_bits; ++x) write_bit(out, out_bit++, 0);
    }
}

uint32_t rows_to_image(uint8_t* out, uint8_t* scanlines, uint32_t width, uint32_t height, const PngInfo& info) {
    const uint32_t bpp = bits_per_pixel(info.color_mode);
    if (bpp == 0) return kBadColorType;

    if (info.interlace_method == 0) {
        const uint64_t bits = uint64_t(width) * bpp;
        if (bpp < 8 && bits % 8 != 0) {
            uint32_t code = undo_filters(scanlines, scanlines, width, height, bpp);
            if (code != kOk) return code;
            strip_row_padding(out, scanlines, bits, row_bytes(width, bpp) * 8, height);
            return kOk;
        }
        return undo_filters(out, scanlines, width, height, bpp);
    }

    Adam7Layout layout;
    adam7_pass_layout(layout, width, height, bpp);
    for (int i = 0; i < 7; ++i) {
        const uint32_t w = layout.pass_width[i], h = layout.pass_height[i];
        if (w == 0 || h == 0) continue;
        uint32_t code =
            undo_filters(scanlines + layout.padded_start[i], scanlines + layout.filter_start[i], w, h, bpp);
        if (code != kOk) return code;
        if (bpp < 8)
            strip_row_padding(scanlines + layout.packed_start[i], scanlines + layout.padded_start[i],
                              uint64_t(w) * bpp, row_bytes(w, bpp) * 8, h);
    }
    for (int i = 0; i < 7; ++i) {
        const uint32_t w = layout.pass_width[i], h = layout.pass_height[i];
        const uint8_t* pass = scanlines + layout.packed_start[i];
        if (bpp >= 8) {
            const size_t bytes = bpp / 8;
            for (uint32_t y = 0; y < h; ++y) {
                const uint64_t row = kAdam7StartRow[i] + uint64_t(y) * kAdam7RowStep[i];
                for (uint32_t x = 0; x < w; ++x) {
                    const uint64_t column = kAdam7StartColumn[i] + uint64_t(x) * kAdam7ColumnStep[i];
                    std::memcpy(out + (row * width + column) * bytes, pass + (uint64_t(y) * w + x) * bytes, bytes);
                }
            }
        } else {
            // The output is zero-filled, so only 1-bits need setting.
            for (uint32_t y = 0; y < h; ++y) {
                const uint64_t row = kAdam7StartRow[i] + uint64_t(y) * kAdam7RowStep[i];
                for (uint32_t x = 0; x < w; ++x) {
                    const uint64_t column = kAdam7StartColumn[i] + uint64_t(x) * kAdam7ColumnStep[i];
                    uint64_t in_bit = (uint64_t(y) * w + x) * bpp;
                    uint64_t out_bit = (row * width + column) * bpp;
                    for (uint32_t b = 0; b < bpp; ++b)
                        if (read_bit(pass, in_bit + b)) write_bit(out, out_bit + b, 1);
                }
            }
        }
    }
    return kOk;
}

}  // namespace zelkpng
