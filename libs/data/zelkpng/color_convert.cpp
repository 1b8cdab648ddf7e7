// Pixel formats: reading one pixel or a run of any colour mode as RGBA, converting whole images
// between colour modes, and the colour lookup tree that maps RGBA colours to palette indices.
#include <array>
#include <cstring>
#include <new>

#include "zelkpng_internal.h"

namespace zelkpng {
namespace {

// Spreads bit i of a byte to bit 4i, so that the child indices of all eight tree levels come
// from four lookups: nibble k of the key is the child taken at level k.
constexpr std::array<uint32_t, 256> make_spread_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t spread = 0;
        // Bit `bit` of v lands at bit 4 * bit: v = 5 (bits 0 and 2) becomes 0x101.
        for (uint32_t bit = 0; bit < 8; ++bit) spread |= ((v >> bit) & 1u) << (4 * bit);
        table[v] = spread;
    }
    return table;
}
// Built at compile time, so a tree key costs four table reads and no loop over bits.
constexpr std::array<uint32_t, 256> kSpread = make_spread_table();

inline uint32_t tree_key(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // The shifts interleave the channels inside each nibble: red in bit 3, green in 2, blue in 1,
    // alpha in 0. For r = 1, g = 0, b = 0, a = 1 the key is 8 | 1 = 9, so level 0 takes child 9
    // and levels 1 to 7 take child 0; level 0 thus sorts by the low bit of every channel.
    return kSpread[r] << 3 | kSpread[g] << 2 | kSpread[b] << 1 | kSpread[a];
}

// Sample of `depth` bits (1, 2 or 4) at pixel `index`, most significant bit first.
inline uint32_t packed_sample(const uint8_t* in, size_t index, uint32_t depth) {
    size_t bit = index * depth;
    // For depth 2 and index 5: bit = 10, so byte 1 is read with shift 8 - 2 - 2 = 4, giving bits
    // 5..4 of that byte.
    uint32_t shift = 8 - depth - uint32_t(bit & 7);
    return (in[bit >> 3] >> shift) & ((1u << depth) - 1);
}

// Stores a value of `depth` bits (1, 2 or 4) at pixel `index`: the first pixel of a byte
// overwrites it, the others are OR-ed in.
inline void pack_sample(uint8_t* out, size_t index, uint32_t depth, uint32_t value) {
    // m is both the pixels-per-byte mask and the slot number of the last pixel in a byte.
    uint32_t m = 8 / depth - 1;  // 7, 3 or 1
    uint32_t in_byte = uint32_t(index & m);
    // For depth 4, index 2 lands in the high nibble of byte 1 (shift 4) and index 3 in the low
    // nibble (shift 0); the value is masked to depth bits first, so 255 at depth 2 stores 3.
    uint8_t v = uint8_t((value & ((1u << depth) - 1)) << (depth * (m - in_byte)));
    size_t at = index * depth / 8;
    // Because the first slot overwrites, pixels must be written in increasing index order, and the
    // output needs no clearing beforehand; writing a later slot of a byte first would be wiped by
    // the first.
    if (in_byte == 0)
        out[at] = v;
    else
        out[at] |= v;
}

// PNG stores 16-bit samples most significant byte first.
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The colour tree.

int32_t color_tree_get(const ColorIndexTree& root, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    // The key is made as in color_tree_add, so the same RGBA always follows the same eight-step
    // path.
    uint32_t key = tree_key(red, green, blue, alpha);
    const ColorIndexTree* node = &root;
    for (int level = 0; level < 8; ++level) {
        node = node->children[(key >> (4 * level)) & 15];
        // A colour never added stops at the first missing child, so -1 means absent and is never a
        // stored index.
        if (!node) return -1;
    }
    // Only the eighth-level node carries a value that is read; inner nodes are routes only.
    return node->value;
}

uint32_t color_tree_add(ColorIndexTree& root, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha,
                        int32_t value) {
    uint32_t key = tree_key(red, green, blue, alpha);
    ColorIndexTree* node = &root;
    for (int level = 0; level < 8; ++level) {
        // A reference to the parent's slot, so a new node is stored straight into the parent.
        ColorIndexTree*& child = node->children[(key >> (4 * level)) & 15];
        if (!child) {
            child = new (std::nothrow) ColorIndexTree();
            // Nodes made before the failure stay linked and are freed with the rest of the tree.
            if (!child) return kOutOfMemory;
        }
        node = child;
    }
    // Adding a colour already present only overwrites the leaf value, so the last index given
    // wins.
    node->value = value;
    return kOk;
}

