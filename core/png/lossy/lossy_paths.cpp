// Posterised and quantised encodes of the still-PNG road.
#include "png/lossy/lossy_paths.h"

#include "png/analysis/posterize.h"
#include "png/encoding/deflate_engines.h"
#include "png/lossy/quantize_encode.h"
#include "zelkpng.h"

uint8_t encode_posterized(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, file_context& ctx) {
    if (ctx.pixel_count == 0 || pixels.size() / 4 < ctx.pixel_count) {
        ctx.result = result_failed;
        return ctx.result;
    }
    zelkpng::State state;
    // The encoder may recolour fully transparent pixels only where they stay hidden behind a full
    // alpha channel: not when they carry a colour key (one alpha level) or alpha is dropped.
    if (!(ctx.keep_alpha && !ctx.single_alpha)) state.encoder_settings.clean_transparent = 0;
    state.encoder_settings.filter_strategy = zelkpng::kFilterEntropy;
    const uint8_t posterized = posterize_dither(pixels.data(), ctx);
    if (posterized != result_ok) {
        ctx.result = posterized;
        return ctx.result;
    }
    install_engine(choose_lossy_deflate_engine(ctx), state, ctx);
    out.clear();
    const zelkpng::PaletteOrderSettings order{};  // strategy 0: a palette keeps its order
    ctx.result = uint8_t(zelkpng::encode_png_to_vector(out, pixels, ctx.width, ctx.height, state, order));
    return ctx.result;
}

uint8_t encode_quantized(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, file_context& ctx) {
    quantize_and_encode(out, pixels, 0, ctx);
    return ctx.result;
}
