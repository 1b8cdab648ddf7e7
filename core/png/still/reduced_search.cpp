// The level-0 lossless search.
#include "png/still/reduced_search.h"

#include <limits>

#include "png/analysis/color_key.h"
#include "png/analysis/transparent_pixels.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/filter_types.h"
#include "png/encoding/palette_tables.h"
#include "png/still/lossless_trials.h"
#include "png/still/still_encode.h"

namespace {

// Grey and palette images of at most this many colours are written without filters.
constexpr uint32_t unfiltered_max_colors = 96;

// True when fully transparent pixels may have their colour changed before filtering. Alpha must be
// kept, the colour type must be numbered above palette, and the image must not have a single alpha
// value. A single-alpha image takes a colour key instead, and a palette image writes its colours
// as entries.
bool bleeds_transparent(const file_context& ctx) {
    return ctx.keep_alpha && ctx.color_type > zelkpng::kColorPalette && !ctx.single_alpha;
}

// One trial with a state of its own and the literal-only engine. The trial is interlaced as the
// final encode will be: its row filters are reused by that encode, and a filtered win may be
// decoded back into the road's state, which then takes the trial's interlace method. Returns the
// PNG's size, 0 when the trial has no result.
uint64_t encode_trial_reduced(std::vector<uint8_t>& pixels, std::vector<uint8_t>& out, bool filtered,
                              uint32_t interlace_method, file_context& ctx) {
    // A fresh state, so the trial never changes the road's state or engine. This is what lets two
    // trials run at once.
    zelkpng::State state;
    install_default_engine(state, ctx);
    state.png_info.interlace_method = interlace_method;
    // Transparent pixels are cleaned only when several alpha values are kept. Otherwise their
    // colours already carry a key or do not matter.
    if (!(ctx.keep_alpha && !ctx.single_alpha)) state.encoder_settings.clean_transparent = 0;
    set_deflate_engine(engine_literal_trial, state, ctx);
    zelkpng::PaletteOrderSettings order;
    load_palette_preset(0, order, ctx);
    if (filtered) {
        // Only the filtered trial bleeds colour into transparent pixels. In the parallel road this
        // runs on the copy, so the caller's pixels stay unbled.
        if (bleeds_transparent(ctx)) bleed_transparent_rgb(pixels.data(), ctx);
        set_filter_strategy(zelkpng::kFilterEntropy, state, ctx);
    } else {
        set_filter_strategy(zelkpng::kFilterNone, state, ctx);
    }
    // The code is not checked: a failed encode leaves `out` empty, so the size below comes out as
    // 0.
    encode_into(out, pixels, state, order, ctx);
    return has_result(out) ? out.size() : 0;
}

// The unfiltered trial on the caller's pixels into `unfiltered` and the filtered one on the copy
// into `filtered`, at once, each with its own context copy.
void reduced_trial_sections(std::vector<uint8_t>& pixels, std::vector<uint8_t>& copy,
                            std::vector<uint8_t>& unfiltered, std::vector<uint8_t>& filtered, uint64_t& size_a,
                            uint64_t& size_b, uint32_t interlace, const file_context& ctx) {
    // Each section writes through its own context, so the two trials never share writes to one
    // context.
    file_context ctx_a = ctx, ctx_b = ctx;
#pragma omp parallel sections num_threads(section_threads(2, ctx))
    {
#pragma omp section
        {
            // An exception inside a section counts as a trial with no result (size 0).
            if (!run_in_section([&] { size_a = encode_trial_reduced(pixels, unfiltered, false, interlace, ctx_a); }))
                size_a = 0;
        }
#pragma omp section
        {
            if (!run_in_section([&] { size_b = encode_trial_reduced(copy, filtered, true, interlace, ctx_b); }))
                size_b = 0;
        }
    }
    // Releases the team's idle threads, which would otherwise spin between files.
    release_section_threads();
}

}  // namespace

