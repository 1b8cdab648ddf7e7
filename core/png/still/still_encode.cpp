// Steps the still-PNG searches share.
#include "png/still/still_encode.h"

#include <omp.h>

#include <algorithm>

uint32_t encode_into(std::vector<uint8_t>& png, std::vector<uint8_t>& pixels, zelkpng::State& state,
                     const zelkpng::PaletteOrderSettings& order, const file_context& ctx) {
    png.clear();
    // The codec appends, which is why `png` was emptied first.
    uint32_t code = zelkpng::encode_png_to_vector(png, pixels, ctx.width, ctx.height, state, order);
    if (code != zelkpng::kOk) png.clear();
    return code;
}

uint32_t decode_back(std::vector<uint8_t>& pixels, zelkpng::State& state, const std::vector<uint8_t>& png,
                     const file_context& ctx) {
    std::vector<uint8_t> decoded;
    uint32_t width = 0, height = 0;
    uint32_t code = zelkpng::decode_png_to_vector(decoded, width, height, state, png);
    if (code != zelkpng::kOk) return code;
    // The size is checked before the swap, so a mismatch leaves the caller's pixels as they were.
    if (width != ctx.width || height != ctx.height) return zelkpng::kImageBufferTooSmall;
    pixels.swap(decoded);
    return zelkpng::kOk;
}

void force_output_mode(zelkpng::State& state, uint32_t color_type) {
    state.encoder_settings.auto_color_mode = 0;
    zelkpng::PngColorMode& mode = state.png_info.color_mode;
    mode.color_type = color_type;
    mode.bit_depth = 8;
    mode.key_defined = 0;
    // A key left over from the input would make every pixel of its value transparent.
    mode.key_red = mode.key_green = mode.key_blue = 0;
}

void force_grey_output(zelkpng::State& state, const file_context& ctx) {
    force_output_mode(state, ctx.translucent_count == 0 ? zelkpng::kColorGrey : zelkpng::kColorGreyAlpha);
}

void widen_output_mode_to_8_bits(zelkpng::State& state) {
    zelkpng::PngColorMode& mode = state.png_info.color_mode;
    // Only a grey key needs scaling, since the depth change alone covers the other modes.
    if (mode.bit_depth < 8 && mode.color_type == zelkpng::kColorGrey && mode.key_defined) {
        // A grey sample of d bits stands for v * 255 / (2^d - 1) at 8 bits.
        const uint32_t scale = 255 / ((1u << mode.bit_depth) - 1);
        mode.key_red *= scale;
        // The grey value is copied to all three key channels, so an RGB comparison matches grey
        // pixels.
        mode.key_green = mode.key_blue = mode.key_red;
    }
    mode.bit_depth = 8;
}

bool copy_codec_state(zelkpng::State& destination, const zelkpng::State& source) {
    return zelkpng::state_copy(destination, source) == zelkpng::kOk;
}

int section_threads(int sections, const file_context& ctx) {
    // Never more threads than sections, the file's budget or the OpenMP team size in force.
    return std::max(1, std::min({sections, int(ctx.thread_budget), omp_get_max_threads()}));
}

// A soft pause frees the OpenMP threads, and the next parallel region starts a new team.
void release_section_threads() { omp_pause_resource_all(omp_pause_soft); }
