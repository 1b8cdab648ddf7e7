// Colour statistics of an image (grey or colour, transparency as a key or an alpha channel,
// distinct colours, bit depth needed) and the automatic choice of the smallest PNG colour mode
// that holds the image exactly.
#include <cstdlib>
#include <cstring>

#include "zelkpng_internal.h"

namespace zelkpng {
namespace {

// Bits needed for a grey value: 1 for 0 and 255, 2 for multiples of 85, 4 for multiples of 17.
inline uint32_t grey_bits_needed(uint8_t v) {
    // 255 is also a multiple of 85 and 17, so the depth-1 test must come first.
    if (v == 0 || v == 255) return 1;
    if (v % 85 == 0) return 2;
    if (v % 17 == 0) return 4;
    return 8;
}

// Grey-alpha and RGBA exist only at 8 and 16 bits, so needing alpha raises the depth to at least
// 8.
inline void need_alpha(ColorStats& stats) {
    stats.alpha = 1;
    if (stats.bits < 8) stats.bits = 8;
}

// The transparency test of one pixel (`opaque` is 255 or 65535). Returns true once the test is
// decided for the whole image (an alpha channel is needed).
template <typename T>
inline bool alpha_test(ColorStats& stats, T r, T g, T b, T a, T opaque) {
    // match is taken before a key may be set below, so the pixel that creates the key is not
    // compared with itself.
    bool match = stats.key && r == stats.key_red && g == stats.key_green && b == stats.key_blue;
    // An opaque pixel is fine unless it has the key's colour, which would turn it transparent.
    if (a == opaque) {
        if (!match) return false;
    } else if (a == 0) {
        if (!stats.key) {
            stats.key = 1;
            stats.key_red = r;
            stats.key_green = g;
            stats.key_blue = b;
            return false;
        }
        if (match) return false;
    }
    // Reached by translucent alpha, a second transparent colour, or an opaque pixel of the key
    // colour.
    need_alpha(stats);
    return true;
}

// A key is kept only when no opaque or translucent pixel anywhere has the key's colour.
template <typename T>
void rule_out_key(ColorStats& stats, const uint8_t* image, size_t n, const PngColorMode& mode,
                  void (*read)(T&, T&, T&, T&, const uint8_t*, size_t, const PngColorMode&)) {
    // alpha_test only catches opaque key-coloured pixels after the key is set; one earlier in the
    // image is found only by this second pass.
    if (!stats.key || stats.alpha) return;
    for (size_t i = 0; i < n; ++i) {
        T r = 0, g = 0, b = 0, a = 0;
        read(r, g, b, a, image, i, mode);
        if (a != 0 && r == stats.key_red && g == stats.key_green && b == stats.key_blue) {
            need_alpha(stats);
            return;
        }
    }
}

// Has some channel of some pixel a high byte that differs from its low byte?
bool has_true_16bit_sample(const uint8_t* image, size_t n, const PngColorMode& mode) {
    // A value such as 0x1212 equals 0x12 * 257 and loses nothing at 8 bits; 0x1234 does.
    for (size_t i = 0; i < n; ++i) {
        uint16_t c[4] = {0, 0, 0, 0};
        pixel_to_rgba16(c[0], c[1], c[2], c[3], image, i, mode);
        for (uint16_t v : c)
            if ((v >> 8) != (v & 255)) return true;
    }
    return false;
}

void gather_16bit(ColorStats& stats, const uint8_t* image, size_t n, const PngColorMode& mode, bool colored_done,
                  bool alpha_done) {
    // Stops once colour and transparency are both decided; no colour count or palette is gathered
    // at 16 bits.
    for (size_t i = 0; i < n && !(colored_done && alpha_done); ++i) {
        uint16_t r = 0, g = 0, b = 0, a = 0;
        pixel_to_rgba16(r, g, b, a, image, i, mode);
        if (!colored_done && (r != g || g != b)) {
            stats.colored = 1;
            colored_done = true;
        }
        if (!alpha_done) alpha_done = alpha_test<uint16_t>(stats, r, g, b, a, 65535);
    }
    // Keys on this path stay 16-bit as read, with no scaling.
    rule_out_key(stats, image, n, mode, pixel_to_rgba16);
}

}  // namespace

void color_stats_reset(ColorStats& stats) {
    stats.colored = 0;
    stats.key = 0;
    stats.key_red = stats.key_green = stats.key_blue = 0;
    stats.alpha = 0;
    // Starts at 1, the smallest PNG depth, and only grows.
    stats.bits = 1;
}

uint32_t gather_color_stats(ColorStats& stats, const uint8_t* image, uint32_t width, uint32_t height,
                            const PngColorMode& mode) {
    const size_t n = size_t(width) * height;
    const uint32_t bpp = bits_per_pixel(mode);
    // Grey input cannot be coloured, so that test counts as done from the start.
    bool colored_done = is_grey_type(mode);
    // Colour types 4 and 6 have bit 2 set (an alpha channel); with no key, no such channel and no
    // palette translucency, the alpha test is skipped.
    bool alpha_done = !mode.key_defined && !(mode.color_type & 4) && !palette_has_translucency(mode);
    bool bits_done = bpp == 1;
    // Counting can stop at the most colours the input can hold; 257 is one more than a palette
    // takes, enough to rule a palette out.
    const uint32_t count_limit = bpp == 1 ? 2 : bpp == 2 ? 4 : bpp == 4 ? 16 : bpp <= 8 ? 256 : 257;
    bool count_done = false;

    // 16-bit depth is kept only when some sample needs both bytes; otherwise the 8-bit path below
    // works on the high bytes.
    if (mode.bit_depth == 16 && has_true_16bit_sample(image, n, mode)) {
        stats.bits = 16;
        gather_16bit(stats, image, n, mode, colored_done, alpha_done);
        return kOk;
    }

    ColorIndexTree tree;
    const bool rgba8 = mode.color_type == kColorRgba && mode.bit_depth == 8;
    uint32_t previous = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t r = 0, g = 0, b = 0, a = 0;
        if (rgba8) {
            const uint8_t* p = image + i * 4;
            r = p[0];
            g = p[1];
            b = p[2];
            a = p[3];
        } else {
            pixel_to_rgba8(r, g, b, a, image, i, mode);
        }
        if (!bits_done) {
            // Grey depth matters only below 8; once colour has set 8 bits, need is 0.
            uint32_t need = stats.bits < 8 ? grey_bits_needed(r) : 0;
            if (need > stats.bits) stats.bits = need;
            bits_done = stats.bits >= bpp;
        }
        if (!colored_done && (r != g || g != b)) {
            stats.colored = 1;
            if (stats.bits < 8) stats.bits = 8;
            colored_done = true;
        }
        // uint16_t holds the 8-bit key here, which is widened to 16 bits at the end.
        if (!alpha_done) alpha_done = alpha_test<uint16_t>(stats, r, g, b, a, 255);
        if (!count_done) {
            bool repeat = false;
            // For 8-bit RGBA, a pixel equal to the one before is skipped without a tree lookup.
            if (rgba8) {
                uint32_t word;
                std::memcpy(&word, image + i * 4, 4);
                repeat = i > 0 && word == previous;
                previous = word;
            }
            // New colours get consecutive indices in order of first appearance, matching their
            // palette slots.
            if (!repeat && color_tree_get(tree, r, g, b, a) < 0) {
                if (color_tree_add(tree, r, g, b, a, int32_t(stats.color_count)) != kOk) return kOutOfMemory;
                // Only the first 256 fit the palette; counting goes on so a larger count is still
                // seen.
                if (stats.color_count < 256) {
                    uint8_t* e = stats.palette + stats.color_count * 4;
                    e[0] = r;
                    e[1] = g;
                    e[2] = b;
                    e[3] = a;
                }
                ++stats.color_count;
                count_done = stats.color_count >= count_limit;
            }
        }
        if (alpha_done && colored_done && bits_done && count_done) break;
    }

