// The lossy palette mode: the image reduced to a palette of colours it contains and written as an
// 8-bit palette PNG. Used by the still-PNG road (IDAT from the lossy deflate engine) and the
// animated-PNG road (IDAT of stored blocks, which it compresses itself later).
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"

// Snaps near-background colours onto the background (this changes `pixels`), sets the palette
// size, quantises to at most ctx.palette_size colours and encodes the indices into `out`
// (emptied first); the encoder's code goes to ctx.result. `stored_blocks` 1 writes IDAT as stored
// deflate blocks, 0 through the lossy deflate engine.
// When the quantiser collapsed a colourful image (more than 2048 colours) to 48 colours or fewer
// the result is refused: nothing is encoded, `out` and ctx.result keep what they held. A
// quantiser failure (out of memory) sets ctx.result to result_failed.
void quantize_and_encode(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, uint8_t stored_blocks,
                         file_context& ctx);
