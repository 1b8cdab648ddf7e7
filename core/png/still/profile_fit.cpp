// Colour types that suit the carried ICC profile.
#include "png/still/profile_fit.h"

#include <cstring>
#include <unordered_map>

#include "png/analysis/transparent_pixels.h"
#include "png/encoding/deflate_engines.h"
#include "png/still/still_encode.h"

namespace {

// What the pixels need: colour or grey, alpha or not.
struct pixel_facts {
    bool grey = true;    // every visible pixel has R = G = B
    bool opaque = true;  // every alpha is 255
    uint32_t grey_bits = 1;  // lowest grey depth that holds every (opaque) grey value exactly
};

pixel_facts facts_of(const std::vector<uint8_t>& pixels) {
    pixel_facts f;
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const uint8_t r = pixels[i], g = pixels[i + 1], b = pixels[i + 2], a = pixels[i + 3];
        if (a != 255) f.opaque = false;
        if (a != 0 && (r != g || g != b)) f.grey = false;
        const uint32_t need = r % 255 == 0 ? 1 : r % 85 == 0 ? 2 : r % 17 == 0 ? 4 : 8;
        if (need > f.grey_bits) f.grey_bits = need;
    }
    return f;
}

// The image's colours as palette entries in order of first occurrence; false above 256.
bool build_palette(const std::vector<uint8_t>& pixels, zelkpng::PngColorMode& mode) {
    std::unordered_map<uint32_t, uint32_t> seen;
    std::vector<uint32_t> order;
    uint32_t previous = 0;
    bool have_previous = false;
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        uint32_t key;
        std::memcpy(&key, &pixels[i], 4);
        if (have_previous && key == previous) continue;
        previous = key;
        have_previous = true;
        if (seen.emplace(key, static_cast<uint32_t>(order.size())).second) {
            order.push_back(key);
            if (order.size() > 256) return false;
        }
    }
    zelkpng::palette_release(mode);
    for (uint32_t key : order) {
        uint8_t c[4];
        std::memcpy(c, &key, 4);
        if (zelkpng::palette_push(mode, c[0], c[1], c[2], c[3]) != zelkpng::kOk) return false;
    }
    const size_t n = order.size();
    mode.bit_depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    return n != 0;
}

}  // namespace

uint8_t fit_output_to_profile(std::vector<uint8_t>& new_png, std::vector<uint8_t>& pixels,
                              const std::vector<uint8_t>& input, zelkpng::State& state, file_context& ctx,
                              bool& keep_input) {
    keep_input = false;
    if (!ctx.keep_icc || !has_result(new_png)) return result_ok;
    const profile_space space = input_profile_space(input);
    const uint8_t color_type = new_png[25];  // IHDR: the first chunk, colour type at byte 17 of its data
    if (color_type_fits_profile(color_type, space)) return result_ok;

    const pixel_facts facts = facts_of(pixels);
    uint8_t type;
    if (space == profile_space::grey && facts.grey) {
        type = facts.opaque ? zelkpng::kColorGrey : zelkpng::kColorGreyAlpha;
        force_output_mode(state, type);
        if (facts.opaque) state.png_info.color_mode.bit_depth = facts.grey_bits;
    } else if (space == profile_space::rgb) {
        // Fully transparent pixels are invisible: one colour for all of them keeps the palette small.
        set_transparent_rgb(pixels.data(), 0, 0, 0, ctx);
        force_output_mode(state, zelkpng::kColorPalette);
        type = zelkpng::kColorPalette;
        if (!build_palette(pixels, state.png_info.color_mode)) {
            zelkpng::palette_release(state.png_info.color_mode);
            type = facts.opaque ? zelkpng::kColorRgb : zelkpng::kColorRgba;
            force_output_mode(state, type);
        }
    } else {
        keep_input = true;
        return result_ok;
    }

    ctx.color_type = type;
    const engine_choice final_engine = choose_deflate_engine(false, ctx);
    if (final_engine.one_thread) ctx.thread_budget = 1;
    install_engine(final_engine, state, ctx);
    if (type == zelkpng::kColorPalette || state.png_info.color_mode.bit_depth < 8)
        set_filter_strategy(zelkpng::kFilterNone, state, ctx);
    else
        choose_filter_strategy(state, ctx);
    std::vector<uint8_t> fitted;
    const uint32_t code = encode_into(fitted, pixels, state, zelkpng::PaletteOrderSettings(), ctx);
    if (code != zelkpng::kOk) return zelkpng::error_result_byte(code);
    new_png.swap(fitted);
    return result_ok;
}
