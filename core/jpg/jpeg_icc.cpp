// ICC profile to sRGB for JPEG pixels, through the Little CMS adapter.
#include "jpg/jpeg_icc.h"

#include <algorithm>

bool collect_jpeg_icc_profile(const std::vector<jpeg_segment>& segments, std::string* profile) {
    std::string assembled;
    // Reassembles into a local first, so `profile` is written only when every chunk is there; any
    // other icc_chunks result gives false.
    if (reassemble_icc_profile(segments, &assembled) != icc_chunks::complete) return false;
    *profile = std::move(assembled);
    return true;
}

icc_transform jpeg_srgb_transform(const std::vector<jpeg_segment>& segments, int channels) {
    std::string profile;
    // Other channel counts get an empty transform without reading the chunks; 4 channels are taken
    // as the inverted CMYK of Adobe files.
    if ((channels != 3 && channels != 4) || !collect_jpeg_icc_profile(segments, &profile)) return {};
    const icc_profile source =
        icc_profile::from_memory(reinterpret_cast<const uint8_t*>(profile.data()), profile.size());
    // The temporary sRGB profile and `source` are closed once this returns; the transform outlives
    // them.
    return icc_transform::perceptual(source, icc_profile::srgb(),
                                     channels == 4 ? icc_pixels::cmyk8_inverted : icc_pixels::rgb8);
}

bool convert_jpeg_icc_to_srgb(const std::vector<jpeg_segment>& segments, decoded_pixels& picture,
                              file_context& ctx) {
    const icc_transform transform = jpeg_srgb_transform(segments, picture.channels);
    if (!transform.valid()) return false;
    transform.apply_in_place(picture.pixels.data(), size_t(picture.width) * picture.height);
    if (picture.channels == 4) {
        // The RGB result stands at the front; the old tail becomes spare bytes, zero as ever.
        const size_t rgb_bytes = size_t(picture.width) * picture.height * 3;
        std::fill(picture.pixels.begin() + long(rgb_bytes), picture.pixels.end(), 0);
    }
    // Reached only after a valid transform ran, so a failed conversion leaves channels and
    // keep_icc as they were.
    picture.channels = 3;
    ctx.channels = 3;
    ctx.keep_icc = 0;
    return true;
}
