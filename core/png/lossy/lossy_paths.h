// The two lossy encodes of a still PNG: posterisation with error diffusion (mode 2) and
// quantisation to a palette (mode 3). Each encodes once, instead of searching.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"

// Posterises `pixels` in place and encodes them into `out` (emptied first) with the lossy deflate
// engine and filter strategy 8. Returns the encode's code, also left in ctx.result (or the
// posteriser's result_failed when it could not get its memory).
uint8_t encode_posterized(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, file_context& ctx);

// quantize_and_encode with IDAT from the lossy deflate engine; returns the ctx.result it leaves.
// `out` stays empty when the quantiser's result was refused.
uint8_t encode_quantized(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, file_context& ctx);
