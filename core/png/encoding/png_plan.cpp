// The plans of the PNG levels.
#include "png/encoding/png_plan.h"

#include "png/encoding/deflate_engines.h"
#include "run_options.h"

namespace {

// The optimal parse as the animated writer's engine.
engine_choice apng_optimal(uint8_t level, uint8_t iterations) {
    // The {} start leaves id 0 and one_thread false, so the optimal parse is free to use the
    // file's thread budget.
    engine_choice c{};
    c.optimal = true;
    c.level = level;
    c.iterations = iterations;
    return c;
}

// Only the id is set: optimal stays false and level and iterations stay 0.
engine_choice apng_level_based(uint8_t id) {
    engine_choice c{};
    c.id = id;
    return c;
}

}  // namespace

// Each case names every field in declaration order, as C++ designated initialisers require, so a
// new png_plan field has to be added to all six returns.
png_plan png_plan_for_level(uint8_t level) {
    switch (level) {
    // Level 0 is the only plan with the reduced search and the average filter for large noisy
    // images, and it makes neither filter nor colour-type trials.
    case 0:
        return {
            .level = level,
            .reduced_search = true,
            .quick_engine = quick_engine_rule::level_based,
            .few_colors_iterations = 0,
            .final_engine = final_engine_rule::level_8,
            .final_iterations = {},
            .lossy_engine = engine_level8,
            .lossy_engine_noisy = engine_literal,
            .apng_engine = apng_level_based(engine_level8),
            .filter_trials = false,
            .color_type_trials = false,
            .large_noisy_filter = zelkpng::kFilterAverage,
            .palette_exclusion = false,
            .stream_filter_trial = false,
            .grey_minimum_sum_trial = false,
            .packed_depth_trial = false,
            .noisy_palette_preset = 8,
            .palette_band = tuning_band::low,
            .adjacency_refinement = 22.0f,
            .apng_keep_small_palettes = false,
        };
    // Level 1 adds colour-type trials and picks its final engine by image size; its animated
    // frames use engine id 9.
    case 1:
        return {
            .level = level,
            .reduced_search = false,
            .quick_engine = quick_engine_rule::level_based,
            .few_colors_iterations = 0,
            .final_engine = final_engine_rule::fast_sizes,
            .final_iterations = {},
            .lossy_engine = engine_level88,
            .lossy_engine_noisy = engine_literal_lossy,
            .apng_engine = apng_level_based(engine_level9),
            .filter_trials = false,
            .color_type_trials = true,
            .large_noisy_filter = zelkpng::kFilterEntropy,
            .palette_exclusion = false,
            .stream_filter_trial = false,
            .grey_minimum_sum_trial = false,
            .packed_depth_trial = false,
            .noisy_palette_preset = 8,
            .palette_band = tuning_band::low,
            .adjacency_refinement = 22.0f,
            .apng_keep_small_palettes = false,
        };
    // Level 2 adds filter trials; its two plain iterations serve the optimal parse that
    // strong_sizes picks for very large images on more than 3 threads.
    case 2:
        return {
            .level = level,
            .reduced_search = false,
            .quick_engine = quick_engine_rule::level_based,
            .few_colors_iterations = 0,
            .final_engine = final_engine_rule::strong_sizes,
            .final_iterations = {.plain = 2, .filtered = 0, .filtered_small = 0},
            .lossy_engine = engine_level9,
            .lossy_engine_noisy = engine_level8,
            .apng_engine = apng_level_based(engine_level10),
            .filter_trials = true,
            .color_type_trials = true,
            .large_noisy_filter = zelkpng::kFilterEntropy,
            .palette_exclusion = false,
            .stream_filter_trial = false,
            .grey_minimum_sum_trial = false,
            .packed_depth_trial = false,
            .noisy_palette_preset = 8,
            .palette_band = tuning_band::low,
            .adjacency_refinement = 22.0f,
            .apng_keep_small_palettes = false,
        };
    // Level 3 is the first plan whose final engine is always the optimal parse, and the first to
    // try minimum-sum grey filtering and 8-bit packed depths, to use preset 55 and to keep small
    // palette animations.
    case 3:
        return {
            .level = level,
            .reduced_search = false,
            .quick_engine = quick_engine_rule::by_size,
            .few_colors_iterations = 2,
            .final_engine = final_engine_rule::optimal,
            .final_iterations = {.plain = 2, .filtered = 4, .filtered_small = 10},
            .lossy_engine = engine_level10,
            .lossy_engine_noisy = engine_level9,
            .apng_engine = apng_optimal(2, 1),
            .filter_trials = true,
            .color_type_trials = true,
            .large_noisy_filter = zelkpng::kFilterEntropy,
            .palette_exclusion = false,
            .stream_filter_trial = false,
            .grey_minimum_sum_trial = true,
            .packed_depth_trial = true,
            .noisy_palette_preset = 55,
            .palette_band = tuning_band::level_3,
            .adjacency_refinement = 22.0f,
            .apng_keep_small_palettes = true,
        };
    // Level 4 adds the palette exclusion list and the stream filter trial, reads the high tuning
    // band, and uses engine id 12 for both lossy engines.
    case 4:
        return {
            .level = level,
            .reduced_search = false,
            .quick_engine = quick_engine_rule::strongest,
            .few_colors_iterations = 8,
            .final_engine = final_engine_rule::optimal,
            .final_iterations = {.plain = 4, .filtered = 8, .filtered_small = 14},
            .lossy_engine = engine_level12,
            .lossy_engine_noisy = engine_level12,
            .apng_engine = apng_optimal(6, 4),
            .filter_trials = true,
            .color_type_trials = true,
            .large_noisy_filter = zelkpng::kFilterEntropy,
            .palette_exclusion = true,
            .stream_filter_trial = true,
            .grey_minimum_sum_trial = true,
            .packed_depth_trial = true,
            .noisy_palette_preset = 55,
            .palette_band = tuning_band::high,
            .adjacency_refinement = 22.0f,
            .apng_keep_small_palettes = true,
        };
    // Every level from 5 upward lands here too, which is what lets raising level 4 give this plan.
    default:
        // Unset, and level 4 raised for palette output: the searches of level 4, the lossy
        // engines of level 3, and one refinement step more for the adjacency orderings.
        return {
            .level = level,
            .reduced_search = false,
            .quick_engine = quick_engine_rule::strongest,
            .few_colors_iterations = 8,
            .final_engine = final_engine_rule::optimal,
            .final_iterations = {.plain = 4, .filtered = 8, .filtered_small = 14},
            .lossy_engine = engine_level10,
            .lossy_engine_noisy = engine_level9,
            .apng_engine = apng_optimal(6, 4),
            .filter_trials = true,
            .color_type_trials = true,
            .large_noisy_filter = zelkpng::kFilterEntropy,
            .palette_exclusion = true,
            .stream_filter_trial = true,
            .grey_minimum_sum_trial = true,
            .packed_depth_trial = true,
            .noisy_palette_preset = 55,
            .palette_band = tuning_band::high,
            .adjacency_refinement = 23.0f,
            .apng_keep_small_palettes = true,
        };
    }
}

// Example: a level-3 plan raises to the level-4 plan; a level-4 plan raises to level 5, which
// falls to the default case, and raising that gives 6, still the default plan.
png_plan raised_png_plan(const png_plan& plan) {
    // level_unset is tested before the addition, so an unset plan is returned unchanged.
    if (plan.level == level_unset) return plan;
    return png_plan_for_level(static_cast<uint8_t>(plan.level + 1));
}
