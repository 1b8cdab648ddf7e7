// The JPEG probe: what the road's decisions need to know about a file before any option is
// resolved (Exif orientation, ICC profile, size, component count, grey content, and whether the
// file's own quality is already below the target).
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"

// Probes the JPEG file whose bytes are `jpeg`: writes orientation, rotate (cleared when there is
// no orientation to apply), has_icc, icc_grey (the profile's colour space is GRAY), width,
// height, pixel_count, channels, all_grey and mode (lossless when the estimated quality is below
// ctx.quality); a libjpeg error sets result to result_failed. Returns ctx.result.
uint8_t probe_jpeg(const std::vector<uint8_t>& jpeg, file_context& ctx);
