// Reading back the row filters of an encoded PNG, so that a final encode can repeat the filter
// types of the trial encode that won (filter strategy 6 takes one type per row).
#pragma once

#include <cstdint>
#include <vector>

#include "zelkpng.h"

// The filter-type byte of every scanline of `png`, by pass: one list for a non-interlaced image,
// seven (some possibly empty) for Adam7 (PNG standard, 8.2). Returns 0, or 1 when the header,
// the chunk list or the image data is unreadable or a filter type is above 4 (lists then empty).
uint32_t filter_types_per_pass(std::vector<std::vector<uint8_t>>& lists, const std::vector<uint8_t>& png);

// One filter type per image row for rows 0 to height - 1: the image's own rows, or for Adam7
// row i the type of pass 6's row i / 2 (even i) or of pass 7's row i / 2 (odd i). Returns 0 only
// when every row has a type; otherwise 1 with `out` empty (an unreadable PNG, or rows without a
// type, as in an Adam7 image one pixel wide, whose sixth pass is empty).
uint32_t filter_types_per_row(std::vector<uint8_t>& out, const std::vector<uint8_t>& png, uint32_t height);

// A developer's diagnostic (the optimiser never calls it): prints to standard output the filter
// type of the first rows of `png`, at most 257 of them, as filter_types_per_row gives them (for
// Adam7 the types of passes 6 and 7). The heading "png_analyse_display_filter (255 max!):" stands
// between two lines of dashes as long as itself, then one line "row N: T NAME" per row (NAME one
// of None, Sub, Up, Average, Paeth) and a closing line of dashes. Returns 0, or 1 without
// printing anything when the filter types cannot be read.
uint32_t png_analyse_display_filter(const std::vector<uint8_t>& png);

// Makes the next encodes with `state` repeat the row filters of `png` (of `height` rows): reads
// them into `filters` and sets filter strategy 6 with that list, which must then stay alive and
// unchanged until those encodes are done. When the list cannot be had complete, sets filter
// strategy 8 (entropy estimate) instead and returns 1; else returns 0.
uint32_t reuse_row_filters(std::vector<uint8_t>& filters, const std::vector<uint8_t>& png, uint32_t height,
                           zelkpng::State& state);