    rule_out_key(stats, image, n, mode, pixel_to_rgba8);
    // Scales the 8-bit key to 16 bits: 0x12 becomes 0x1212.
    stats.key_red = uint16_t(stats.key_red * 257);
    stats.key_green = uint16_t(stats.key_green * 257);
    stats.key_blue = uint16_t(stats.key_blue * 257);
    return kOk;
}

uint32_t choose_auto_color_mode(PngColorMode& file_mode, const uint8_t* image, uint32_t width, uint32_t height,
                                const PngColorMode& raw_mode) {
    ColorStats stats;
    uint32_t code = gather_color_stats(stats, image, width, height, raw_mode);
    if (code != kOk) return code;
    file_mode.key_defined = 0;
    const uint64_t n = uint64_t(width) * height;
    // Up to 49 pixels (7 by 7) a key is replaced by an alpha channel.
    if (stats.key && n <= 49) need_alpha(stats);

    const uint32_t count = stats.color_count;
    // For example 5 colours need 4 bits, 17 colours need 8.
    const uint32_t palette_bits = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
    // A palette is chosen when it holds every colour, each colour covers two pixels on average,
    // the image has more than 9 pixels and no 16-bit precision is needed: 10 by 10 with 20 colours
    // qualifies, at depth 8.
    if (count <= 256 && n >= 2 * uint64_t(count) && n > 9 && stats.bits <= 8) {
        // Always 256 zeroed entries, whatever the count.
        uint8_t* palette = static_cast<uint8_t*>(std::calloc(256 * 4, 1));
        if (!palette) return kOutOfMemory;
        std::memcpy(palette, stats.palette, size_t(count) * 4);
        // Any palette file_mode held is released before the pointer is replaced.
        palette_release(file_mode);
        file_mode.palette = palette;
        file_mode.palette_size = count;
        file_mode.color_type = kColorPalette;
        file_mode.bit_depth = palette_bits;
        return kOk;
    }
    file_mode.bit_depth = stats.bits;
    if (stats.alpha) {
        file_mode.color_type = stats.colored ? kColorRgba : kColorGreyAlpha;
    } else {
        file_mode.color_type = stats.colored ? kColorRgb : kColorGrey;
        if (stats.key) {
            // The 16-bit key is cut to the chosen depth: a grey key of 17, stored as 0x1111,
            // becomes 1 at depth 4; 0x12, stored as 0x1212, becomes 0x12 at depth 8.
            const uint32_t mask = (1u << stats.bits) - 1;
            file_mode.key_defined = 1;
            file_mode.key_red = stats.key_red & mask;
            file_mode.key_green = stats.key_green & mask;
            file_mode.key_blue = stats.key_blue & mask;
        }
    }
    return kOk;
}

}  // namespace zelkpng
