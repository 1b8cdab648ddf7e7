// Display copies: decode, convert to RGB when the picture is CMYK, shrink for "-resize=", encode
// as PNG.
#include "jpg/jpeg_preview.h"

#include <mutex>
#include <new>
#include <string>

#include "jpg/jpeg_icc.h"
#include "jpg/jpeg_options.h"
#include "jpg/jpeg_pixels.h"
#include "platform.h"
#include "zelkpng.h"

namespace {

constexpr const char* view_name = "temp-view.png";
constexpr const char* result_name = "temp-result-jpg.jpg";

// Adobe CMYK JPEGs store inverted samples (255 - ink): red = C' * K' / 255, and so on.
void inverted_cmyk_to_rgb(decoded_pixels& picture) {
    const size_t n = size_t(picture.width) * picture.height;
    uint8_t* p = picture.pixels.data();
    for (size_t i = 0; i < n; ++i) {
        const unsigned k = p[4 * i + 3];
        // The RGB triple of pixel i lands at 3i, never ahead of CMYK bytes still unread, so the
        // picture packs to three channels in place. For example, C' 200 and K' 128 give (200 * 128
        // + 127) / 255 = 100.
        for (int c = 0; c < 3; ++c) p[3 * i + c] = uint8_t((p[4 * i + c] * k + 127) / 255);
    }
    picture.channels = 3;
}

}  // namespace

uint8_t make_jpeg_display_copy(const uint8_t* jpeg, size_t size, file_context& ctx,
                               std::vector<uint8_t>& png) {
    jpeg_pixel_reader reader;
    // Segments are saved so the ICC conversion below can find the file's profile.
    if (!read_jpeg_header(reader, jpeg, size, true)) return result_failed;
    ctx.width = reader.src.image_width;
    ctx.height = reader.src.image_height;
    ctx.jpeg_scale = 1;
    // choose_jpeg_scale may clear resize when it does not apply, leaving scale 1.
    if (ctx.resize != 0) choose_jpeg_scale(ctx);
    decoded_pixels picture;
    if (!decode_jpeg_pixels(reader, ctx.jpeg_scale, picture)) return result_failed;
    if (picture.channels == 4) {
        // Through the file's profile when it has a usable one, else by the formula.
        file_context scratch = ctx;
        if (!convert_jpeg_icc_to_srgb(reader.segments(), picture, scratch)) inverted_cmyk_to_rgb(picture);
    }
    // Any picture that is still not three-channel RGB here, such as two channels, gets no display
    // copy.
    if (picture.channels != 3) return result_failed;
    ctx.width = picture.width;
    ctx.height = picture.height;
    ctx.pixel_count = picture.width * picture.height;
    ctx.channels = 3;
    if (ctx.resize != 0 && !shrink_jpeg_pixels(picture, ctx)) return result_failed;

    const size_t n = size_t(ctx.pixel_count);
    std::vector<uint8_t> rgba;
    try {
        // Four bytes per pixel: the PNG is always written as RGBA with an opaque alpha.
        rgba.resize(n * 4);
    } catch (const std::bad_alloc&) {
        return result_failed;
    }
    for (size_t i = 0; i < n; ++i) {
        rgba[4 * i] = picture.pixels[3 * i];
        rgba[4 * i + 1] = picture.pixels[3 * i + 1];
        rgba[4 * i + 2] = picture.pixels[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
    zelkpng::State state;
    state.encoder_settings.deflate_settings.block_type = 0;
    // Automatic colour-mode choice is off so the colour type and depth set below are used as
    // given.
    state.encoder_settings.auto_color_mode = 0;
    state.png_info.color_mode.color_type = zelkpng::kColorRgba;
    state.png_info.color_mode.bit_depth = 8;
    zelkpng::PaletteOrderSettings order;
    png.clear();
    return uint8_t(zelkpng::encode_png_to_vector(png, rgba, ctx.width, ctx.height, state, order));
}

uint8_t write_jpeg_preview(const uint8_t* jpeg, size_t size, file_context& ctx, bool with_result) {
    std::vector<uint8_t> png;
    uint8_t code = make_jpeg_display_copy(jpeg, size, ctx, png);
    const std::string view = preview_path(view_name);
    const std::string result = with_result ? preview_path(result_name) : std::string();
    // A preview path that cannot be formed turns a successful display copy into a failure before
    // any file is touched.
    if (code == result_ok && (view.empty() || (with_result && result.empty()))) code = result_failed;
    if (code == result_ok) {
        // The lock keeps the result and its view written as one pair against any other writer
        // holding the same mutex.
        std::lock_guard<std::mutex> hold(preview_files_mutex());
        // The result is written first; if that fails the view is left as it was.
        if (with_result && !replace_file(result.c_str(), jpeg, size)) code = result_failed;
        if (code == result_ok && !replace_file(view.c_str(), png)) code = result_failed;
    }
    // The code, failures included, is also left in ctx.result for callers that read that field.
    ctx.result = code;
    return code;
}
