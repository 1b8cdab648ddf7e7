// A carried ICC profile must suit the colour type it is written with (PNG standard, 11.3.3.3: a
// GRAY profile for grey and grey-with-alpha images, an RGB profile for the others). The searches
// choose colour types freely, so a grey image with a GRAY profile can come out as a palette image,
// or grey content with an RGB profile as grey. This step re-encodes such a result in a mode that
// suits the profile.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"
#include "png/encoding/profile_space.h"
#include "zelkpng.h"

// When the profile is carried (ctx.keep_icc) and `new_png`'s colour type does not suit it,
// `new_png` becomes an encode of the pixels in a forced mode that does: grey at the lowest exact
// depth (grey with alpha when translucent) for a GRAY profile, a palette for at most 256 colours
// and else RGB or RGBA for an RGB profile, with the state's final engine. When no such mode holds
// the pixels exactly (colour pixels under a GRAY profile, an unusable profile), `keep_input` is
// set: the file is to stay as it is. Returns the encode's code as a result byte.
uint8_t fit_output_to_profile(std::vector<uint8_t>& new_png, std::vector<uint8_t>& pixels,
                              const std::vector<uint8_t>& input, zelkpng::State& state, file_context& ctx,
                              bool& keep_input);
