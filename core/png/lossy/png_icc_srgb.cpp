// libpng reads the header chunks of the PNG in memory up to the first IDAT (png_read_info is
// enough to reach iCCP), Little CMS converts through the adapter of icc_transform.h.
#include "png/lossy/png_icc_srgb.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <png.h>

#include "icc_transform.h"

namespace {

// The bytes libpng reads from.
struct memory_source {
    const uint8_t* data;
    size_t size;
    size_t position;
};

void read_from_memory(png_structp png, png_bytep out, size_t length) {
    memory_source* source = static_cast<memory_source*>(png_get_io_ptr(png));
    if (length > source->size - source->position) png_error(png, "read past the end of the data");
    std::memcpy(out, source->data + source->position, length);
    source->position += length;
}

// The program prints nothing: errors jump back at once, warnings are dropped.
void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

// Images as large as the decoder accepts (libpng's default limits are smaller).
constexpr png_uint_32 max_dimension = 0x7FFFFFFF;

// A malloc'd copy of the iCCP profile, or null. Only plain data lives in this frame, so the
// jump from an error skips no destructor.
uint8_t* read_profile_copy(const uint8_t* bytes, size_t size, size_t* profile_size) {
    *profile_size = 0;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (!png) return nullptr;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    memory_source source = {bytes, size, 0};
    uint8_t* volatile copy = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(copy);
        png_destroy_read_struct(&png, &info, nullptr);
        *profile_size = 0;
        return nullptr;
    }
    png_set_user_limits(png, max_dimension, max_dimension);
    // An ancillary chunk whose CRC fails ends the read: a damaged iCCP must never be taken as
    // the profile the pixels are converted from (by default libpng may only warn).
    png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
    png_set_read_fn(png, &source, read_from_memory);
    png_read_info(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) & PNG_INFO_iCCP) {
        if (profile && length > 0) {
            copy = static_cast<uint8_t*>(std::malloc(length));
            if (copy) {
                std::memcpy(copy, profile, length);
                *profile_size = length;
            }
        }
    }
    uint8_t* result = copy;
    png_destroy_read_struct(&png, &info, nullptr);
    return result;
}

}  // namespace

bool read_png_icc_profile(const std::vector<uint8_t>& png, std::vector<uint8_t>& profile) {
    profile.clear();
    size_t size = 0;
    const std::unique_ptr<uint8_t, void (*)(void*)> copy(read_profile_copy(png.data(), png.size(), &size), std::free);
    if (!copy) return false;
    profile.assign(copy.get(), copy.get() + size);
    return true;
}

bool convert_png_icc_to_srgb(const std::vector<uint8_t>& png, std::vector<uint8_t>& pixels, file_context& ctx) {
    std::vector<uint8_t> profile;
    bool converted = pixels.size() / 4 >= ctx.pixel_count && read_png_icc_profile(png, profile) &&
                     icc_convert_to_srgb(profile.data(), profile.size(), pixels.data(), ctx.pixel_count,
                                         icc_pixels::rgba8);
    if (converted) {
        ctx.keep_icc = 0;
        return true;
    }
    // The option rules cleared keep_icc on the promise of a conversion; the profile still
    // describes these pixels, so it stays unless the metadata is stripped.
    ctx.to_srgb = 0;
    if (ctx.strip != strip_all) ctx.keep_icc = 1;
    return false;
}
