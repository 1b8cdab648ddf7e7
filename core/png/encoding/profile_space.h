// The colour space an embedded ICC profile declares, and which PNG colour types can carry it
// (PNG standard, 11.3.3.3: a GRAY profile for grey and grey-with-alpha images, an RGB profile for
// the others). Shared by the still and animated PNG roads, which both carry the profile.
#pragma once

#include <cstdint>
#include <vector>

// Colour space an ICC profile declares in its header.
enum class profile_space : uint8_t {
    none,      // no iCCP chunk
    grey,      // 'GRAY'
    rgb,       // 'RGB '
    unusable,  // another space, or a profile that cannot be read
};

// The colour space of the input's (first) iCCP profile.
profile_space input_profile_space(const std::vector<uint8_t>& input);

// Whether a PNG colour type suits a profile's colour space.
bool color_type_fits_profile(uint8_t color_type, profile_space space);
