// The animated-PNG road: optimises one animated PNG (APNG format) in place. Every frame becomes a
// full canvas; all canvases, stacked into one tall image, go through the still-image analysis and
// colour reductions; the reduced image is cut back into frames, equal frames are merged, the
// colour type of all frames is reduced together, and the APNG writer finds for every frame the
// smallest rectangle and dispose/blend operations that reproduce its canvas. The new file replaces
// the input only when it is smaller; everything in between stays in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"

// Optimises the animated PNG at `path`, which the PNG road's chunk scan accepted (ctx holds the
// scan's facts). `scratch` is a byte vector the road may use for encoded images. Not reentrant
// in spirit: the PNG road calls it for one animation at a time in the whole process. The input is
// replaced (through replace_file) only by a complete, smaller animation. Returns the result,
// also left in ctx.result: 0 (rewritten, or nothing smaller found), 1 (refused or failed; the
// input is unchanged) or a codec error.
uint8_t optimize_apng_file(const char* path, std::vector<uint8_t>& scratch, file_context& ctx);
