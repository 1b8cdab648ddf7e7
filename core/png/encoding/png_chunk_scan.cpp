// The chunk scan of an input PNG and the colour facts read from the codec state.
#include "png/encoding/png_chunk_scan.h"

#include <algorithm>
#include <cstring>

#include "png/analysis/image_stats.h"
#include "png/encoding/png_chunk_walk.h"

namespace {

// Colour-count limits for grey output with and without transparency and for palette output.
constexpr uint32_t grey_alpha_color_limit = 257;
constexpr uint32_t grey_color_limit = 96;
constexpr uint32_t palette_color_limit = 256;

// fcTL data (APNG format): sequence number, width, height, x and y offsets (4 bytes each), delay
// numerator and denominator (2 bytes each), dispose operation, blend operation.
constexpr uint32_t fctl_blend_offset = 25;
constexpr uint32_t fctl_length = 26;
constexpr uint8_t blend_over = 1;

// Marks the file refused in ctx and hands back the same code, so each refusal below can be a
// single return refuse(ctx).
uint8_t refuse(file_context& ctx) {
    ctx.result = result_failed;
    return result_failed;
}

// Lengths above 65,535 saturate instead of wrapping: a 70,000-byte PLTE records 65,535, a 768-byte
// one records 768.
uint16_t clamp_u16(uint32_t value) { return static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFF)); }

}  // namespace

// The header is read before the walk, and width, height and the header's result code land in ctx
// even when the file is refused just after.
uint8_t scan_png_chunks(const std::vector<uint8_t>& input, zelkpng::State& state, file_context& ctx) {
    uint32_t width = 0, height = 0;
    const uint32_t header_code = zelkpng::read_png_header(width, height, state, input.data(), input.size());
    const uint8_t code = zelkpng::error_result_byte(header_code);
    ctx.width = width;
    ctx.height = height;
    ctx.result = code;

    if (width == 0 || height == 0) return refuse(ctx);
    // The product is taken in 64 bits so that a header of, say, 70,000 x 70,000 cannot wrap around
    // to a small count that passes the limit.
    if (uint64_t(width) * height > max_png_pixels) return refuse(ctx);
    if (state.png_info.color_mode.bit_depth > 8 && ctx.mode == mode_lossless) return refuse(ctx);

    bool actl_seen = false, fctl_seen = false, fdat_seen = false, idat_after_fctl = false;
    bool idat_seen = false;
    // Index of the latest fcTL in the walk, so that an IDAT right after it can be recognised.
    size_t chunk_index = 0;
    // SIZE_MAX stands for no fcTL yet, so latest_fctl + 1 cannot match any chunk index before the
    // first fcTL.
    size_t latest_fctl = SIZE_MAX;
    // ctx.critical_chunks saturates at 255; IHDR and IEND count on every occurrence, IDAT only for
    // the first one.
    auto count_critical = [&ctx] {
        if (ctx.critical_chunks < 0xFF) ++ctx.critical_chunks;
    };

    png_chunk_walker walk(input.data(), input.size());
    png_chunk chunk;
    // chunk_index advances for every chunk, known type or not, so it is the chunk's position in
    // the walk.
    for (; walk.next(chunk); ++chunk_index) {
        const char* type = chunk.type;
        // The walker NUL-terminates chunk.type, so strcmp compares exactly the four type bytes.
        if (std::strcmp(type, "IHDR") == 0 || std::strcmp(type, "IEND") == 0) {
            count_critical();
        } else if (std::strcmp(type, "IDAT") == 0) {
            if (!idat_seen) count_critical();
            idat_seen = true;
            // Only an IDAT directly after an fcTL counts: fcTL at index 1 and IDAT at index 2 sets
            // the flag; an IDAT at index 3 after a tEXt at 2 does not.
            if (latest_fctl != SIZE_MAX && chunk_index == latest_fctl + 1) idat_after_fctl = true;
        } else if (std::strcmp(type, "acTL") == 0) {
            ctx.animated = 1;
            actl_seen = true;
        } else if (std::strcmp(type, "fcTL") == 0) {
            if (ctx.frame_count < 0xFFFF) ++ctx.frame_count;
            ctx.animated = 1;
            // The dispose and blend bytes exist only in a complete fcTL.
            if (chunk.length >= fctl_length && chunk.data[fctl_blend_offset] == blend_over &&
                ctx.blend_over_count < 0xFFFF)
                ++ctx.blend_over_count;
            latest_fctl = chunk_index;
            fctl_seen = true;
        } else if (std::strcmp(type, "fdAT") == 0) {
            ctx.animated = 1;
            fdat_seen = true;
        } else if (std::strcmp(type, "iCCP") == 0) {
            ctx.has_icc = 1;
        } else if (std::strcmp(type, "PLTE") == 0) {
            ctx.plte_length = clamp_u16(chunk.length);
        } else if (std::strcmp(type, "tRNS") == 0) {
            ctx.trns_length = clamp_u16(chunk.length);
        } else if (std::strcmp(type, "bKGD") == 0) {
            ctx.bkgd_length = clamp_u16(chunk.length);
        }
    }
    // A walk that stopped on a truncated chunk or a NUL type byte refuses the file, though the
    // facts gathered from the chunks before it stay in ctx.
    if (walk.status() != chunk_walk_status::ok) return refuse(ctx);

    // An animation needs all of acTL, fcTL, fdAT and a default image that is its first frame.
    if (ctx.animated && !(actl_seen && fctl_seen && fdat_seen && idat_after_fctl)) {
        // Unlike the other refusals, a refused animation also has its critical-chunk count cleared
        // in ctx.
        ctx.critical_chunks = 0;
        return refuse(ctx);
    }
    // IHDR, the first IDAT and IEND give a count of 3; a file lacking any one of them reaches at
    // most 2, unless another counted chunk repeats.
    if (ctx.critical_chunks <= 2) return refuse(ctx);

    if (!ctx.has_icc) ctx.keep_icc = 0;
    const uint32_t file_type = state.png_info.color_mode.color_type;
    // A grey or RGB file can only be transparent through a tRNS colour key, so without one no
    // output alpha is possible; palette and alpha types leave the flag as it was.
    if ((file_type == zelkpng::kColorGrey || file_type == zelkpng::kColorRgb) && ctx.trns_length == 0)
        ctx.alpha_possible = 0;
    ctx.pixel_count = width * height;  // at most max_png_pixels, so it fits
    // which_file reads the colour type from png_info as read_png_header left it.
    read_color_type(which_file, state, ctx);
    ctx.channels = 4;
    return code;
}