// Frees the children only; the root itself may live on the stack, as in convert_pixels and
// gather_color_stats.
ColorIndexTree::~ColorIndexTree() { free_color_tree(*this); }

void free_color_tree(ColorIndexTree& root) {
    // Recursion goes at most eight levels deep.
    for (ColorIndexTree*& child : root.children) {
        if (!child) continue;
        free_color_tree(*child);
        // delete runs the destructor, which calls free_color_tree again but finds every child
        // already null.
        delete child;
        // Nulling the slot leaves the node reusable and makes a second free do nothing.
        child = nullptr;
    }
}

// ------------------------------------------------------------------------------------------------
// Reading pixels.

void pixel_to_rgba8(uint8_t& red, uint8_t& green, uint8_t& blue, uint8_t& alpha, const uint8_t* in,
                    size_t index, const PngColorMode& mode) {
    // 16-bit samples are reduced to their high byte, while a colour key is compared with the full
    // sample as stored; an unknown colour type leaves the outputs untouched.
    const uint32_t depth = mode.bit_depth;
    switch (mode.color_type) {
        case kColorGrey:
            if (depth == 8) {
                red = green = blue = in[index];
                alpha = (mode.key_defined && in[index] == mode.key_red) ? 0 : 255;
            } else if (depth == 16) {
                red = green = blue = in[index * 2];
                alpha = (mode.key_defined && be16(in + index * 2) == mode.key_red) ? 0 : 255;
            } else {
                uint32_t v = packed_sample(in, index, depth);
                // Packed grey is scaled to full range: at depth 2 the sample 2 gives 2 * 255 / 3 =
                // 170, at depth 1 the sample 1 gives 255.
                red = green = blue = uint8_t(v * 255 / ((1u << depth) - 1));
                // The key of packed grey is compared with the raw sample, not the scaled value.
                alpha = (mode.key_defined && v == mode.key_red) ? 0 : 255;
            }
            return;
        case kColorRgb:
            if (depth == 8) {
                const uint8_t* p = in + index * 3;
                red = p[0];
                green = p[1];
                blue = p[2];
                alpha = (mode.key_defined && p[0] == mode.key_red && p[1] == mode.key_green &&
                         p[2] == mode.key_blue)
                            ? 0
                            : 255;
            } else {
                const uint8_t* p = in + index * 6;
                red = p[0];
                green = p[2];
                blue = p[4];
                alpha = (mode.key_defined && be16(p) == mode.key_red && be16(p + 2) == mode.key_green &&
                         be16(p + 4) == mode.key_blue)
                            ? 0
                            : 255;
            }
            return;
        case kColorPalette: {
            uint32_t i = depth == 8 ? in[index] : packed_sample(in, index, depth);
            // An index past the palette, or no palette at all, gives opaque black rather than a
            // read outside it.
            if (i < mode.palette_size && mode.palette) {
                const uint8_t* e = mode.palette + i * 4;
                red = e[0];
                green = e[1];
                blue = e[2];
                alpha = e[3];
            } else {
                red = green = blue = 0;
                alpha = 255;
            }
            return;
        }
        case kColorGreyAlpha:
            if (depth == 8) {
                red = green = blue = in[index * 2];
                alpha = in[index * 2 + 1];
            } else {
                // 16-bit grey-alpha is 4 bytes per pixel; offsets 0 and 2 are the high bytes.
                red = green = blue = in[index * 4];
                alpha = in[index * 4 + 2];
            }
            return;
        case kColorRgba:
            if (depth == 8) {
                const uint8_t* p = in + index * 4;
                red = p[0];
                green = p[1];
                blue = p[2];
                alpha = p[3];
            } else {
                // Offsets 0, 2, 4 and 6 are the high bytes of the four big-endian samples.
                const uint8_t* p = in + index * 8;
                red = p[0];
                green = p[2];
                blue = p[4];
                alpha = p[6];
            }
            return;
        default:
            return;
    }
}

