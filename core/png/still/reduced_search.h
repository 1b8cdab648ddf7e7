// The quick lossless search of PNG level 0 ("-png-s0"): at most two trial encodes (no filter
// against the entropy filter), the winner's row filters kept, and one final encode with the
// level's final engine.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"
#include "zelkpng.h"

// Encodes the RGBA pixels (ctx.width x ctx.height) losslessly into `out` with the road's codec
// state. The pixels' fully transparent colours may change. Returns the final encode's code as a
// result byte (0 success); `out` is then empty on failure.
uint8_t search_reduced_encoding(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, zelkpng::State& state,
                                file_context& ctx);
