// The facts about a PNG file that the still and animated PNG roads gather before and right after
// decoding: the chunk scan that accepts or refuses the input, the colour facts of the file and of
// the last encode (colour type, non-opaque palette entries, palette fingerprint), and the colour
// type the output aims at.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"
#include "zelkpng.h"

// Largest image the PNG roads take, in pixels (16,383 x 16,383).
constexpr uint64_t max_png_pixels = 268402689;

// Which colour mode read_color_type and palette_fingerprint look at: the file's own (from the
// state's png_info, as the decoder or header reader left it) or the one the last encode with the
// state chose (its encoded_mode).
constexpr uint8_t which_file = 0;
constexpr uint8_t which_encoded = 1;

// Reads the header into `state` and walks the chunk list of `input`, recording in `ctx` what
// later steps need (size, colour type, animation chunks and frames, PLTE/tRNS/bKGD lengths, ICC
// profile). Returns, and stores in ctx.result, 0 for an accepted file, 1 for a refused one (no
// or too many pixels, more than 8 bits per sample in lossless mode, a malformed or truncated
// chunk, incomplete animation chunks, missing critical chunks), or the header reader's own
// error code when the header was read with a non-zero size but is otherwise faulty.
uint8_t scan_png_chunks(const std::vector<uint8_t>& input, zelkpng::State& state, file_context& ctx);

// ctx.color_type := the colour type of the file (which_file) or of the last encode
// (which_encoded); 0, 2, 3 and 4 as they are, anything else as 6.
void read_color_type(uint8_t which, const zelkpng::State& state, file_context& ctx);

// For a palette file with a tRNS chunk: ctx.trns_length := the number of palette entries that
// are not opaque, and ctx.has_transparent := 1 when one of them has alpha 0.
void recount_palette_alpha(const zelkpng::State& state, file_context& ctx);

// Fingerprints a palette for the palette tuning tables: the sum of red + green + blue + alpha
// over the entries that are not fully transparent (32-bit, wrapping) and the number of entries.
// which_file takes the file's palette and does nothing unless the file is a palette image;
// which_encoded takes the palette of the last encode.
void palette_fingerprint(uint8_t which, const zelkpng::State& state, file_context& ctx);

// Chooses the output's colour type from the analysis (grey, transparency, the file's palette)
// and counts the colours with the limit that goes with it (count_colors): grey content gives
// grey or grey with alpha, a palette file a palette, other images RGB or RGBA, and any image of
// 1 to 256 colours that is not grey a palette. ctx.plte_length becomes the palette's entry count,
// or 0 when the PLTE of a truecolour file was only a suggestion. Returns result_ok, or
// result_failed when the colours could not be counted (the caller then fails the file).
[[nodiscard]] uint8_t choose_color_type(const uint8_t* pixels, const zelkpng::State& state, file_context& ctx);
