// The colour space of a PNG's ICC profile (see profile_space.h).
#include "png/encoding/profile_space.h"

#include <cstring>

#include "png/encoding/png_chunk_walk.h"
#include "zelkpng.h"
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
        case profile_space::grey: return color_type == zelkpng::kColorGrey || color_type == zelkpng::kColorGreyAlpha;
        case profile_space::rgb:
            return color_type == zelkpng::kColorRgb || color_type == zelkpng::kColorPalette ||
                   color_type == zelkpng::kColorRgba;
        case profile_space::unusable: return false;
    }
    return false;
}