void pixel_to_rgba16(uint16_t& red, uint16_t& green, uint16_t& blue, uint16_t& alpha, const uint8_t* in,
                     size_t index, const PngColorMode& mode) {
    // Every case reads 2-byte samples, so only 16-bit input is read as meant; palette images have
    // no case and leave the outputs as they were.
    switch (mode.color_type) {
        case kColorGrey:
            red = green = blue = be16(in + index * 2);
            // red already holds the grey sample, so it serves for the key test.
            alpha = (mode.key_defined && red == mode.key_red) ? 0 : 65535;
            return;
        case kColorRgb: {
            const uint8_t* p = in + index * 6;
            red = be16(p);
            green = be16(p + 2);
            blue = be16(p + 4);
            alpha = (mode.key_defined && red == mode.key_red && green == mode.key_green && blue == mode.key_blue)
                        ? 0
                        : 65535;
            return;
        }
        case kColorGreyAlpha:
            red = green = blue = be16(in + index * 4);
            alpha = be16(in + index * 4 + 2);
            return;
        case kColorRgba: {
            const uint8_t* p = in + index * 8;
            red = be16(p);
            green = be16(p + 2);
            blue = be16(p + 4);
            alpha = be16(p + 6);
            return;
        }
        default:
            return;
    }
}

void pixels_to_rgba8(uint8_t* out, size_t count, bool with_alpha, const uint8_t* in, const PngColorMode& mode) {
    // Output is packed RGB (3 bytes) or RGBA (4 bytes) per pixel.
    const size_t step = with_alpha ? 4 : 3;
    const uint32_t depth = mode.bit_depth;
    const bool key = mode.key_defined != 0;
    switch (mode.color_type) {
        case kColorGrey:
            if (depth == 8) {
                for (size_t i = 0; i < count; ++i, out += step) {
                    uint8_t v = in[i];
                    out[0] = out[1] = out[2] = v;
                    if (with_alpha) out[3] = (key && v == mode.key_red) ? 0 : 255;
                }
            } else if (depth == 16) {
                for (size_t i = 0; i < count; ++i, out += step) {
                    out[0] = out[1] = out[2] = in[i * 2];
                    if (with_alpha) out[3] = (key && be16(in + i * 2) == mode.key_red) ? 0 : 255;
                }
            } else {
                // The division is exact for depths 1, 2 and 4 (scale 255, 85, 17), so v * scale
                // equals pixel_to_rgba8's v * 255 / max; at depth 2 the sample 3 gives 255.
                const uint32_t scale = 255 / ((1u << depth) - 1);
                for (size_t i = 0; i < count; ++i, out += step) {
                    uint32_t v = packed_sample(in, i, depth);
                    out[0] = out[1] = out[2] = uint8_t(v * scale);
                    if (with_alpha) out[3] = (key && v == mode.key_red) ? 0 : 255;
                }
            }
            return;
        case kColorRgb:
            if (depth == 8) {
                if (!with_alpha) {
                    // Same layout in and out, so a plain copy suffices.
                    std::memcpy(out, in, count * 3);
                    return;
                }
                for (size_t i = 0; i < count; ++i, out += 4, in += 3) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                    out[3] = (key && in[0] == mode.key_red && in[1] == mode.key_green && in[2] == mode.key_blue)
                                 ? 0
                                 : 255;
                }
            } else {
                for (size_t i = 0; i < count; ++i, out += step, in += 6) {
                    out[0] = in[0];
                    out[1] = in[2];
                    out[2] = in[4];
                    if (with_alpha)
                        out[3] = (key && be16(in) == mode.key_red && be16(in + 2) == mode.key_green &&
                                  be16(in + 4) == mode.key_blue)
                                     ? 0
                                     : 255;
                }
            }
            return;
        case kColorPalette: {
            // Without a palette pointer every index counts as out of range.
            const uint64_t size = mode.palette ? mode.palette_size : 0;
            if (depth == 8 && with_alpha) {
                // Whole-entry reads; an index past the palette reads as 0, 0, 0, 0.
                uint8_t table[256 * 4] = {};
                // At most 256 entries are copied since an 8-bit index cannot reach further; slots
                // past size stay zero.
                if (size) std::memcpy(table, mode.palette, (size < 256 ? size : 256) * 4);
                // Each pixel is one 4-byte copy with no range test.
                for (size_t i = 0; i < count; ++i, out += 4) std::memcpy(out, table + in[i] * 4, 4);
                return;
            }
            for (size_t i = 0; i < count; ++i, out += step) {
                uint32_t index = depth == 8 ? in[i] : packed_sample(in, i, depth);
                // On this path an index past the palette gives opaque black (0, 0, 0, 255).
                if (index < size) {
                    const uint8_t* e = mode.palette + index * 4;
                    out[0] = e[0];
                    out[1] = e[1];
                    out[2] = e[2];
                    if (with_alpha) out[3] = e[3];
                } else {
                    out[0] = out[1] = out[2] = 0;
                    if (with_alpha) out[3] = 255;
                }
            }
            return;
        }
        case kColorGreyAlpha: {
            const size_t bytes = depth == 8 ? 2 : 4;
            const size_t alpha_at = depth == 8 ? 1 : 2;
            for (size_t i = 0; i < count; ++i, out += step, in += bytes) {
                out[0] = out[1] = out[2] = in[0];
                if (with_alpha) out[3] = in[alpha_at];
            }
            return;
        }
        case kColorRgba:
            if (depth == 8) {
                if (with_alpha) {
                    // RGBA 8 to RGBA 8 is the identical layout.
                    std::memcpy(out, in, count * 4);
                    return;
                }
                for (size_t i = 0; i < count; ++i, out += 3, in += 4) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                }
            } else {
                for (size_t i = 0; i < count; ++i, out += step, in += 8) {
                    out[0] = in[0];
                    out[1] = in[2];
                    out[2] = in[4];
                    if (with_alpha) out[3] = in[6];
                }
            }
            return;
        default:
            return;
    }
}

