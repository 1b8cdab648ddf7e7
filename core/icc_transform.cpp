// Little CMS 2 behind the ICC records of icc_transform.h.
#include "icc_transform.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <lcms2.h>

namespace {

// Pixels converted per library call. Each block goes through a small buffer of its own before it
// is written back, so the in-place result never depends on the order in which the library reads
// and writes inside one call, also when the output pixel is smaller than the input pixel.
constexpr size_t block_pixels = 4096;
constexpr size_t max_pixel_bytes = 4;

void silent_log(cmsContext, cmsUInt32Number, const char*) {}

// The library's error log is process-wide; it is replaced once, before any profile is opened.
void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { cmsSetLogErrorHandler(silent_log); });
}

cmsUInt32Number library_format(icc_pixels layout) {
    switch (layout) {
    case icc_pixels::rgb8: return TYPE_RGB_8;
    case icc_pixels::rgba8: return TYPE_RGBA_8;
    case icc_pixels::cmyk8_inverted: return TYPE_CMYK_8_REV;
    }
    return TYPE_RGB_8;
}

cmsUInt32Number library_output_format(icc_pixels layout) {
    return layout == icc_pixels::rgba8 ? TYPE_RGBA_8 : TYPE_RGB_8;
}

}  // namespace

size_t icc_input_bytes(icc_pixels layout) { return layout == icc_pixels::rgb8 ? 3 : 4; }

size_t icc_output_bytes(icc_pixels layout) { return layout == icc_pixels::rgba8 ? 4 : 3; }

// ---------------------------------------------------------------------------------------------

icc_profile::~icc_profile() {
    if (handle_) cmsCloseProfile(static_cast<cmsHPROFILE>(handle_));
}

icc_profile::icc_profile(icc_profile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

icc_profile& icc_profile::operator=(icc_profile&& other) noexcept {
    if (this != &other) {
        if (handle_) cmsCloseProfile(static_cast<cmsHPROFILE>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

icc_profile icc_profile::from_memory(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || size > std::numeric_limits<cmsUInt32Number>::max()) return {};
    silence_library_log();
    return icc_profile(cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(size)));
}

icc_profile icc_profile::srgb() {
    silence_library_log();
    return icc_profile(cmsCreate_sRGBProfile());
}

// ---------------------------------------------------------------------------------------------

icc_transform::~icc_transform() {
    if (handle_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(handle_));
}

icc_transform::icc_transform(icc_transform&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), layout_(other.layout_) {}

icc_transform& icc_transform::operator=(icc_transform&& other) noexcept {
    if (this != &other) {
        if (handle_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
        layout_ = other.layout_;
    }
    return *this;
}

icc_transform icc_transform::perceptual(const icc_profile& source, const icc_profile& target, icc_pixels layout) {
    icc_transform transform;
    if (!source.valid() || !target.valid()) return transform;
    silence_library_log();
    // Without COPY_ALPHA the library leaves the output's alpha bytes unwritten; the block
    // buffer of apply_in_place needs them carried.
    const cmsUInt32Number flags = layout == icc_pixels::rgba8 ? cmsFLAGS_COPY_ALPHA : 0;
    transform.handle_ = cmsCreateTransform(static_cast<cmsHPROFILE>(source.handle()), library_format(layout),
                                           static_cast<cmsHPROFILE>(target.handle()),
                                           library_output_format(layout), INTENT_PERCEPTUAL, flags);
    transform.layout_ = layout;
    return transform;
}

void icc_transform::apply_in_place(uint8_t* pixels, size_t pixel_count) const {
    if (!handle_ || pixels == nullptr) return;
    const size_t in_bytes = icc_input_bytes(layout_);
    const size_t out_bytes = icc_output_bytes(layout_);
    uint8_t block[block_pixels * max_pixel_bytes];
    // Block k is read from in_bytes * k * block_pixels on and written to out_bytes * k *
    // block_pixels on; out_bytes <= in_bytes, so a write never reaches input not yet read.
    for (size_t done = 0; done < pixel_count; done += block_pixels) {
        const size_t n = pixel_count - done < block_pixels ? pixel_count - done : block_pixels;
        cmsDoTransform(static_cast<cmsHTRANSFORM>(handle_), pixels + done * in_bytes, block,
                       static_cast<cmsUInt32Number>(n));
        std::memcpy(pixels + done * out_bytes, block, n * out_bytes);
    }
}

bool icc_convert_to_srgb(const uint8_t* profile, size_t profile_size, uint8_t* pixels, size_t pixel_count,
                         icc_pixels layout) {
    icc_profile source = icc_profile::from_memory(profile, profile_size);
    if (!source.valid()) return false;
    icc_profile target = icc_profile::srgb();
    icc_transform transform = icc_transform::perceptual(source, target, layout);
    if (!transform.valid()) return false;
    transform.apply_in_place(pixels, pixel_count);
    return true;
}
