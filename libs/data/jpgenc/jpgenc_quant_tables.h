// Quantisation matrices: the standard tables of ITU-T T.81 Annex K, the quality rule that scales
// them, and readers that take the tables and the picture size out of an existing JPEG stream.
// Matrices are uint8[64] in natural (row-major) order; a pair is [0] luma (table id 0) and
// [1] chroma (table id 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The integer quality 0..100 whose matrix of table idx is nearest (least squared difference)
// to `matrix`; ties keep the lowest quality.
float EstimateQuality(const uint8_t matrix[64], int idx);

// Reads the DQT segments before the first SOS of a JPEG stream. Tables 0 and 1 go to out
// (16-bit entries capped at 255, zero entries stored as 1); both are zeroed first. Returns the
// number of distinct table ids met (0..4), or 0 for data that is not a well-formed JPEG head.
int ReadQuantTables(const uint8_t* data, size_t size, uint8_t out[2][64]);
int ReadQuantTablesFromString(const std::string& data, uint8_t out[2][64]);

// Reads width and height from the first SOF0/SOF1 segment. When is_yuv420 is not null it is set
// to whether the frame has three components sampled 2x2, 1x1, 1x1. False when no usable frame
// header is found.
bool ReadJpegDimensions(const uint8_t* data, size_t size, int* width, int* height, int* is_yuv420);
bool ReadJpegDimensionsFromString(const std::string& data, int* width, int* height, int* is_yuv420);

}  // namespace jpgenc
