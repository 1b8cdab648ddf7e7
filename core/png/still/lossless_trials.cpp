// The trial encodes of the lossless searches and their parallel sections.
#include "png/still/lossless_trials.h"

#include "png/analysis/transparent_pixels.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/palette_tables.h"
#include "png/still/still_encode.h"

namespace {

// Images above this many pixels get no colour-type trial.
constexpr uint32_t max_color_trial_pixels = 16777215;
// Parallel trials run for images of this many pixels...
constexpr uint32_t min_parallel_pixels = 16385;
// This cap is one above max_color_trial_pixels, so a 4096x4096 image (16,777,216 pixels) still
// gets parallel trials but no colour-type trial.
constexpr uint32_t max_parallel_pixels = 16777216;
// ...but not for palette images below this size.
constexpr uint32_t min_parallel_palette_pixels = 90000;
// Filtered trials of images up to this size order a palette from the largest key.
constexpr uint32_t small_trial_pixels = 65536;

// The filtered trials keep the colour of fully transparent pixels only where the alpha channel is
// kept with more than one alpha value.
bool bleeds_transparent(const file_context& ctx) {
    // This relies on the colour-type codes being ordered: only types coded above the palette type
    // qualify, and only when several alpha values are kept.
    return ctx.keep_alpha && ctx.color_type > zelkpng::kColorPalette && !ctx.single_alpha;
}

}  // namespace

// The flag is rewritten as 1 or 0 on every call, so it follows any later change to pixel count or
// colour type. For example, a 200x200 palette image has 40,000 pixels: that clears the 16,385
// floor but falls below the 90,000 palette floor, so it gets no parallel trials. A 128x128 image
// has 16,384 pixels and misses by one.
void update_parallel_trial_flag(file_context& ctx) {
    const uint32_t p = ctx.pixel_count;
    const bool small_palette = ctx.color_type == zelkpng::kColorPalette && p < min_parallel_palette_pixels;
    ctx.parallel_trials = ctx.single_input && ctx.thread_budget >= 2 && p >= min_parallel_pixels &&
                                  p <= max_parallel_pixels && !small_palette && !ctx.all_grey
                              ? 1
                              : 0;
}

uint64_t encode_trial(zelkpng::State& state, std::vector<uint8_t>& pixels, std::vector<uint8_t>& out,
                      bool filtered, bool strategy_11, file_context& ctx) {
    // The quick engine overwrites whatever engine the given state held, on every trial.
    install_engine(choose_deflate_engine(true, ctx), state, ctx);
    // Where the condition fails, the encoder's cleaning of transparent pixels is switched off.
    // Otherwise the state's setting is left as it came.
    if (!(ctx.keep_alpha && !ctx.single_alpha)) state.encoder_settings.clean_transparent = 0;
    zelkpng::PaletteOrderSettings order;
    if (!filtered) {
        load_palette_preset(0, order, ctx);
        set_filter_strategy(zelkpng::kFilterNone, state, ctx);
    } else {
        // Bleeding writes into the buffer passed in, so a filtered trial changes its own pixels.
        // This is why the sections give trials A and C their own copies.
        if (bleeds_transparent(ctx)) bleed_transparent_rgb(pixels.data(), ctx);
        // Example: 256x256 is 65,536 pixels and takes preset 10, while 257x256 takes preset 3.
        load_palette_preset(ctx.pixel_count <= small_trial_pixels ? 10 : 3, order, ctx);
        if (strategy_11)
            set_filter_strategy(zelkpng::kFilterStreamTrialsRle, state, ctx);
        else
            choose_filter_strategy(state, ctx);
    }
    encode_into(out, pixels, state, order, ctx);
    // A trial without a result reads as size 0. Callers must take 0 as "no result", never as the
    // smallest size.
    return has_result(out) ? out.size() : 0;
}

