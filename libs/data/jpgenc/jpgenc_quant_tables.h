// Quantisation matrices inside the encoder: the standard tables of ITU-T T.81 Annex K and the
// quality rule that scales them (the readers of existing streams are in jpgenc.h). Matrices are
// uint8[64] in natural (row-major) order; a pair is [0] luma (table id 0) and [1] chroma (id 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jpgenc.h"

namespace jpgenc {

// Zigzag index -> natural index (ITU-T T.81 Figure A.6).
extern const uint8_t kZigzag[64];
// ITU-T T.81 Tables K.1 (luma) and K.2 (chroma), natural order.
extern const uint8_t kStandardQuant[2][64];

// Scale percentage for a quality: q <= 0 gives 5000, 0 < q < 50 floor(5000 / q),
// 50 <= q < 100 floor(200 - 2q), q >= 100 gives 0.
float QualityToScale(float quality);

// out[i] = trunc(scale / 100 * in[i] + 0.5) clamped to 1..255 (single precision). Does nothing
// when either pointer is null.
void ScaleMatrix(const uint8_t* in, float scale, uint8_t* out);

// The matrix of table idx (0 luma, 1 chroma) for a quality.
void MakeQuantMatrix(float quality, int idx, uint8_t out[64]);

}  // namespace jpgenc
