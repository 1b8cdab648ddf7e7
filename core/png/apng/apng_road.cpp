// The animated-PNG road (see apng_road.h): one named step per stage, each returning the file's
// result; a failed step ends the road with the input untouched.
#include "png/apng/apng_road.h"

#include <cstring>

#include "option_rules.h"
#include "platform.h"
#include "png/analysis/image_stats.h"
#include "png/analysis/posterize.h"
#include "png/analysis/quantizer_settings.h"
#include "png/analysis/transparent_pixels.h"
#include "png/apng/apng_frame_ops.h"
#include "png/apng/apng_frames.h"
#include "png/apng/apng_writer.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/png_chunk_scan.h"
#include "png/encoding/profile_space.h"
#include "png/lossy/png_icc_srgb.h"
#include "png/lossy/quantize_encode.h"
#include "resize_image.h"
#include "zelkpng.h"

namespace {


// Everything one animation's road holds between its steps.
struct apng_road_state {
    std::vector<uint8_t> input;            // the file as read
    apng_facts facts;                      // loop count, frame count, canvas size, iCCP chunk
    std::vector<row_image> canvases;       // pixels released once stacked; delays kept
    std::vector<uint8_t> stacked_png;      // the stacked canvases as an RGBA PNG
    zelkpng::State state;                  // decode and encodes of the stacked image
    std::vector<uint8_t> pixels;           // the decoded stacked image, RGBA
    bool pixels_changed = false;           // "-resize=" or "-srgb" changed them
    bool reencoded = false;
    bool keep_input = false;               // no colour type suits the carried profile
    apng_writer_switches switches;
    std::vector<frame_image> frames;
    uint32_t frame_color_type = 0;
    std::vector<uint8_t> output;           // the new animation
};

uint8_t fail(file_context& ctx, uint8_t code) {
    ctx.result = code;
    return code;
}

// Steps 1 and 2: the file and its frames, as full canvases. The loader checks the whole chunk
// list, and the memory of all canvases against the pixel cap, before it decodes anything.
uint8_t read_frames(const char* path, apng_road_state& road, file_context& ctx) {
    if (!zelkpng::read_file_bytes(road.input, path)) return fail(ctx, result_failed);
    // 1 only: an animation whose default image is not a frame never reaches this road.
    if (read_apng_frames(road.input, road.canvases, road.facts) != 1) return fail(ctx, result_failed);
    if (road.canvases.size() != road.facts.frame_count || road.facts.frame_count > kApngMaxFrames)
        return fail(ctx, result_failed);
    ctx.frame_count = uint16_t(road.facts.frame_count);
    return result_ok;
}

// Step 3: one tall RGBA image of all canvases; the canvases keep only their delays.
uint8_t stack_canvases(apng_road_state& road, file_context& ctx) {
    if (!write_stacked_png(road.stacked_png, road.canvases, ctx)) return fail(ctx, result_failed);
    for (row_image& canvas : road.canvases) std::vector<uint8_t>().swap(canvas.pixels);
    return result_ok;
}

// "-resize=": the stacked image's frame size, but every frame resampled on its own, so that no
// frame bleeds into its neighbours across the seams of the stacked image.
uint8_t resize_frames(apng_road_state& road, file_context& ctx) {
    const uint32_t n = road.facts.frame_count, width = ctx.width, frame_height = ctx.height / n;
    uint32_t target_width = 0, target_height = 0;
    if (!resize_target_size(width, ctx.height, ctx.resize, n, target_width, target_height)) {
        ctx.resize = 0;
        return result_ok;
    }
    const uint32_t target_frame_height = target_height / n;
    const std::size_t source_bytes = std::size_t(width) * frame_height * 4;
    const std::size_t target_bytes = std::size_t(target_width) * target_frame_height * 4;
    for (uint32_t f = 0; f < n; ++f) {
        file_context frame_ctx = ctx;
        frame_ctx.width = width;
        frame_ctx.height = frame_height;
        frame_ctx.pixel_count = width * frame_height;
        frame_ctx.frame_count = 1;
        uint8_t* frame = road.pixels.data() + f * source_bytes;
        const uint8_t code = resize_image_to(frame, target_width, target_frame_height, frame_ctx);
        if (code != result_ok) return fail(ctx, code);
        // Frames only shrink, so each one moves towards the front past frames already done.
        std::memmove(road.pixels.data() + f * target_bytes, frame, target_bytes);
    }
    road.pixels.resize(target_bytes * n);
    ctx.width = target_width;
    ctx.height = target_frame_height * n;
    ctx.pixel_count = ctx.width * ctx.height;
    road.pixels_changed = true;
    return result_ok;
}

// Step 4: the still-image analysis and transforms over all frames at once.
uint8_t analyse_stacked_image(apng_road_state& road, file_context& ctx) {
    const uint32_t code = zelkpng::decode_png_to_vector(road.pixels, ctx.width, ctx.height, road.state, road.stacked_png);
    if (code != 0) return fail(ctx, uint8_t(code));
    ctx.pixel_count = ctx.width * ctx.height;
    read_color_type(which_file, road.state, ctx);
    if (ctx.alpha_possible) analyse_alpha(road.pixels.data(), ctx);
    if (ctx.mode == mode_undecided && ctx.small_opaque) blend_on_background(road.pixels.data(), ctx);
    test_greyscale(road.pixels.data(), ctx);
    const uint8_t counted = choose_color_type(road.pixels.data(), road.state, ctx);
    if (counted != result_ok) return fail(ctx, counted);
    analyse_neighbours(road.pixels.data(), ctx);
    decide_keep_alpha(ctx);
    reconcile_flags(ctx);
    if (ctx.resize != 0) {
        const uint8_t resized = resize_frames(road, ctx);
        if (resized != result_ok) return resized;
    }
    if (ctx.to_srgb && convert_png_icc_to_srgb(road.input, road.pixels, ctx)) road.pixels_changed = true;
    if (ctx.mode == mode_undecided) choose_reduction(road.pixels.data(), ctx);
    return result_ok;
}

uint8_t encode_stacked(std::vector<uint8_t>& out, apng_road_state& road, file_context& ctx,
                       const zelkpng::PaletteOrderSettings& order) {
    out.clear();
    const uint32_t code = zelkpng::encode_png_to_vector(out, road.pixels, ctx.width, ctx.height, road.state, order);
    if (code != 0) return fail(ctx, uint8_t(code));
    if (out.empty()) return fail(ctx, result_failed);
    return result_ok;
}

// One encode with stored deflate blocks (the writer compresses the frames itself later).
uint8_t encode_stored(std::vector<uint8_t>& out, apng_road_state& road, file_context& ctx, int32_t palette_order) {
    if (ctx.keep_alpha) set_transparent_rgb(road.pixels.data(), 0, 0, 0, ctx);
    road.state.encoder_settings.deflate_settings.block_type = 0;
    zelkpng::PaletteOrderSettings order;
    order.strategy = palette_order;
    return encode_stacked(out, road, ctx, order);
}

// Step 5: the stacked image encoded again as the mode asks (lossless, posterised or quantised);
// the encoder's colour-type and palette choice is what the frames get. A palette animation
// without translucency keeps the stacked image as it is, unless "-resize=" or "-srgb" changed it.
uint8_t reencode_stacked_image(std::vector<uint8_t>& scratch, apng_road_state& road, file_context& ctx) {
    if (ctx.color_type == zelkpng::kColorPalette && ctx.translucent_pct == 0 && !road.pixels_changed) return result_ok;
    road.reencoded = true;
    install_default_engine(road.state, ctx);
    uint8_t code = result_ok;
    if (ctx.mode == mode_lossless) {
        if (ctx.unique_colors > 1024 || ctx.all_grey || ctx.resize != 0) {
            // Two quick encodes decide whether the writer filters rows at all.
            if (ctx.keep_alpha) set_transparent_rgb(road.pixels.data(), 0, 0, 0, ctx);
            set_deflate_engine(engine_level0, road.state, ctx);
            set_filter_strategy(zelkpng::kFilterNone, road.state, ctx);
            std::vector<uint8_t> unfiltered;
            if ((code = encode_stacked(unfiltered, road, ctx, {})) != result_ok) return code;
            set_filter_strategy(zelkpng::kFilterMinimumSum, road.state, ctx);
            if (ctx.keep_alpha && !ctx.single_alpha) bleed_transparent_rgb(road.pixels.data(), ctx);
            if ((code = encode_stacked(scratch, road, ctx, {})) != result_ok) return code;
            road.switches.filter_search = scratch.size() <= unfiltered.size();
            if (!road.switches.filter_search) scratch.swap(unfiltered);
        } else if ((code = encode_stored(scratch, road, ctx, zelkpng::kPaletteOpacitySort)) != result_ok) {
            return code;
        }
    }
    if (ctx.auto_quality && !ctx.all_grey) {
        ctx.auto_quality = 0;
        ctx.quality = ctx.mode == mode_quantize ? 81 : 84;
    }
    derive_quantizer_settings(ctx);
    road.state.encoder_settings.deflate_settings.block_type = 0;
    if (ctx.mode == mode_posterize) {
        set_filter_strategy(zelkpng::kFilterAverage, road.state, ctx);
        if ((code = posterize_dither(road.pixels.data(), ctx)) != result_ok) return fail(ctx, code);
        if ((code = encode_stacked(scratch, road, ctx, {})) != result_ok) return code;
        road.switches.filter_search = true;
        road.switches.reduced_filters = true;
    } else if (ctx.mode == mode_quantize) {
        scratch.clear();
        quantize_and_encode(scratch, road.pixels, 1, ctx);
        if (ctx.result != result_ok) return ctx.result;
        // The quantiser refused a palette that would collapse the colours: the frames keep them.
        if (scratch.empty() && (code = encode_stored(scratch, road, ctx, zelkpng::kPaletteKeepOrder)) != result_ok)
            return code;
    }
    return result_ok;
}

// Steps 6 and 7: the frames cut back out of the (re-encoded) stacked image, then merged and
// reduced together.
uint8_t optimise_frames(const std::vector<uint8_t>& scratch, apng_road_state& road, file_context& ctx) {
    const std::vector<uint8_t>& png = road.reencoded ? scratch : road.stacked_png;
    if (!read_stacked_png(png, road.facts.frame_count, road.facts.height, road.canvases, road.frames,
                          road.frame_color_type))
        return fail(ctx, result_failed);
    const uint32_t c = road.frame_color_type;
    if (road.reencoded || (c != zelkpng::kColorGreyAlpha && c != zelkpng::kColorRgba)) {
        merge_duplicate_frames(road.frames);
        const bool small_palette_kept = c == zelkpng::kColorPalette && ctx.unique_colors <= 127 &&
                                        !road.switches.filter_search && ctx.plan.apng_keep_small_palettes;
        if (!small_palette_kept) downconvert_frames(road.frames);
    } else {
        for (frame_image& f : road.frames) clear_transparent_pixels(f);
        merge_duplicate_frames(road.frames);
        downconvert_frames(road.frames);
    }
    const uint32_t type = road.frames[0].color_type;
    if (type == zelkpng::kColorGrey || type == zelkpng::kColorRgb) add_trns_key(road.frames);
    // A carried ICC profile must suit the colour type; when no type keeps both the pixels and the
    // profile, the file stays as it is.
    if (ctx.keep_icc && !road.facts.iccp.empty()) {
        const profile_space space = input_profile_space(road.input);
        if (!color_type_fits_profile(uint8_t(road.frames[0].color_type), space))
            road.keep_input = space == profile_space::unusable ||
                              !fit_frames_to_profile(road.frames, space == profile_space::grey);
    }
    return result_ok;
}

// Steps 8 to 10: the new animation, written over the input only when it is complete and smaller.
uint8_t write_animation(const char* path, apng_road_state& road, file_context& ctx) {
    if (road.keep_input) return result_ok;
    static const std::vector<uint8_t> no_chunk;
    const std::vector<uint8_t>& iccp = ctx.keep_icc ? road.facts.iccp : no_chunk;
    if (write_apng_file(road.output, road.frames, road.facts.loop_count, 0, road.switches, ctx, iccp) != 0)
        return fail(ctx, result_failed);
    ctx.output_size = uint32_t(road.output.size());
    if (road.output.empty() || road.output.size() >= road.input.size()) return result_ok;
    if (!replace_file(path, road.output)) return fail(ctx, result_failed);
    return result_ok;
}

}  // namespace

uint8_t optimize_apng_file(const char* path, std::vector<uint8_t>& scratch, file_context& ctx) {
    apng_road_state road;
    scratch.clear();
    uint8_t code;
    if ((code = read_frames(path, road, ctx)) != result_ok) return code;
    if ((code = stack_canvases(road, ctx)) != result_ok) return code;
    if ((code = analyse_stacked_image(road, ctx)) != result_ok) return code;
    if ((code = reencode_stacked_image(scratch, road, ctx)) != result_ok) return code;
    if ((code = optimise_frames(scratch, road, ctx)) != result_ok) return code;
    return write_animation(path, road, ctx);
}
