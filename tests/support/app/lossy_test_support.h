// Helpers of the lossy PNG tests: an independent decode through libpng, the PSNR of two RGBA
// images with colour premultiplied by alpha, pngcheck, and contexts set up as the road leaves them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_context.h"
#include "test_support.h"

namespace lossy_test {

// Decodes any PNG with libpng to 8-bit RGBA (16-bit samples keep their high byte). False when
// libpng refuses the data.
bool libpng_decode_rgba(const std::vector<uint8_t>& png, std::vector<uint8_t>& rgba, uint32_t& width,
                        uint32_t& height);

// PSNR in dB of two RGBA images of the same size, over R x A / 255, G x A / 255, B x A / 255 and
// A (8-bit peak 255); 99 for identical images (no image here comes near that otherwise).
double psnr_premultiplied(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// True when pngcheck accepts every file.
bool pngcheck_accepts(const std::vector<std::string>& paths);

// A context for one decoded image, as init_file_context fills it for a default run.
file_context default_context(uint32_t width, uint32_t height);

}  // namespace lossy_test
