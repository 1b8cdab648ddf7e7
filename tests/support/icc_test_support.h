// Helpers of the ICC tests: the Pillow reference conversion (srgb_oracle.py beside this file)
// and comparisons of RGB pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace icc_test {

// A corpus file's path, or "" when the corpus is absent.
std::string corpus_file(const std::string& relative);

// The ICC profile embedded in an image file, as Pillow reads it; empty when there is none.
std::vector<uint8_t> embedded_profile(const std::string& image);

// Pillow's sRGB conversion (perceptual, built-in sRGB target) of raw pixels of `mode` ("RGB",
// "RGBA" or "CMYK" not inverted) from `profile`; RGB out, 3 bytes per pixel. Empty on failure.
std::vector<uint8_t> pillow_to_srgb(const std::vector<uint8_t>& profile, const std::string& mode, int width,
                                    int height, const std::vector<uint8_t>& pixels);

// Pillow's decode of `image` to RGBA, converted from its embedded profile; RGB out. Empty on failure.
std::vector<uint8_t> pillow_image_to_srgb(const std::string& image);

// Largest difference of one sample between the RGB of `pixels` (`stride` bytes per pixel) and
// `rgb` (3 bytes per pixel); -1 when the pixel counts differ.
int max_rgb_difference(const std::vector<uint8_t>& pixels, size_t stride, const std::vector<uint8_t>& rgb);

// Test pixels: `count` pixels of `stride` bytes, the corners and edges of the colour cube first,
// then a fixed pseudo-random spread; a fourth byte, when there is one, runs through every value.
std::vector<uint8_t> sample_pixels(size_t count, size_t stride);

// An 8-bit RGBA PNG (no filters, zlib through system zlib) of `pixels`, with an iCCP chunk of
// `profile` (compressed, name "test") before IDAT when `profile` is not empty.
std::vector<uint8_t> make_rgba_png(int width, int height, const std::vector<uint8_t>& pixels,
                                   const std::vector<uint8_t>& profile);

// A profile written by Little CMS: wide-gamut RGB (Adobe RGB 1998 primaries, D65, gamma 2.2),
// and grey with gamma 2.2.
std::vector<uint8_t> wide_rgb_profile();
std::vector<uint8_t> grey_profile();

}  // namespace icc_test
