// "-srgb" for PNG: converts the decoded pixels from the file's embedded ICC profile (iCCP) to
// sRGB, so that the output can do without the profile.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"

// Reads the iCCP profile from `png` (the whole file as the road holds it) with libpng and converts
// the first ctx.pixel_count RGBA pixels of `pixels` to sRGB in place through Little CMS.
// Converted: keep_icc := 0, to_srgb stays 1 (the output stage then also leaves out the gAMA,
// cHRM and sRGB chunks of the input, which describe the old colours). Not converted (no profile
// that libpng accepts, a profile Little CMS cannot use, any library error): the pixels are
// unchanged, to_srgb := 0, and keep_icc := 1 unless "-strip" was given, so the profile still
// describes the unconverted pixels. Returns true when the pixels were converted.
bool convert_png_icc_to_srgb(const std::vector<uint8_t>& png, std::vector<uint8_t>& pixels, file_context& ctx);

// The decompressed iCCP profile of `png` as libpng reads it (libpng drops profiles it judges
// unusable); false when there is none or libpng reports an error.
bool read_png_icc_profile(const std::vector<uint8_t>& png, std::vector<uint8_t>& profile);
