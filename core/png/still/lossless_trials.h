// The trial encodes of the lossless searches: the unfiltered and filtered trials (alone or as
// parallel sections), the palette-order trials, the colour-type trials of noisy images, the
// encoder-palette probe and the encode-decode round trip. Each parallel section encodes with its
// own codec state and its own copy of the file's context; the pixels are shared read-only unless
// a section is given a copy of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"
#include "zelkpng.h"

// parallel_trials := a single-input run, a thread budget of at least 2, 16,385 to 16,777,216
// pixels, not a palette image below 90,000 pixels, and not grey.
void update_parallel_trial_flag(file_context& ctx);

// One trial encode into `out` with the quick engine: unfiltered (preset 0, no filter) or filtered
// (transparent pixels bled first where alpha is kept, preset 10 or 3, the chosen filter strategy,
// or strategy 11 when `strategy_11`). Returns the PNG's size, 0 when the trial has no result.
uint64_t encode_trial(zelkpng::State& state, std::vector<uint8_t>& pixels, std::vector<uint8_t>& out,
                      bool filtered, bool strategy_11, file_context& ctx);

// Sizes of parallel trials; 0 = no result.
struct trial_sizes {
    uint64_t a = 0, b = 0, c = 0;
};

// Trials A (unfiltered, on `copy_a`, into `out`), B (filtered, on `pixels`, into `png_b`) and,
// when `with_c`, C (filtered with strategy 11, on `copy_c`, into `png_c`) as parallel sections,
// each with its own copy of `state` and of `ctx`. Afterwards `state.encoded_mode` holds the mode
// trial A's encoder chose.
trial_sizes filter_trial_sections(std::vector<uint8_t>& pixels, std::vector<uint8_t>& copy_a,
                                  std::vector<uint8_t>& copy_c, bool with_c, std::vector<uint8_t>& out,
                                  std::vector<uint8_t>& png_b, std::vector<uint8_t>& png_c,
                                  zelkpng::State& state, const file_context& ctx);

// The three palette-order trials as parallel sections (own state copy each), into `png[0..2]`
// with `orders[0..2]`.
void palette_order_trial_sections(std::vector<uint8_t>& pixels, std::vector<uint8_t> (&png)[3],
                                  const zelkpng::PaletteOrderSettings (&orders)[3], const zelkpng::State& state,
                                  const file_context& ctx);

// Colour-type trials of noisy images; leaves at most one complete PNG in `buffer` (emptied first)
// and sets filter strategy and engine. Returns 1 when the literal-only engine it installs is to
// stay the final engine, else 0.
uint8_t try_color_type_variants(std::vector<uint8_t>& pixels, std::vector<uint8_t>& buffer, zelkpng::State& state,
                                zelkpng::PaletteOrderSettings& settings, file_context& ctx);

// Encodes once with stored blocks, no filter and the palette ordering that recolours the
// transparent entry, and throws the PNG away: afterwards state.encoded_mode holds the palette the
// encoder chose, and the fully transparent pixels have that entry's colour. Does nothing but
// empty `buffer` when no pixel is translucent.
void probe_encoder_palette(std::vector<uint8_t>& pixels, std::vector<uint8_t>& buffer, zelkpng::State& state,
                           const zelkpng::PaletteOrderSettings& settings, const file_context& ctx);

// Encodes the pixels as RGBA 8 with stored blocks and decodes them back, so that the encoder's
// cleaning of transparent pixels is applied to the buffer; the automatic colour mode and deflate
// blocks are switched back on afterwards. Returns the codec's code; on failure the pixels are as
// they were.
uint32_t encode_decode_roundtrip(std::vector<uint8_t>& pixels, std::vector<uint8_t>& buffer, zelkpng::State& state,
                                 const zelkpng::PaletteOrderSettings& settings, const file_context& ctx);
