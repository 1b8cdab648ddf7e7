// The per-file record: everything the stages of one file's pipeline know and decide about it.
// process_file makes one on its stack for each file, fills it with init_file_context and hands it
// to the PNG, animated-PNG and JPEG roads; the stages talk to each other only through it.
#pragma once

#include <cstdint>

#include "png/encoding/png_plan.h"
#include "run_options.h"

// Values of file_context::result. On the PNG road a codec failure leaves the codec's own error
// number there instead, and in the preview modes the result of encoding the display copy.
constexpr uint8_t result_ok = 0;           // success, nothing smaller found, or skipped
constexpr uint8_t result_failed = 1;       // refused or failed
constexpr uint8_t result_cmyk_kept = 2;    // a CMYK JPEG left unchanged under "-strip"

// Values of file_context::mode.
constexpr uint8_t mode_undecided = 0;
constexpr uint8_t mode_lossless = 1;
constexpr uint8_t mode_posterize = 2;
constexpr uint8_t mode_quantize = 3;

// Values of file_context::engine_family.
constexpr uint8_t engine_family_level = 1;
constexpr uint8_t engine_family_optimal = 2;

// file_context::table_preset when the tuning table has no preset for the image.
constexpr uint8_t table_preset_none = 0xFF;

struct file_context {
    // Options for this file.
    uint8_t preview;
    uint8_t preview_original;
    uint8_t preview_check;
    uint8_t preview_refused;      // an animated PNG met a preview option
    uint8_t thread_budget;        // threads this file's work may use
    uint8_t single_input;         // the run has a single input
    uint8_t file_threads;         // threads this file may use without taking them from others
    uint8_t parallel_trials;      // encode trials may run as parallel sections
    // Sizes and outcome.
    uint32_t original_size;       // the size a new file must beat
    uint32_t output_size;         // size of the newest output
    uint8_t result;               // result_ok, result_failed, result_cmyk_kept or a codec error
    // Image facts.
    uint32_t width;
    uint32_t height;
    uint32_t pixel_count;
    uint8_t channels;             // bytes per pixel of the working buffer (JPEG: components)
    uint8_t color_type;           // PNG colour type of the source, then of the output
    uint8_t png_level;            // 0..4, level_unset: what the option said; the searches read `plan`
    png_plan plan;                // what the PNG searches do at this level (png_plan.h)
    uint8_t jpeg_level;           // 0..4, level_unset
    uint8_t mode;                 // mode_undecided .. mode_quantize
    uint8_t quality;              // target quality 1..100
    uint8_t auto_quality;         // 1 when no "-q=" was given
    // PNG search state.
    uint32_t trial_size_a;        // unfiltered trial encode
    uint32_t trial_size_b;        // filtered trial encode
    uint32_t best_size;
    uint16_t palette_size;        // colours for the palette quantiser
    uint8_t palette_tables_usable;
    uint32_t palette_fingerprint_sum;
    uint16_t palette_fingerprint_entries;
    uint8_t table_preset;         // table_preset_none when the tuning table has none
    uint8_t palette_fingerprinted;
    float palette_tuning_floats[4];
    uint8_t engine_family;        // engine_family_level or engine_family_optimal
    uint8_t engine_id;
    uint8_t optimal_level;
    uint8_t optimal_iterations;
    uint8_t optimal_threads;
    uint8_t prefer_trial_b;
    uint8_t alt_filter;
    uint32_t pixel_threshold;     // pixel limit of the strategy-11 filter trial
    uint8_t filter_id;
    uint8_t palette_interlace;
    // PNG chunk facts.
    uint8_t animated;
    uint8_t critical_chunks;
    uint16_t frame_count;
    uint16_t blend_over_count;
    uint16_t plte_length;
    uint16_t trns_length;
    uint16_t bkgd_length;
    // JPEG facts.
    uint8_t jpeg_scale;           // DCT scale denominator 1, 2, 4 or 8
    uint8_t orientation;          // Exif orientation 1..8
    // Colour and transparency facts.
    uint8_t has_icc;
    uint8_t icc_grey;             // the JPEG's ICC profile is made for grey pictures (GRAY)
    uint8_t all_grey;
    uint8_t no_alpha;
    uint8_t alpha_possible;
    uint8_t keep_alpha;
    uint8_t single_alpha;
    uint8_t has_transparent;
    uint64_t translucent_count;
    uint64_t transparent_pct;
    uint8_t small_opaque;
    uint32_t color_limit;
    uint32_t unique_colors;
    // Neighbour statistics (PNG) or window statistics (JPEG re-encode).
    uint64_t red_edge_count;
    uint64_t near_pct;
    uint64_t diff_right_pct;
    uint64_t equal_pct;
    uint64_t near_first_pct;
    uint64_t faint_color_pct;
    uint8_t translucent_pct;
    uint8_t few_colors;
    uint8_t noisy;
    uint8_t to_grey;              // write a one-component grey JPEG
    uint8_t to_srgb;
    uint8_t background[3];        // R, G, B of the first visible pixel; white until measured
    uint16_t resize;              // target of the longer side, 0 none
    uint8_t rotate;
    uint8_t strip;                // 0 keep, 1 default, 2 strip
    uint8_t keep_icc;
    uint8_t keep_exif;
    uint8_t chroma_subsampled;
    uint8_t jpeg_prepass;         // the "-rotate" pre-pass of the JPEG re-encode is running
};

// Fills every field of `ctx` from `flags` and the input's size and returns `ctx`.
file_context* init_file_context(file_context* ctx, const default_flags& flags, uint32_t file_size);