uint8_t search_reduced_encoding(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, zelkpng::State& state,
                                file_context& ctx) {
    zelkpng::PaletteOrderSettings order;
    std::vector<uint8_t> second, row_filters;

    // Transparent pixels.
    if (!ctx.keep_alpha) {
        // Alpha is dropped, so transparent colours carry no meaning to clean.
        state.encoder_settings.clean_transparent = 0;
    } else if (!ctx.single_alpha || ctx.color_type == zelkpng::kColorPalette) {
        // Every fully transparent pixel becomes black, so they all share one colour or palette
        // entry.
        set_transparent_rgb(pixels.data(), 0, 0, 0, ctx);
    } else {
        // One alpha value that is not in a palette is written as a colour key. From here on, the
        // image counts as opaque for every later step (keep_alpha 0).
        if (pick_transparent_color_key(pixels.data(), ctx) != result_ok) {
            out.clear();
            ctx.result = result_failed;
            return result_failed;
        }
        state.encoder_settings.clean_transparent = 0;
        ctx.keep_alpha = 0;
    }

    bool trials = true;
    bool keep_engine = false;  // the colour-type trials' literal-only engine stays the final engine
    if (ctx.color_type == zelkpng::kColorGrey || ctx.color_type == zelkpng::kColorPalette) {
        // Fewer pixels differing from their right neighbour than equal ones suggests flat content.
        // Such content gets preset 1 and no filter, while busier content gets preset 8 and the
        // entropy filter.
        const bool flat = ctx.diff_right_pct < ctx.equal_pct;
        load_palette_preset(flat ? 1 : 8, order, ctx);
        set_filter_strategy(flat ? zelkpng::kFilterNone : zelkpng::kFilterEntropy, state, ctx);
        // Few colours override both choices. For example, 40 colours take preset 0 and no filter.
        if (ctx.unique_colors <= unfiltered_max_colors) {
            load_palette_preset(0, order, ctx);
            set_filter_strategy(zelkpng::kFilterNone, state, ctx);
        }
        if (ctx.all_grey && ctx.translucent_pct == 0) {
            ctx.color_type = zelkpng::kColorGrey;
            force_output_mode(state, zelkpng::kColorGrey);
        } else if (ctx.color_type == zelkpng::kColorPalette) {
            // Palette images skip the two trials. A noisy one still tries colour-type variants,
            // and a return of 1 keeps their engine.
            trials = false;
            keep_engine = ctx.noisy && try_color_type_variants(pixels, second, state, order, ctx) == 1;
        }
    }

    if (trials && !ctx.noisy) {
        set_deflate_engine(engine_level0, state, ctx);
        update_parallel_trial_flag(ctx);
        const uint64_t no_result = std::numeric_limits<uint64_t>::max();
        uint64_t a = 0, b = 0;
        // In parallel, the unfiltered trial goes into `second` on the caller's pixels, and the
        // filtered one into `out` on a copy. Either way, `out` ends up holding the filtered trial,
        // which is what the row filters are read from below.
        if (ctx.parallel_trials) {
            std::vector<uint8_t> copy = pixels;
            reduced_trial_sections(pixels, copy, second, out, a, b, state.png_info.interlace_method, ctx);
        } else {
            set_filter_strategy(zelkpng::kFilterNone, state, ctx);
            encode_into(out, pixels, state, order, ctx);
            a = has_result(out) ? out.size() : 0;
            if (bleeds_transparent(ctx)) bleed_transparent_rgb(pixels.data(), ctx);
            // Grey-with-alpha pixels are replaced by their encode-decode round trip before the
            // filtered encode.
            if (ctx.color_type == zelkpng::kColorGreyAlpha) encode_decode_roundtrip(pixels, second, state, order, ctx);
            set_filter_strategy(zelkpng::kFilterEntropy, state, ctx);
            encode_into(out, pixels, state, order, ctx);
            b = has_result(out) ? out.size() : 0;
        }
        ctx.trial_size_a = static_cast<uint32_t>(a);
        ctx.trial_size_b = static_cast<uint32_t>(b);
        // A failed unfiltered trial becomes the largest size, so a filtered result wins. For
        // example, a = 0 and b = 500 gives the filtered trial. A failed filtered trial (b = 0)
        // always gives the unfiltered one.
        if (a == 0) a = no_result;
        // Ties go to the filtered trial: for a = b = 1000, the else branch runs.
        if (b == 0 || a < b) {
            set_filter_strategy(zelkpng::kFilterNone, state, ctx);
            // Undoes the bleed, so the unfiltered final encode sees black transparent pixels
            // again.
            if (bleeds_transparent(ctx)) set_transparent_rgb(pixels.data(), 0, 0, 0, ctx);
        } else {
            // The final encode reuses the filtered trial's row filters, read from `out`.
            reuse_row_filters(row_filters, out, ctx.height, state);
            ctx.filter_id = static_cast<uint8_t>(state.encoder_settings.filter_strategy);
            if (ctx.color_type == zelkpng::kColorRgba && ctx.translucent_pct > 2 && ctx.keep_alpha) {
                // For RGBA images with more than 2 percent translucent pixels, the pixels and
                // state take the filtered trial's decoded form. On failure, `out` is emptied and
                // the codec's error is returned.
                uint32_t code = decode_back(pixels, state, out, ctx);
                if (code != zelkpng::kOk) {
                    out.clear();
                    ctx.result = zelkpng::error_result_byte(code);
                    return ctx.result;
                }
            }
        }
    } else if (trials) {
        // A noisy non-palette image tries colour-type variants instead of the two trials.
        keep_engine = try_color_type_variants(pixels, second, state, order, ctx) == 1;
    }

    if (!keep_engine) {
        const engine_choice final_engine = choose_deflate_engine(false, ctx);
        if (final_engine.one_thread) ctx.thread_budget = 1;
        install_engine(final_engine, state, ctx);
    }
    // The final encode replaces whatever a trial left in `out`.
    uint32_t code = encode_into(out, pixels, state, order, ctx);
    ctx.result = zelkpng::error_result_byte(code);
    return ctx.result;
}
