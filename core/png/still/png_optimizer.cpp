// The still-PNG road: read, chunk scan, (animated files handed over), decode, analysis and
// transforms, the search for the PNG level and mode, a colour type that suits a carried ICC
// profile, and the output stage. Each step returns the file's result; a failed step ends the road
// with the input untouched.
#include "png/still/png_optimizer.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "option_rules.h"
#include "png/analysis/image_stats.h"
#include "png/apng/apng_road.h"
#include "png/analysis/transparent_pixels.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/png_chunk_rules.h"
#include "png/encoding/png_chunk_scan.h"
#include "png/lossy/lossy_paths.h"
#include "png/lossy/png_icc_srgb.h"
#include "png/still/lossless_search.h"
#include "png/still/png_output.h"
#include "png/still/profile_fit.h"
#include "png/still/reduced_search.h"
#include "resize_image.h"
#include "zelkpng.h"

namespace {

// A palette image with pixels whose index lies beyond its palette: an error by the PNG standard
// that decoders resolve each in their own way (opaque black, transparent black, another entry, or
// a refusal), so a rewritten file would fix one reading of pixels that the user's viewer may
// show otherwise. Such files are left as they are. The decoder reads such an index as black,
// either opaque or fully transparent: only when the decoded pixels hold one of those two colours
// are the indices themselves read, from a second decode in the file's own mode.
bool palette_index_beyond_palette(const std::vector<uint8_t>& input, const std::vector<uint8_t>& rgba,
                                  const zelkpng::State& decoded) {
    const zelkpng::PngColorMode& mode = decoded.png_info.color_mode;
    if (mode.color_type != zelkpng::kColorPalette || mode.palette_size >= 256) return false;
    bool black_seen = false;
    for (size_t i = 0; i + 3 < rgba.size() && !black_seen; i += 4)
        black_seen = rgba[i] == 0 && rgba[i + 1] == 0 && rgba[i + 2] == 0 && (rgba[i + 3] == 0 || rgba[i + 3] == 255);
    if (!black_seen) return false;
    zelkpng::State own;
    own.decoder_settings.convert_to_raw = 0;
    std::vector<uint8_t> indices;  // packed samples, rows without padding
    uint32_t width = 0, height = 0;
    if (zelkpng::decode_png_to_vector(indices, width, height, own, input) != zelkpng::kOk) return true;
    const uint32_t depth = mode.bit_depth;
    const uint64_t count = uint64_t(width) * height;
    if (indices.size() < (count * depth + 7) / 8) return true;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t bit = i * depth;
        const uint32_t index = (indices[size_t(bit / 8)] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        if (index >= mode.palette_size) return true;
    }
    return false;
}

// Animated files are optimised one at a time in the whole process: the animated-PNG road keeps
// process-wide state. A scoped lock, so that nothing can leave the road with the lock held.
std::mutex animated_png_lock;

uint8_t optimize_animated_png(const char* path, file_context& ctx) {
    if (ctx.preview_check || ctx.preview || ctx.preview_original) {
        ctx.preview_refused = 1;
        return ctx.result;
    }
    std::lock_guard<std::mutex> one_animation_at_a_time(animated_png_lock);
    std::vector<uint8_t> scratch;
    return optimize_apng_file(path, scratch, ctx);
}

// "-srgb": the pixels are converted from the file's ICC profile to sRGB; the output then carries
// neither the profile nor the chunks that describe the old colour space.
void apply_srgb_request(const std::vector<uint8_t>& input, std::vector<uint8_t>& pixels, file_context& ctx,
                        png_output_switches& switches) {
    switches.drop_color_space_chunks = convert_png_icc_to_srgb(input, pixels, ctx);
}

// "-resize=": the image shrinks to the target; the buffer keeps only the new image.
uint8_t apply_resize(std::vector<uint8_t>& pixels, file_context& ctx) {
    if (resize_image(pixels.data(), ctx) != result_ok) return result_failed;
    pixels.resize(size_t(ctx.pixel_count) * 4);
    return result_ok;
}

// Statistics and the transforms the options ask for, in their order.
uint8_t analyse_and_transform(const std::vector<uint8_t>& input, std::vector<uint8_t>& pixels,
                              const zelkpng::State& state, file_context& ctx, png_output_switches& switches) {
    read_color_type(which_file, state, ctx);
    if (ctx.alpha_possible) analyse_alpha(pixels.data(), ctx);
    if (ctx.color_type == zelkpng::kColorPalette && ctx.trns_length != 0) recount_palette_alpha(state, ctx);
    if (ctx.mode == mode_undecided && ctx.small_opaque) blend_on_background(pixels.data(), ctx);
    test_greyscale(pixels.data(), ctx);
    if (choose_color_type(pixels.data(), state, ctx) != result_ok) return result_failed;
    analyse_neighbours(pixels.data(), ctx);
    decide_keep_alpha(ctx);
    reconcile_flags(ctx);
    if (ctx.resize != 0 && apply_resize(pixels, ctx) != result_ok) return result_failed;
    if (ctx.to_srgb) apply_srgb_request(input, pixels, ctx, switches);
    if (ctx.mode == mode_undecided) choose_reduction(pixels.data(), ctx);
    return result_ok;
}

// Mode 2: one posterised encode. When it comes out larger than the input, the level-0 lossless
// search encodes the pixels as they stood before the posterisation: after the resize and the
// sRGB conversion, which a fresh decode of the input would lose (the profile is no longer carried
// for converted pixels, and the output stage expects the resized size).
uint8_t posterize_or_reduce(const std::vector<uint8_t>& input, std::vector<uint8_t>& out,
                            std::vector<uint8_t>& pixels, zelkpng::State& state, file_context& ctx) {
    std::vector<uint8_t> transformed = pixels;
    const uint8_t code = encode_posterized(out, pixels, ctx);
    if (code != result_ok || out.size() <= input.size()) return code;
    out.clear();
    pixels.swap(transformed);
    return search_reduced_encoding(out, pixels, state, ctx);
}

// The search for the PNG level and the mode.
uint8_t search_by_level_and_mode(const std::vector<uint8_t>& input, std::vector<uint8_t>& out,
                                 std::vector<uint8_t>& pixels, zelkpng::State& state, file_context& ctx) {
    if (ctx.mode == mode_posterize) return posterize_or_reduce(input, out, pixels, state, ctx);
    if (ctx.mode == mode_quantize) return encode_quantized(out, pixels, ctx);
    if (ctx.plan.reduced_search) return search_reduced_encoding(out, pixels, state, ctx);
    return search_lossless_encoding(out, pixels, state, ctx);
}

uint8_t run_still_png_road(const char* path, file_context& ctx) {
    std::vector<uint8_t> input;
    zelkpng::read_file_bytes(input, path);  // a failed or short read leaves it empty: the scan refuses it
    zelkpng::State state;
    install_default_engine(state, ctx);
    if (scan_png_chunks(input, state, ctx) != result_ok) return ctx.result;
    if (ctx.animated) return optimize_animated_png(path, ctx);
    if (ctx.preview_check) {
        ctx.result = result_ok;
        return ctx.result;
    }
    // Chunks that decoders read differently, or damaged ones under the pixels: left as they are.
    if (first_broken_chunk_rule(input.data(), input.size(), png_road::still) != chunk_rule::none) {
        ctx.result = result_failed;
        return ctx.result;
    }

    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    const uint32_t decoded = zelkpng::decode_png_to_vector(pixels, width, height, state, input);
    if (decoded != zelkpng::kOk) {
        ctx.result = zelkpng::error_result_byte(decoded);
        return ctx.result;
    }
    ctx.width = width;
    ctx.height = height;
    if (state.png_info.color_mode.color_type == zelkpng::kColorPalette) palette_fingerprint(which_file, state, ctx);

    std::vector<uint8_t> out;
    png_output_switches switches;
    if (!ctx.preview_original) {
        if (palette_index_beyond_palette(input, pixels, state)) {
            ctx.result = result_failed;
            return ctx.result;
        }
        ctx.result = analyse_and_transform(input, pixels, state, ctx, switches);
        if (ctx.result != result_ok) return ctx.result;
        ctx.result = search_by_level_and_mode(input, out, pixels, state, ctx);
        if (ctx.result != result_ok) return ctx.result;
        // The quantiser refused its result (a colourful image collapsed to a few colours): the
        // file stays as it is, and nothing is written, not even an empty preview.
        if (out.empty()) return ctx.result;
        bool keep_input = false;
        ctx.result = fit_output_to_profile(out, pixels, input, state, ctx, keep_input);
        if (ctx.result != result_ok) return ctx.result;
        if (keep_input) {
            // No encoding suits the carried profile: the result is the input as it stands.
            out = input;
            switches.carry_chunks = false;
        }
    }
    finalize_png_output(path, input, out, pixels, ctx, switches);
    return ctx.result;
}

}  // namespace

uint8_t optimize_png_file(const char* path, file_context& ctx) {
    try {
        return run_still_png_road(path, ctx);
    } catch (const std::bad_alloc&) {
        // An image too large for the memory at hand fails alone; the other workers go on.
        ctx.result = result_failed;
        return ctx.result;
    }
}
