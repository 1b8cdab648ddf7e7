// The three option rules that refuse a file or settle its transparency, ICC and sRGB switches.
#include "option_rules.h"

uint8_t option_conflicts(const file_context& ctx, uint8_t kind) {
    uint8_t conflicts = 0;
    if (kind == kind_png && ctx.no_alpha && ctx.resize != 0) conflicts |= conflict_noalpha_resize;
    if ((kind == kind_png || kind == kind_jpeg) && ctx.mode == mode_lossless) {
        if (ctx.to_srgb) conflicts |= conflict_lossless_srgb;
        if (ctx.resize != 0) conflicts |= conflict_lossless_resize;
    }
    return conflicts;
}

void check_conflicts(file_context& ctx, uint8_t kind) {
    if (option_conflicts(ctx, kind) != 0) ctx.result = result_failed;
}

void decide_keep_alpha(file_context& ctx) {
    if (ctx.translucent_count == 0) {
        ctx.keep_alpha = (ctx.trns_length != 0 && !ctx.no_alpha) ? 1 : 0;
    } else if (ctx.no_alpha) {
        ctx.keep_alpha = 0;
    } else if (ctx.trns_length != 0) {
        ctx.keep_alpha = 1;
    }
}

void reconcile_flags(file_context& ctx) {
    if (!ctx.has_icc) {
        ctx.to_srgb = 0;
        ctx.keep_icc = 0;
    } else if (ctx.to_srgb) {
        ctx.keep_icc = 0;  // the pixels are converted; the profile is not carried
    }
    if (ctx.strip == strip_all) ctx.keep_icc = 0;
    if (ctx.all_grey) {
        // Grey content is not converted; its pixels still need their profile, which step 1
        // dropped on the promise of a conversion.
        if (ctx.to_srgb && ctx.strip != strip_all) ctx.keep_icc = 1;
        ctx.to_srgb = 0;
        ctx.has_icc = 0;
    }
    if (ctx.translucent_count == 0) ctx.single_alpha = 0;
}
