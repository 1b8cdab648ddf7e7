// The lossless search of PNG levels 1 to 4 and of the unset level: transparent-pixel colours, an
// unfiltered against a filtered trial (and at high levels a third), the palette tuning tables,
// palette-order trials for palette output, the winning trial's row filters, and one final encode
// with the level's final deflate engine.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"
#include "zelkpng.h"

// Finds the smallest lossless encoding of the RGBA pixels (ctx.width x ctx.height) and leaves it
// in `out`. `state` is the road's codec state, holding the decoded file's info; the search
// changes its settings and may change the pixels' fully transparent colours (and re-decode its
// own trials into them). Returns the final encode's code as a result byte (0 success), or 1
// when a trial the search cannot do without failed; then `out` and the pixels are emptied.
uint8_t search_lossless_encoding(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, zelkpng::State& state,
                                 file_context& ctx);
