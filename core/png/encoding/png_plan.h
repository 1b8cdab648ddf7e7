// What a PNG level does: the plan of a level names every choice of the still and animated PNG
// searches that depends on the level (which search runs, which trials it makes, the rules of its
// deflate engines and row filters, the palette-table band, the animated writer's engine). The
// plan is made once per file from "-png-sN" (png_plan_for_level) and travels in the file's
// context; the searches read the plan, never the level. The engine and filter choosers
// (deflate_engines.h) apply its rules to the image facts at the moment they choose.
#pragma once

#include <cstdint>

// How the quick engine of trial encodes treats images of 1 to 16 colours and noisy images (other
// images take id 0 or 7 at every level).
enum class quick_engine_rule : uint8_t {
    level_based,  // few colours: id 11 (7 when also noisy); noisy: id 7
    by_size,      // few colours: the optimal parse; noisy: ids 11, 10, 9 or 8 by image size
    strongest,    // few colours: the optimal parse; noisy: id 8, above 10,061,584 pixels the
                  // optimal parse when more than 3 threads are at hand, else id 9
};

// The final engine of the lossless searches.
enum class final_engine_rule : uint8_t {
    level_8,     // id 8; id 9 for a palette of more than 96 colours
    fast_sizes,  // ids 11, 10, 9, 89 or 88 by image size (9 for every larger palette image)
    strong_sizes,  // ids 13 or 12 by image size; above 10,061,584 pixels the optimal parse
                   // (final_iterations.plain) when more than 3 threads are at hand, else id 10
    optimal,     // always the optimal parse (final_iterations)
};

// Iterations of the optimal parse as the final engine.
struct final_iteration_counts {
    uint8_t plain;           // no filtered win; grey and palette output kept on one thread
    uint8_t filtered;        // a filtered win for truecolour output; large grey or palette output
    uint8_t filtered_small;  // a filtered win for truecolour output of at most 65,536 pixels
    bool operator==(const final_iteration_counts&) const = default;
};

// A deflate engine as a search decides it: a level of the level-based library by engine id
// (deflate_engines.h), or the optimal-parse engine with its level and iterations (its threads are
// the file's thread budget when it is installed). A plain record, as the file's context holds
// one: make it with {} so that every field starts at 0.
struct engine_choice {
    bool optimal;
    uint8_t id;           // level-based engine id
    uint8_t level;        // optimal parse: its level
    uint8_t iterations;   // optimal parse: its iterations
    bool one_thread;      // final engines: the optimal parse runs on one thread, and from here on
                          // so does the rest of the file (thread_budget := 1)
    bool operator==(const engine_choice&) const = default;
};

// Rows of the palette tuning table apply by level band.
enum class tuning_band : uint8_t {
    low = 0,      // levels 0 to 2
    level_3 = 1,  // level 3
    high = 2,     // level 4 and above, and the unset level
};

struct png_plan {
    // The level the plan was made for (level_unset included); read only to raise the plan.
    uint8_t level;

    // Still road: lossless images take the quick level-0 search instead of the lossless search.
    bool reduced_search;

    // Deflate engines.
    quick_engine_rule quick_engine;
    uint8_t few_colors_iterations;  // the quick optimal parse of 1 to 16 colours (by_size, strongest)
    final_engine_rule final_engine;
    final_iteration_counts final_iterations;  // the final optimal parse (rules optimal, strong_sizes)
    uint8_t lossy_engine;           // engine id of the posterised and quantised encodes
    uint8_t lossy_engine_noisy;     // the same for noisy images
    engine_choice apng_engine;      // the animated writer's frames, in the zlib container

    // Row filters: the trial strategies chosen by colour type (else the entropy filter for all).
    bool filter_trials;

    // Lossless search.
    bool color_type_trials;           // noisy images try grey output and their own type; without,
                                      // the literal-only engine is their final engine
    uint8_t large_noisy_filter;       // row filter of noisy images too large for those trials
    bool palette_exclusion;           // the palette exclusion list is consulted before the tables
    bool stream_filter_trial;         // colourful images get a filter trial against a running stream
    bool grey_minimum_sum_trial;      // grey output of a filtered win also tries the minimum-sum filter
    bool packed_depth_trial;          // 5 to 16 colours are also tried at 8 bits per sample
    uint8_t noisy_palette_preset;     // palette preset of noisy palette output after a filtered win
    tuning_band palette_band;         // which rows of the palette tuning table apply
    float adjacency_refinement;       // fourth weight of the adjacency palette presets

    // Animated road: a palette animation of up to 127 colours whose rows the writer does not
    // filter keeps its palette frames (no conversion to grey).
    bool apng_keep_small_palettes;

    bool operator==(const png_plan&) const = default;
};

// The plan of PNG level `level` (0 to 4; level_unset, and any level above 4, plan the most
// thorough search). This function is the one place that says what each level does.
png_plan png_plan_for_level(uint8_t level);

// The plan of the level one higher: what the lossless search uses for palette output. An unset
// level stays unset; level 4 raised plans like the unset level.
png_plan raised_png_plan(const png_plan& plan);