trial_sizes filter_trial_sections(std::vector<uint8_t>& pixels, std::vector<uint8_t>& copy_a,
                                  std::vector<uint8_t>& copy_c, bool with_c, std::vector<uint8_t>& out,
                                  std::vector<uint8_t>& png_b, std::vector<uint8_t>& png_c,
                                  zelkpng::State& state, const file_context& ctx) {
    zelkpng::State state_a, state_b, state_c;
    file_context ctx_a = ctx, ctx_b = ctx, ctx_c = ctx;
    // A state that cannot be copied skips its trial, and that trial's size stays 0.
    const bool have_a = copy_codec_state(state_a, state);
    const bool have_b = copy_codec_state(state_b, state);
    const bool have_c = with_c && copy_codec_state(state_c, state);
    // The buffers are emptied before the sections start, so a skipped or failed trial leaves an
    // empty buffer and not stale bytes.
    out.clear();
    png_b.clear();
    png_c.clear();
    trial_sizes sizes;
#pragma omp parallel sections num_threads(section_threads(3, ctx))
    {
#pragma omp section
        {
            // When the section reports failure, the size is reset to 0 even if the trial had
            // already stored one.
            if (have_a && !run_in_section([&] { sizes.a = encode_trial(state_a, copy_a, out, false, false, ctx_a); }))
                sizes.a = 0;
        }
#pragma omp section
        {
            // Only B works on `pixels`. A and C have their own buffers, so no two sections write
            // the same pixel buffer.
            if (have_b && !run_in_section([&] { sizes.b = encode_trial(state_b, pixels, png_b, true, false, ctx_b); }))
                sizes.b = 0;
        }
#pragma omp section
        {
            if (have_c && !run_in_section([&] { sizes.c = encode_trial(state_c, copy_c, png_c, true, true, ctx_c); }))
                sizes.c = 0;
        }
    }
    release_section_threads();
    // Only trial A's chosen mode is kept; the states of B and C are dropped with the function.
    if (have_a) zelkpng::copy_color_mode(state.encoded_mode, state_a.encoded_mode);
    return sizes;
}

void palette_order_trial_sections(std::vector<uint8_t>& pixels, std::vector<uint8_t> (&png)[3],
                                  const zelkpng::PaletteOrderSettings (&orders)[3], const zelkpng::State& state,
                                  const file_context& ctx) {
    zelkpng::State states[3];
    bool have[3];
    for (int i = 0; i < 3; ++i) {
        // When a state cannot be copied, that trial is skipped and its png buffer stays empty.
        have[i] = copy_codec_state(states[i], state);
        png[i].clear();
    }
    file_context copies[3] = {ctx, ctx, ctx};
    // All three trials read the same `pixels` buffer at once, each with its own state and context
    // copy.
    auto trial = [&](int i) {
        if (have[i] && !run_in_section([&] { encode_into(png[i], pixels, states[i], orders[i], copies[i]); }))
            png[i].clear();
    };
#pragma omp parallel sections num_threads(section_threads(3, ctx))
    {
#pragma omp section
        trial(0);
#pragma omp section
        trial(1);
#pragma omp section
        trial(2);
    }
    release_section_threads();
}

namespace {

// The image encoded as it is (`state`) and as forced grey output (`grey_state`) at once.
void color_type_trial_sections(std::vector<uint8_t>& pixels, std::vector<uint8_t>& buffer, zelkpng::State& state,
                               std::vector<uint8_t>& grey, zelkpng::State& grey_state,
                               const zelkpng::PaletteOrderSettings& settings, const file_context& ctx) {
#pragma omp parallel sections num_threads(section_threads(2, ctx))
    {
#pragma omp section
        {
            // Both sections encode the same pixels at once. A failed encode empties its own
            // buffer.
            if (!run_in_section([&] { encode_into(buffer, pixels, state, settings, ctx); })) buffer.clear();
        }
#pragma omp section
        {
            if (!run_in_section([&] { encode_into(grey, pixels, grey_state, settings, ctx); })) grey.clear();
        }
    }
    release_section_threads();
}

}  // namespace

