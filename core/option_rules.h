// The option rules: which option combinations refuse a file before any pipeline runs, and how
// the transparency, ICC and sRGB switches settle once the image analysis has run.
#pragma once

#include <cstdint>

#include "file_context.h"

// Kind of an image file, from its first bytes (detect_image_type).
constexpr uint8_t kind_unknown = 0;
constexpr uint8_t kind_png = 1;
constexpr uint8_t kind_jpeg = 2;
constexpr uint8_t kind_webp = 3;

// The option pairs that refuse a file, one bit each.
constexpr uint8_t conflict_lossless_srgb = 1;    // lossless mode with "-srgb"
constexpr uint8_t conflict_lossless_resize = 2;  // lossless mode with "-resize="
constexpr uint8_t conflict_noalpha_resize = 4;   // "-noalpha" with "-resize=", PNG files only

// The conflicting option pairs among the options of a file of `kind` (0 when there are none).
uint8_t option_conflicts(const file_context& ctx, uint8_t kind);

// Refuses (result := result_failed) a file whose options conflict: lossless mode with "-srgb" or
// "-resize=", and for kind_png also "-noalpha" with "-resize=". Changes nothing otherwise.
void check_conflicts(file_context& ctx, uint8_t kind);

// Decides keep_alpha from translucent_count, trns_length and no_alpha.
void decide_keep_alpha(file_context& ctx);

// Drops the sRGB conversion and ICC carry-over where they cannot apply; writes to_srgb,
// keep_icc, has_icc and single_alpha.
void reconcile_flags(file_context& ctx);
