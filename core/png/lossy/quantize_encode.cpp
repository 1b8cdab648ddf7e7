// Background snap, palette quantiser, palette PNG encode.
#include "png/lossy/quantize_encode.h"

#include "png/analysis/palette_quantizer.h"
#include "png/analysis/quantizer_settings.h"
#include "png/encoding/deflate_engines.h"
#include "zelkpng.h"

namespace {

// Room for 256 palette entries of four bytes each (RGBA).
constexpr size_t palette_buffer_bytes = 256 * 4;

}  // namespace

void quantize_and_encode(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, uint8_t stored_blocks,
                         file_context& ctx) {
    // `pixels` holds four bytes per pixel; an empty image or a short buffer fails before anything
    // is changed.
    if (ctx.pixel_count == 0 || pixels.size() / 4 < ctx.pixel_count) {
        ctx.result = result_failed;
        return;
    }
    snap_to_background(pixels.data(), ctx);
    derive_quantizer_settings(ctx);
    uint8_t palette[palette_buffer_bytes] = {};
    std::vector<uint8_t> indices;
    const uint32_t palette_bytes =
        quantize_to_palette(pixels.data(), indices, palette, ctx.width, ctx.height, ctx.palette_size);
    // The quantiser returns a byte count of four per entry (16 colours give 64), so a zero count
    // or more than 1024 bytes fails, as do fewer indices than pixels.
    if (palette_bytes == 0 || palette_bytes > palette_buffer_bytes || indices.size() < ctx.pixel_count) {
        ctx.result = result_failed;
        return;
    }
    // A refused result returns here, before `out` is cleared and without writing ctx.result.
    if (quantizer_gave_up(palette_bytes, ctx)) return;

    zelkpng::State state;
    zelkpng::PngEncoderSettings& settings = state.encoder_settings;
    settings.deflate_settings.block_type = stored_blocks ? 0 : 2;
    state.raw_mode.color_type = zelkpng::kColorPalette;
    state.raw_mode.bit_depth = 8;
    state.png_info.color_mode.color_type = zelkpng::kColorPalette;
    state.png_info.color_mode.bit_depth = 8;
    // Raw and output modes are both 8-bit palette and automatic choice is off, so the indices are
    // written as given.
    settings.auto_color_mode = 0;
    settings.filter_strategy = zelkpng::kFilterNone;
    for (uint32_t i = 0; i < palette_bytes; i += 4) {
        uint8_t* entry = palette + i;
        // A fully transparent entry gets black RGB.
        if (entry[3] == 0) entry[0] = entry[1] = entry[2] = 0;
        uint32_t code = zelkpng::palette_push(state.png_info.color_mode, entry[0], entry[1], entry[2], entry[3]);
        // Each entry goes into both modes, keeping raw and output indices identical; the first
        // failing push's code becomes the result.
        if (code == 0) code = zelkpng::palette_push(state.raw_mode, entry[0], entry[1], entry[2], entry[3]);
        if (code != 0) {
            ctx.result = uint8_t(code);
            return;
        }
    }
    install_engine(choose_lossy_deflate_engine(ctx), state, ctx);
    out.clear();
    // Strategy 0 keeps the quantiser's palette order.
    const zelkpng::PaletteOrderSettings order{};
    ctx.result = uint8_t(zelkpng::encode_png_to_vector(out, indices, ctx.width, ctx.height, state, order));
}
