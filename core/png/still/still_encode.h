// Steps the still-PNG searches share: an encode into an emptied buffer, a decode of an encoded
// PNG back into the pixel buffer, forced output modes, codec-state copies for parallel sections,
// and the sections themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_context.h"
#include "zelkpng.h"

// An encoded PNG of fewer bytes is never a result: no trial adopts it and the output stage never
// writes it.
constexpr size_t min_png_size = 38;

// True when `png` holds the result of a successful encode.
inline bool has_result(const std::vector<uint8_t>& png) { return png.size() >= min_png_size; }

// Encodes the RGBA pixels (ctx.width x ctx.height) with `state` and `order` into `png`. `png` is
// emptied first (the codec appends), and emptied again when the encode fails, so a partial file
// never passes for a result. Returns the codec's code.
uint32_t encode_into(std::vector<uint8_t>& png, std::vector<uint8_t>& pixels, zelkpng::State& state,
                     const zelkpng::PaletteOrderSettings& order, const file_context& ctx);

// Decodes `png` to RGBA 8 into `pixels` (replacing them) and into state.png_info, so that the
// state holds the encoded file's own mode (palette and its order, colour key, depth). The pixels
// are replaced only when the decode succeeds and gives the context's size. Returns the codec's
// code (kImageBufferTooSmall for a size mismatch).
uint32_t decode_back(std::vector<uint8_t>& pixels, zelkpng::State& state, const std::vector<uint8_t>& png,
                     const file_context& ctx);

// Turns the automatic colour mode off and makes the output mode a whole mode of `color_type`:
// 8 bits per sample and no colour key (a depth or key left over from the input would quantise
// the samples or make pixels of the key's value transparent).
void force_output_mode(zelkpng::State& state, uint32_t color_type);
// Forced grey output that keeps transparency: grey (0) when no pixel is translucent, else grey
// with alpha (4).
void force_grey_output(zelkpng::State& state, const file_context& ctx);
// Sets the bit depth of the state's output mode to 8, scaling a grey colour key with it.
void widen_output_mode_to_8_bits(zelkpng::State& state);

// A deep copy of `source` for a parallel section (palettes, info and settings of its own; the
// deflate engine and its parameters come along). False when memory runs out.
bool copy_codec_state(zelkpng::State& destination, const zelkpng::State& source);

// Threads for `sections` parallel sections of this file: at most its thread budget, at least 1.
int section_threads(int sections, const file_context& ctx);

// Ends the calling thread's OpenMP team once its sections are done. Idle OpenMP threads wait by
// spinning for a while before they sleep, burning processor time that the other workers need;
// a thread that runs a few sections per file is better off starting its team afresh.
void release_section_threads();

// Runs `body` inside a parallel section: an exception (an allocation that failed) must not leave
// the section, so it is caught here and reported as false.
template <class Body>
bool run_in_section(Body&& body) {
    try {
        body();
        return true;
    } catch (...) {
        return false;
    }
}
