// Colour types that suit the carried ICC profile.
#include "png/still/profile_fit.h"

#include <cstring>
#include <unordered_map>

#include "png/analysis/transparent_pixels.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/png_chunk_walk.h"
#include "png/still/still_encode.h"
#include "zlib_stream.h"

namespace {

// The data colour space field of an ICC profile header (ICC.1, 7.2.6): bytes 16 to 19.
constexpr size_t icc_space_offset = 16;
constexpr size_t icc_header_bytes = 20;

// Reads the colour space of one iCCP chunk's profile: name (1 to 79 bytes), NUL, compression
// method 0, zlib stream. Only the first bytes of the profile are inflated.
profile_space space_of_iccp(const uint8_t* data, uint32_t length) {
    const void* nul = std::memchr(data, 0, length < 80 ? length : 80);
    if (!nul) return profile_space::unusable;
    const uint32_t name_end = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - data);
    if (name_end == 0 || name_end + 2 > length || data[name_end + 1] != 0) return profile_space::unusable;
    using namespace zstream;
    zlib_stream stream;
    if (init_inflate_stream_bits(&stream, 15, zs_version, sizeof(zlib_stream)) != zs_ok)
        return profile_space::unusable;
    uint8_t header[icc_header_bytes];
    stream.next_in = data + name_end + 2;
    stream.avail_in = length - name_end - 2;
    stream.next_out = header;
    stream.avail_out = sizeof header;
    int rc = zs_ok;
    while (stream.avail_out != 0 && rc == zs_ok) rc = inflate_step(&stream, zs_no_flush);
    const bool complete = stream.avail_out == 0;
    end_inflate_stream(&stream);
    if (!complete) return profile_space::unusable;
    if (std::memcmp(header + icc_space_offset, "GRAY", 4) == 0) return profile_space::grey;
    if (std::memcmp(header + icc_space_offset, "RGB ", 4) == 0) return profile_space::rgb;
    return profile_space::unusable;
}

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

profile_space input_profile_space(const std::vector<uint8_t>& input) {
    png_chunk_walker walk(input.data(), input.size());
    png_chunk c;
    while (walk.next(c)) {
        if (std::memcmp(c.type, "IEND", 4) == 0) break;
        // The output stage carries the first profile only.
        if (std::memcmp(c.type, "iCCP", 4) == 0) return space_of_iccp(c.data, c.length);
    }
    return profile_space::none;
}

bool color_type_fits_profile(uint8_t color_type, profile_space space) {
    switch (space) {
        case profile_space::none: return true;
        case profile_space::grey: return color_type == 0 || color_type == 4;
        case profile_space::rgb: return color_type == 2 || color_type == 3 || color_type == 6;
        case profile_space::unusable: return false;
    }
    return false;
}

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
        type = facts.opaque ? 0 : 4;
        force_output_mode(state, type);
        if (facts.opaque) state.png_info.color_mode.bit_depth = facts.grey_bits;
    } else if (space == profile_space::rgb) {
        // Fully transparent pixels are invisible: one colour for all of them keeps the palette small.
        set_transparent_rgb(pixels.data(), 0, 0, 0, ctx);
        force_output_mode(state, 3);
        type = 3;
        if (!build_palette(pixels, state.png_info.color_mode)) {
            zelkpng::palette_release(state.png_info.color_mode);
            type = facts.opaque ? 2 : 6;
            force_output_mode(state, type);
        }
    } else {
        keep_input = true;
        return result_ok;
    }

    ctx.color_type = type;
    choose_deflate_engine(false, state, ctx);
    if (type == 3 || state.png_info.color_mode.bit_depth < 8)
        set_filter_strategy(zelkpng::kFilterNone, state, ctx);
    else
        choose_filter_strategy(state, ctx);
    std::vector<uint8_t> fitted;
    const uint32_t code = encode_into(fitted, pixels, state, zelkpng::PaletteOrderSettings(), ctx);
    if (code != zelkpng::kOk) return zelkpng::error_result_byte(code);
    new_png.swap(fitted);
    return result_ok;
}
