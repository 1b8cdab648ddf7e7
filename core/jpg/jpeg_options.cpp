// Option resolution and the level, quality and scale rules of the JPEG road.
#include "jpg/jpeg_options.h"

#include <algorithm>
#include <cmath>

#include "run_options.h"

namespace {

// Nearest integer, halves away from zero, of a single-precision product.
long nearest(float v) { return std::lround(v); }

}  // namespace

void resolve_jpeg_options(file_context& ctx) {
    const uint8_t components = ctx.channels;
    bool grey_rule = true;  // false: a four-component file skips the grey rule below
    if (ctx.strip == strip_keep) {
        ctx.to_srgb = 0;
        ctx.rotate = 0;
        if (components == 4) {
            ctx.mode = mode_lossless;
            ctx.all_grey = 0;
            grey_rule = false;
        }
    } else if (ctx.to_srgb) {
        ctx.rotate = 0;
        if (components == 4) {
            if (ctx.has_icc) {
                ctx.all_grey = 0;
                grey_rule = false;
            } else if (ctx.strip == strip_all) {
                ctx.result = result_cmyk_kept;
                return;
            } else {
                ctx.mode = mode_lossless;
                ctx.all_grey = 0;
                grey_rule = false;
            }
        }
    } else if (components == 4) {
        if (ctx.strip == strip_all) {
            ctx.result = result_cmyk_kept;
            return;
        }
        ctx.mode = mode_lossless;
        ctx.all_grey = 0;
        grey_rule = false;
    }

    // A colour file with an ICC profile stays in colour even when its pixels are all grey: as
    // one component it would lose the profile, or carry an RGB profile it cannot use.
    if (grey_rule && components == 3 && ctx.all_grey && ctx.has_icc) ctx.all_grey = 0;
    bool skip_icc_rule = false;
    if (grey_rule && (components == 1 || ctx.all_grey)) {
        ctx.to_srgb = 0;
        // A one-component picture keeps a profile made for grey pictures: it describes the file's
        // own tones. Any other profile cannot describe one grey component.
        if (components != 1 || !ctx.has_icc || !ctx.icc_grey) {
            ctx.has_icc = 0;
            ctx.keep_icc = 0;
        }
        skip_icc_rule = true;
    }
    if (!skip_icc_rule && !ctx.has_icc) ctx.keep_icc = 0;

    if (ctx.orientation == 1) ctx.keep_exif = 0;
    if (ctx.jpeg_level == level_unset) ctx.jpeg_level = ctx.mode == mode_lossless ? 1 : 0;
}

void apply_jpeg_level(j_compress_ptr cinfo, int level) {
    cinfo->num_scans = 0;
    cinfo->scan_info = nullptr;
    switch (level) {
    case 0:
        cinfo->optimize_coding = FALSE;
        break;
    case 1:
        cinfo->optimize_coding = TRUE;
        break;
    case 2:
        cinfo->optimize_coding = TRUE;
        jpeg_simple_progression(cinfo);
        break;
    default:
        cinfo->optimize_coding = TRUE;
        break;
    }
    cinfo->write_JFIF_header = FALSE;
    cinfo->write_Adobe_marker = FALSE;
}

void clamp_jpeg_quality(file_context& ctx) {
    if (ctx.quality >= 99) {
        ctx.quality = 99;
    } else if (ctx.noisy) {
        ctx.quality = std::max<uint8_t>(ctx.quality, 70);
    } else {
        ctx.quality = std::max<uint8_t>(ctx.quality, 80);
    }
}

void choose_jpeg_scale(file_context& ctx) {
    const long target = ctx.resize;
    const float w = float(ctx.width), h = float(ctx.height);
    auto longer = [&](float f) { return std::max(nearest(w * f), nearest(h * f)); };
    if (longer(0.5f) <= target) {
        // keeps its value
    } else if (longer(0.25f) <= target) {
        ctx.jpeg_scale = 2;
    } else if (longer(0.125f) <= target) {
        ctx.jpeg_scale = 4;
    } else {
        ctx.jpeg_scale = 8;
    }
    const uint32_t long_side = ctx.width >= ctx.height ? ctx.width : ctx.height;
    if (uint32_t(target) >= long_side || target < 24 || target > 4096) {
        ctx.jpeg_scale = 1;
        ctx.resize = 0;
    }
}
