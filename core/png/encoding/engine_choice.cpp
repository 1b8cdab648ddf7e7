// Which deflate engine and which row-filter strategy an encode uses, by PNG level, colour type,
// image size and the image statistics. Level 0xFF (unset) compares above every level.
#include "png/encoding/deflate_engines.h"

namespace {

// Pixel-count steps of the engine and filter choices.
constexpr uint32_t small_image = 147455;
constexpr uint32_t medium_image = 3686400;
constexpr uint32_t large_image = 10061584;
constexpr uint32_t huge_image = 16777216;
constexpr uint32_t tiny_image = 65536;           // more iterations of the optimal parse below this
constexpr uint32_t single_thread_image = 639999; // grey and palette finals stay on one thread up to here
constexpr uint32_t streamed_rgba_image = 2795584;  // RGBA above this filters by running-stream trials
constexpr uint32_t filter_trial_limit = 67108863;
constexpr uint32_t many_colors = 1280;

bool grey_or_palette(uint8_t color_type) {
    return color_type == zelkpng::kColorGrey || color_type == zelkpng::kColorPalette;
}

// The quick engine for trial encodes.
void choose_quick_engine(zelkpng::State& state, file_context& ctx) {
    const uint8_t level = ctx.png_level;
    const uint32_t pixels = ctx.pixel_count;
    const uint64_t similar = uint64_t(ctx.translucent_pct) + ctx.equal_pct;
    const uint64_t differing = ctx.diff_right_pct;

    uint8_t preliminary = engine_level0;
    if (ctx.color_type == zelkpng::kColorPalette ||
        (similar > 70 && (differing > 20 || (similar > 90 && differing <= 7 && ctx.unique_colors <= 4095))))
        preliminary = engine_level7;

    if (ctx.few_colors) {
        if (level > 2)
            set_optimal_engine(5, level == 3 ? 2 : 8, state, ctx);
        else
            set_deflate_engine(ctx.noisy ? engine_level7 : engine_level11, state, ctx);
    } else if (ctx.noisy) {
        if (level <= 2) {
            set_deflate_engine(engine_level7, state, ctx);
        } else if (level == 3) {
            const uint8_t id = pixels <= small_image    ? engine_level11
                               : pixels <= medium_image ? engine_level10
                               : pixels <= large_image  ? engine_level9
                                                        : engine_level8;
            set_deflate_engine(id, state, ctx);
        } else if (pixels <= large_image) {
            set_deflate_engine(engine_level8, state, ctx);
        } else if (ctx.thread_budget > 3) {
            set_optimal_engine(5, 1, state, ctx);
        } else {
            set_deflate_engine(engine_level9, state, ctx);
        }
    } else {
        set_deflate_engine(preliminary, state, ctx);
    }
}

// The final engine of a lossless search.
void choose_final_engine(zelkpng::State& state, file_context& ctx) {
    const uint8_t level = ctx.png_level;
    const uint32_t pixels = ctx.pixel_count;
    const uint8_t type = ctx.color_type;

    if (level == 0) {
        const bool big_palette = type == zelkpng::kColorPalette && ctx.unique_colors > 96;
        set_deflate_engine(big_palette ? engine_level9 : engine_level8, state, ctx);
    } else if (level == 1) {
        const uint8_t id = pixels <= small_image                 ? engine_level11
                           : pixels <= medium_image              ? engine_level10
                           : pixels <= large_image || type == zelkpng::kColorPalette  ? engine_level9
                           : pixels <= huge_image                ? engine_level89
                                                                 : engine_level88;
        set_deflate_engine(id, state, ctx);
    } else if (level == 2) {
        if (pixels <= small_image)
            set_deflate_engine(engine_level13, state, ctx);
        else if (pixels <= large_image)
            set_deflate_engine(engine_level12, state, ctx);
        else if (ctx.thread_budget <= 3)
            set_deflate_engine(engine_level10, state, ctx);
        else
            set_optimal_engine(5, 2, state, ctx);
    } else {
        // Level 3 and above: always the optimal-parse engine; iterations double above level 3.
        const bool above_3 = level > 3;
        uint8_t engine_level, iterations;
        bool one_thread = false;
        if (!grey_or_palette(type)) {
            engine_level = 5;
            if (ctx.prefer_trial_b)
                iterations = pixels <= tiny_image ? (above_3 ? 14 : 10) : (above_3 ? 8 : 4);
            else
                iterations = above_3 ? 4 : 2;
        } else {
            engine_level = 7;
            if (ctx.prefer_trial_b || pixels <= single_thread_image) {
                iterations = above_3 ? 4 : 2;
                one_thread = true;
            } else {
                iterations = above_3 ? 8 : 4;
            }
        }
        if (one_thread) ctx.thread_budget = 1;
        set_optimal_engine(engine_level, iterations, state, ctx);
    }
}

}  // namespace

void choose_deflate_engine(bool quick, zelkpng::State& state, file_context& ctx) {
    if (quick)
        choose_quick_engine(state, ctx);
    else
        choose_final_engine(state, ctx);
}

void choose_lossy_deflate_engine(zelkpng::State& state, file_context& ctx) {
    const bool noisy = ctx.noisy != 0;
    uint8_t id;
    switch (ctx.png_level) {
    case 0: id = noisy ? engine_literal : engine_level8; break;
    case 1: id = noisy ? 6 : engine_level88; break;  // 6 selects the literal-only level too
    case 2: id = noisy ? engine_level8 : engine_level9; break;
    case 4: id = engine_level12; break;
    default: id = noisy ? engine_level9 : engine_level10; break;  // level 3 and unset
    }
    set_deflate_engine(id, state, ctx);
}

void choose_filter_strategy(zelkpng::State& state, file_context& ctx) {
    const uint8_t type = ctx.color_type;
    const uint32_t pixels = ctx.pixel_count;
    uint8_t strategy = zelkpng::kFilterEntropy;
    if (ctx.png_level >= 2) {
        switch (type) {
        case zelkpng::kColorGrey: strategy = zelkpng::kFilterMinimumSum; break;
        case zelkpng::kColorRgb: strategy = zelkpng::kFilterRowTrialsRle; break;
        case zelkpng::kColorRgba:
            strategy = pixels <= streamed_rgba_image ? zelkpng::kFilterRowTrialsRle
                                                     : zelkpng::kFilterStreamTrialsRleLight;
            break;
        default: strategy = zelkpng::kFilterEntropy; break;
        }
    }
    // The trial strategies pay off for grey content or many colours only.
    if (strategy == zelkpng::kFilterRowTrialsRle || strategy == zelkpng::kFilterStreamTrialsRleLight) {
        const bool many = ctx.unique_colors > many_colors && pixels <= filter_trial_limit;
        if (!ctx.all_grey && !many) strategy = zelkpng::kFilterEntropy;
    }
    if (ctx.alt_filter)
        strategy = pixels < ctx.pixel_threshold && type != zelkpng::kColorGrey && type != zelkpng::kColorGreyAlpha
                       ? zelkpng::kFilterStreamTrialsRle
                       : zelkpng::kFilterEntropy;
    set_filter_strategy(strategy, state, ctx);
}

void set_filter_strategy(uint8_t id, zelkpng::State& state, file_context& ctx) {
    state.encoder_settings.filter_strategy = id >= 3 && id <= 14 ? uint32_t{id} : uint32_t{zelkpng::kFilterNone};
    ctx.filter_id = id;
}