// ------------------------------------------------------------------------------------------------
// Conversion.

uint32_t convert_pixels(uint8_t* out, const uint8_t* in, const PngColorMode& out_mode,
                        const PngColorMode& in_mode, uint32_t width, uint32_t height) {
    // width * height is formed in size_t so the pixel count does not wrap at 32 bits.
    const size_t n = size_t(width) * height;
    if (same_color_mode(out_mode, in_mode)) {
        // Identical modes need no per-pixel work; raw_image_size gives the byte count, padding
        // included.
        std::memcpy(out, in, raw_image_size(width, height, in_mode));
        return kOk;
    }

    // The tree lives on the stack; its destructor frees every node on each return below.
    ColorIndexTree tree;
    if (out_mode.color_type == kColorPalette) {
        // A palette target of depth d can address only 2^d entries: at depth 2 only the first 4
        // palette entries enter the tree, so later entries are never chosen.
        uint64_t limit = uint64_t(1) << (out_mode.bit_depth < 16 ? out_mode.bit_depth : 16);
        uint64_t entries = out_mode.palette ? out_mode.palette_size : 0;
        if (entries > limit) entries = limit;
        // A colour listed twice keeps the later index.
        for (uint64_t i = 0; i < entries; ++i) {
            const uint8_t* e = out_mode.palette + i * 4;
            if (color_tree_add(tree, e[0], e[1], e[2], e[3], int32_t(i)) != kOk) return kOutOfMemory;
        }
    }

    const uint32_t out_type = out_mode.color_type, out_depth = out_mode.bit_depth;
    // 16-bit in and out keeps full precision by going through pixel_to_rgba16, each sample written
    // big-endian; grey keeps red only, since grey input fills all three channels alike.
    if (in_mode.bit_depth == 16 && out_depth == 16) {
        for (size_t i = 0; i < n; ++i) {
            uint16_t r = 0, g = 0, b = 0, a = 0;
            pixel_to_rgba16(r, g, b, a, in, i, in_mode);
            switch (out_type) {
                case kColorGrey:
                    put_be16(out + i * 2, r);
                    break;
                case kColorRgb:
                    put_be16(out + i * 6, r);
                    put_be16(out + i * 6 + 2, g);
                    put_be16(out + i * 6 + 4, b);
                    break;
                case kColorGreyAlpha:
                    put_be16(out + i * 4, r);
                    put_be16(out + i * 4 + 2, a);
                    break;
                case kColorRgba:
                    put_be16(out + i * 8, r);
                    put_be16(out + i * 8 + 2, g);
                    put_be16(out + i * 8 + 4, b);
                    put_be16(out + i * 8 + 6, a);
                    break;
                default:
                    break;
            }
        }
        return kOk;
    }
    // 8-bit RGB or RGBA output from any input type goes through the bulk reader, which drops alpha
    // for RGB.
    if (out_depth == 8 && (out_type == kColorRgba || out_type == kColorRgb)) {
        pixels_to_rgba8(out, n, out_type == kColorRgba, in, in_mode);
        return kOk;
    }
    if (in_mode.color_type == kColorRgba && in_mode.bit_depth == 8 && out_type == kColorPalette && out_depth == 8) {
        // Runs of one colour are looked up once; the start value differs from the first pixel.
        uint32_t previous = 0;
        uint8_t index = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = in + i * 4;
            uint32_t word;
            // The four bytes are compared as one word; memcpy avoids an unaligned read.
            std::memcpy(&word, p, 4);
            if (i == 0 || word != previous) {
                int32_t found = color_tree_get(tree, p[0], p[1], p[2], p[3]);
                index = found < 0 ? 255 : uint8_t(found);
                previous = word;
            }
            // index is reused for every pixel of a run until the word changes.
            out[i] = index;
        }
        return kOk;
    }

    // Samples are written at 8 or 16 bits (grey and palette also packed at 1, 2 or 4); a target
    // of another depth gets no pixels rather than 8 or 16-bit samples past its end.
    for (size_t i = 0; i < n; ++i) {
        uint8_t r = 0, g = 0, b = 0, a = 0;
        // Everything passes through 8-bit RGBA here, so 16-bit input is reduced to its high bytes.
        pixel_to_rgba8(r, g, b, a, in, i, in_mode);
        switch (out_type) {
            case kColorGrey:
                // 16-bit output repeats the byte in both halves, so 0xAB becomes 0xABAB (r * 257,
                // keeping 255 as 65535); packed output keeps the top bits, so at depth 2 r = 170
                // (10101010) gives 2.
                if (out_depth == 8)
                    out[i] = r;
                else if (out_depth == 16)
                    out[i * 2] = out[i * 2 + 1] = r;
                else
                    pack_sample(out, i, out_depth, r >> (8 - out_depth));
                break;
            case kColorRgb:
                if (out_depth == 8) {
                    out[i * 3] = r;
                    out[i * 3 + 1] = g;
                    out[i * 3 + 2] = b;
                } else if (out_depth == 16) {
                    uint8_t* o = out + i * 6;
                    o[0] = o[1] = r;
                    o[2] = o[3] = g;
                    o[4] = o[5] = b;
                }
                break;
            case kColorPalette: {
                // A colour missing from the palette takes the highest index, as on the RGBA path.
                int32_t found = color_tree_get(tree, r, g, b, a);
                // At smaller depths pack_sample masks the 255: at depth 4 a missing colour writes
                // 15.
                uint32_t index = found < 0 ? 255u : uint32_t(found);
                if (out_depth == 8)
                    out[i] = uint8_t(index);
                else
                    pack_sample(out, i, out_depth, index);
                break;
            }
            case kColorGreyAlpha:
                if (out_depth == 8) {
                    out[i * 2] = r;
                    out[i * 2 + 1] = a;
                } else if (out_depth == 16) {
                    uint8_t* o = out + i * 4;
                    o[0] = o[1] = r;
                    o[2] = o[3] = a;
                }
                break;
            case kColorRgba:
                if (out_depth == 8) {
                    uint8_t* o = out + i * 4;
                    o[0] = r;
                    o[1] = g;
                    o[2] = b;
                    o[3] = a;
                } else if (out_depth == 16) {
                    uint8_t* o = out + i * 8;
                    o[0] = o[1] = r;
                    o[2] = o[3] = g;
                    o[4] = o[5] = b;
                    o[6] = o[7] = a;
                }
                break;
            default:
                break;
        }
    }
    return kOk;
}

}  // namespace zelkpng