uint8_t try_color_type_variants(std::vector<uint8_t>& pixels, std::vector<uint8_t>& buffer, zelkpng::State& state,
                                zelkpng::PaletteOrderSettings& settings, file_context& ctx) {
    buffer.clear();
    const bool trials = ctx.plan.color_type_trials;
    // Above 16,777,215 pixels, square images return 0 with the strategy untouched. Non-square
    // ones, e.g. 4096x4097, get the large-noisy filter and the literal engine, and return 1.
    if (ctx.pixel_count > max_color_trial_pixels) {
        if (ctx.width == ctx.height) return 0;
        set_filter_strategy(ctx.plan.large_noisy_filter, state, ctx);
        set_deflate_engine(engine_literal, state, ctx);
        return 1;
    }
    if (ctx.all_grey) {
        // Without trials, grey output is forced straight away and the literal engine stays, so the
        // function returns 1.
        if (!trials) {
            force_grey_output(state, ctx);
            set_filter_strategy(zelkpng::kFilterEntropy, state, ctx);
            set_deflate_engine(engine_literal, state, ctx);
            return 1;
        }
        load_palette_preset(3, settings, ctx);
        set_filter_strategy(zelkpng::kFilterEntropy, state, ctx);
        set_deflate_engine(engine_literal, state, ctx);
        zelkpng::State grey_state;
        std::vector<uint8_t> grey;
        if (copy_codec_state(grey_state, state)) {
            force_grey_output(grey_state, ctx);
            color_type_trial_sections(pixels, buffer, state, grey, grey_state, settings, ctx);
        } else {
            encode_into(buffer, pixels, state, settings, ctx);
        }
        // The flag is set whichever encode wins.
        ctx.prefer_trial_b = 1;
        // The grey result wins only when it is strictly smaller, or when the as-is encode has no
        // result. On a tie the as-is PNG stays.
        if (has_result(grey) && (!has_result(buffer) || grey.size() < buffer.size())) {
            force_grey_output(state, ctx);
            buffer.swap(grey);
        }
        // The quick engine replaces the literal one used for the trial encodes, hence the return
        // of 0.
        install_engine(choose_deflate_engine(true, ctx), state, ctx);
        return 0;
    }
    set_filter_strategy(zelkpng::kFilterEntropy, state, ctx);
    set_deflate_engine(engine_literal, state, ctx);
    // Without trials the literal engine stays the final one. With trials, one entropy-filtered
    // encode is left in `buffer`.
    if (!trials) return 1;
    encode_into(buffer, pixels, state, settings, ctx);
    install_engine(choose_deflate_engine(true, ctx), state, ctx);
    return 0;
}

void probe_encoder_palette(std::vector<uint8_t>& pixels, std::vector<uint8_t>& buffer, zelkpng::State& state,
                           const zelkpng::PaletteOrderSettings& settings, const file_context& ctx) {
    buffer.clear();
    // With no translucent pixel, the state and the pixels are left untouched.
    if (ctx.translucent_count == 0) return;
    zelkpng::PaletteOrderSettings probe = settings;
    probe.strategy = zelkpng::kPaletteRecolorTransparent;
    state.encoder_settings.deflate_settings.block_type = 0;
    // The filter strategy is left at none after the probe. Only the block type is set back.
    state.encoder_settings.filter_strategy = zelkpng::kFilterNone;
    encode_into(buffer, pixels, state, probe, ctx);
    buffer.clear();
    // The block type is set to 2 whatever it held before the probe.
    state.encoder_settings.deflate_settings.block_type = 2;
}

uint32_t encode_decode_roundtrip(std::vector<uint8_t>& pixels, std::vector<uint8_t>& buffer, zelkpng::State& state,
                                 const zelkpng::PaletteOrderSettings& settings, const file_context& ctx) {
    force_output_mode(state, zelkpng::kColorRgba);
    state.encoder_settings.deflate_settings.block_type = 0;
    uint32_t code = encode_into(buffer, pixels, state, settings, ctx);
    // The decode runs only after a successful encode. Either way the buffer is emptied and the two
    // settings below are reset.
    if (code == zelkpng::kOk) code = decode_back(pixels, state, buffer, ctx);
    buffer.clear();
    state.encoder_settings.auto_color_mode = 1;
    state.encoder_settings.deflate_settings.block_type = 2;
    return code;
}
