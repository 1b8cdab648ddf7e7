// Colour conversion from an embedded ICC profile to sRGB, over Little CMS 2. A thin layer: it
// opens a profile from memory, makes the library's built-in sRGB profile and a perceptual
// transform, and applies the transform in place to 8-bit pixels. Every handle the library returns
// is checked (it returns null where it cannot go on) and owned by a small RAII record, so nothing
// leaks on any path. The library's error log is silenced once, on first use: the program prints
// nothing. Used by the PNG road ("-srgb" on a PNG with iCCP) and the JPEG re-encode.
#pragma once

#include <cstddef>
#include <cstdint>

// Pixel layouts a transform works on.
enum class icc_pixels : uint8_t {
    rgb8,            // R, G, B; 3 bytes in, 3 bytes out
    rgba8,           // R, G, B, A; 4 bytes in, 4 bytes out, alpha passed through unchanged
    cmyk8_inverted,  // C, M, Y, K stored as 255 - value (Adobe JPEG); 4 bytes in, 3 bytes (RGB) out
};

// Bytes per pixel of a layout before and after the transform.
size_t icc_input_bytes(icc_pixels layout);
size_t icc_output_bytes(icc_pixels layout);

// One open profile. Empty (valid() false) when it could not be opened.
class icc_profile {
public:
    icc_profile() = default;
    ~icc_profile();
    icc_profile(icc_profile&& other) noexcept;
    icc_profile& operator=(icc_profile&& other) noexcept;
    icc_profile(const icc_profile&) = delete;
    icc_profile& operator=(const icc_profile&) = delete;

    // A profile read from `size` bytes at `data` (the bytes may be freed afterwards). Empty for
    // no data, more than 4 GiB, or bytes the library does not accept as a profile.
    static icc_profile from_memory(const uint8_t* data, size_t size);
    // The library's built-in sRGB profile.
    static icc_profile srgb();

    bool valid() const { return handle_ != nullptr; }
    void* handle() const { return handle_; }  // the library's cmsHPROFILE

private:
    explicit icc_profile(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// One transform between two profiles, perceptual intent. Empty when the library cannot make it
// (a profile whose colour space does not fit the layout, such as a CMYK profile for RGB pixels,
// or a profile without the tables the intent needs).
class icc_transform {
public:
    icc_transform() = default;
    ~icc_transform();
    icc_transform(icc_transform&& other) noexcept;
    icc_transform& operator=(icc_transform&& other) noexcept;
    icc_transform(const icc_transform&) = delete;
    icc_transform& operator=(const icc_transform&) = delete;

    // From pixels of `layout` described by `source` to RGB pixels described by `target` (RGBA
    // when `layout` is rgba8). Empty when either profile is empty. The profiles may be closed
    // once the transform exists.
    static icc_transform perceptual(const icc_profile& source, const icc_profile& target, icc_pixels layout);

    bool valid() const { return handle_ != nullptr; }
    icc_pixels layout() const { return layout_; }

    // Transforms `pixel_count` pixels in place: the result, icc_output_bytes(layout()) bytes per
    // pixel, starts at `pixels` (for cmyk8_inverted the buffer then holds RGB at its front).
    // Does nothing on an empty transform.
    void apply_in_place(uint8_t* pixels, size_t pixel_count) const;

private:
    void* handle_ = nullptr;  // the library's cmsHTRANSFORM
    icc_pixels layout_ = icc_pixels::rgb8;
};

// The whole conversion: opens `profile` (`profile_size` bytes) and the built-in sRGB profile,
// makes the perceptual transform for `layout` and applies it in place to `pixel_count` pixels.
// Returns true when the pixels were converted; false, with the pixels untouched, when the profile
// cannot be opened or no transform can be made from it.
bool icc_convert_to_srgb(const uint8_t* profile, size_t profile_size, uint8_t* pixels, size_t pixel_count,
                         icc_pixels layout);
