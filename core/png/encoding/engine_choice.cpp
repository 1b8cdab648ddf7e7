// Which deflate engine and which row-filter strategy an encode uses: the rules the file's plan
// names, applied to the colour type, the image size, the thread budget and the image statistics.
#include "png/encoding/deflate_engines.h"

namespace {

// Pixel-count steps of the engine and filter choices.
constexpr uint32_t small_image = 147455;
constexpr uint32_t medium_image = 3686400;
constexpr uint32_t large_image = 10061584;
constexpr uint32_t huge_image = 16777216;
constexpr uint32_t tiny_image = 65536;           // more iterations of the optimal parse up to here
constexpr uint32_t single_thread_image = 639999; // grey and palette finals stay on one thread up to here
constexpr uint32_t streamed_rgba_image = 2795584;  // RGBA above this filters by running-stream trials
constexpr uint32_t filter_trial_limit = 67108863;
constexpr uint32_t many_colors = 1280;
constexpr uint32_t big_palette_colors = 96;      // level 0's final engine goes one level up above this
constexpr uint32_t similar_quick_colors = 4095;  // very similar images up to this many colours take id 7

// The optimal parse needs more than this many threads to be worth it on the largest images.
constexpr uint8_t optimal_parse_threads = 3;
// Levels of the optimal parse: grey and palette output as the final engine, everything else.
constexpr uint8_t optimal_level_grey_palette = 7;
constexpr uint8_t optimal_level_other = 5;
// Iterations of the quick optimal parse for noisy images too large for the level-based library.
constexpr uint8_t huge_noisy_iterations = 1;

bool grey_or_palette(uint8_t color_type) {
    return color_type == zelkpng::kColorGrey || color_type == zelkpng::kColorPalette;
}

engine_choice level_based(uint8_t id) {
    engine_choice c{};
    c.id = id;
    return c;
}

engine_choice optimal_parse(uint8_t level, uint8_t iterations, bool one_thread = false) {
    engine_choice c{};
    c.optimal = true;
    c.level = level;
    c.iterations = iterations;
    c.one_thread = one_thread;
    return c;
}

// The quick engine for trial encodes.
engine_choice choose_quick_engine(const file_context& ctx) {
    const png_plan& plan = ctx.plan;
    const uint32_t pixels = ctx.pixel_count;

    if (ctx.few_colors) {
        if (plan.quick_engine == quick_engine_rule::level_based)
            return level_based(ctx.noisy ? engine_level7 : engine_level11);
        return optimal_parse(optimal_level_other, plan.few_colors_iterations);
    }
    if (ctx.noisy) {
        switch (plan.quick_engine) {
        case quick_engine_rule::level_based: return level_based(engine_level7);
        case quick_engine_rule::by_size:
            return level_based(pixels <= small_image    ? engine_level11
                               : pixels <= medium_image ? engine_level10
                               : pixels <= large_image  ? engine_level9
                                                        : engine_level8);
        case quick_engine_rule::strongest:
            if (pixels <= large_image) return level_based(engine_level8);
            if (ctx.thread_budget > optimal_parse_threads)
                return optimal_parse(optimal_level_other, huge_noisy_iterations);
            return level_based(engine_level9);
        }
    }
    // Palettes and very similar neighbours: id 7; everything else id 0.
    const uint64_t similar = uint64_t(ctx.translucent_pct) + ctx.equal_pct;
    const uint64_t differing = ctx.diff_right_pct;
    const bool alike = similar > 90 && differing <= 7 && ctx.unique_colors <= similar_quick_colors;
    if (ctx.color_type == zelkpng::kColorPalette || (similar > 70 && (differing > 20 || alike)))
        return level_based(engine_level7);
    return level_based(engine_level0);
}

// The final engine of a lossless search.
engine_choice choose_final_engine(const file_context& ctx) {
    const png_plan& plan = ctx.plan;
    const uint32_t pixels = ctx.pixel_count;
    const uint8_t type = ctx.color_type;

    switch (plan.final_engine) {
    case final_engine_rule::level_8: {
        const bool big_palette = type == zelkpng::kColorPalette && ctx.unique_colors > big_palette_colors;
        return level_based(big_palette ? engine_level9 : engine_level8);
    }
    case final_engine_rule::fast_sizes:
        return level_based(pixels <= small_image                                       ? engine_level11
                           : pixels <= medium_image                                    ? engine_level10
                           : pixels <= large_image || type == zelkpng::kColorPalette  ? engine_level9
                           : pixels <= huge_image                                      ? engine_level89
                                                                                       : engine_level88);
    case final_engine_rule::strong_sizes:
        if (pixels <= small_image) return level_based(engine_level13);
        if (pixels <= large_image) return level_based(engine_level12);
        if (ctx.thread_budget <= optimal_parse_threads) return level_based(engine_level10);
        return optimal_parse(optimal_level_other, plan.final_iterations.plain);
    case final_engine_rule::optimal: break;
    }
    const final_iteration_counts& n = plan.final_iterations;
    if (!grey_or_palette(type)) {
        if (!ctx.prefer_trial_b) return optimal_parse(optimal_level_other, n.plain);
        return optimal_parse(optimal_level_other, pixels <= tiny_image ? n.filtered_small : n.filtered);
    }
    // Grey and palette output: one thread unless the image is large and the filtered trial lost.
    if (ctx.prefer_trial_b || pixels <= single_thread_image)
        return optimal_parse(optimal_level_grey_palette, n.plain, true);
    return optimal_parse(optimal_level_grey_palette, n.filtered);
}

}  // namespace

engine_choice choose_deflate_engine(bool quick, const file_context& ctx) {
    return quick ? choose_quick_engine(ctx) : choose_final_engine(ctx);
}

engine_choice choose_lossy_deflate_engine(const file_context& ctx) {
    return level_based(ctx.noisy ? ctx.plan.lossy_engine_noisy : ctx.plan.lossy_engine);
}

void choose_filter_strategy(zelkpng::State& state, file_context& ctx) {
    const uint8_t type = ctx.color_type;
    const uint32_t pixels = ctx.pixel_count;
    uint8_t strategy = zelkpng::kFilterEntropy;
    if (ctx.plan.filter_trials) {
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