void read_color_type(uint8_t which, const zelkpng::State& state, file_context& ctx) {
    const uint32_t type =
        which == which_encoded ? state.encoded_mode.color_type : state.png_info.color_mode.color_type;
    const bool known = type == zelkpng::kColorGrey || type == zelkpng::kColorRgb || type == zelkpng::kColorPalette ||
                       type == zelkpng::kColorGreyAlpha;
    // Only grey (0), RGB (2), palette (3) and grey-alpha (4) are kept; every other value is
    // recorded as RGBA.
    ctx.color_type = static_cast<uint8_t>(known ? type : zelkpng::kColorRgba);
}

void recount_palette_alpha(const zelkpng::State& state, file_context& ctx) {
    const zelkpng::PngColorMode& mode = state.png_info.color_mode;
    if (mode.color_type != zelkpng::kColorPalette || ctx.trns_length == 0) return;
    uint16_t not_opaque = 0;
    // Palette entries are 4 bytes, RGBA, so alpha is byte 3; a null palette makes the loop run
    // zero times and sets trns_length to 0. Example: alphas 255, 128, 0, 255 give trns_length 2
    // and has_transparent 1.
    for (uint64_t i = 0; i < mode.palette_size && mode.palette; ++i) {
        const uint8_t alpha = mode.palette[4 * i + 3];
        if (alpha != 255) ++not_opaque;
        if (alpha == 0) ctx.has_transparent = 1;
    }
    // has_transparent is only set here, never cleared.
    ctx.trns_length = not_opaque;
}

void palette_fingerprint(uint8_t which, const zelkpng::State& state, file_context& ctx) {
    const zelkpng::PngColorMode& mode = which == which_encoded ? state.encoded_mode : state.png_info.color_mode;
    // The encoded palette is fingerprinted whatever the colour type; the file's palette only for a
    // palette image.
    if (which != which_encoded && mode.color_type != zelkpng::kColorPalette) return;
    uint32_t sum = 0;
    const uint64_t entries = mode.palette ? mode.palette_size : 0;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint8_t* entry = mode.palette + 4 * i;
        // Example: entries (10, 20, 30, 255) and (1, 2, 3, 0) give sum 315, since the transparent
        // entry is skipped, and entries 2, since the count includes it.
        if (entry[3] != 0) sum += uint32_t(entry[0]) + entry[1] + entry[2] + entry[3];
    }
    ctx.palette_fingerprint_sum = sum;
    ctx.palette_fingerprint_entries = static_cast<uint16_t>(entries);
    ctx.palette_fingerprinted = 1;
}

uint8_t choose_color_type(const uint8_t* pixels, const zelkpng::State& state, file_context& ctx) {
    const zelkpng::PngColorMode& file_mode = state.png_info.color_mode;
    // Example: a truecolour file with a 768-byte PLTE gets 0, a palette file of 16 entries gets
    // 16; a recorded length of 0, 1 or 2 is left as it is.
    if (ctx.plte_length > 2)
        ctx.plte_length =
            file_mode.color_type == zelkpng::kColorPalette ? static_cast<uint16_t>(file_mode.palette_size) : 0;

    const bool opaque = ctx.translucent_count == 0;
    if (ctx.all_grey && !opaque) {
        // A translucent grey image whose alpha is a single value takes plain grey with the
        // grey-alpha limit, not grey with alpha.
        ctx.color_type = ctx.single_alpha ? zelkpng::kColorGrey : zelkpng::kColorGreyAlpha;
        ctx.color_limit = grey_alpha_color_limit;
    } else if (ctx.all_grey) {
        ctx.color_type = zelkpng::kColorGrey;
        ctx.color_limit = grey_color_limit;
    } else if (ctx.plte_length != 0) {
        ctx.color_type = zelkpng::kColorPalette;
        ctx.color_limit = palette_color_limit;
    } else {
        // This branch leaves ctx.color_limit at whatever value it already held.
        ctx.color_type = opaque || ctx.single_alpha ? zelkpng::kColorRgb : zelkpng::kColorRgba;
    }

    // The colour type and its limit are set before count_colors, which counts against them.
    if (count_colors(pixels, ctx) != result_ok) return result_failed;
    // Example: an RGBA image found to hold 200 colours is switched to palette output; one of 300
    // colours keeps RGBA, and grey output stays grey at any count.
    if (ctx.unique_colors >= 1 && ctx.unique_colors <= 256 && ctx.color_type != zelkpng::kColorGrey &&
        ctx.color_type != zelkpng::kColorPalette)
        ctx.color_type = zelkpng::kColorPalette;
    return result_ok;
}
