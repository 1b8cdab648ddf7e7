// Reading the big-endian integers of file formats (PNG chunk fields, the fields of a JPEG's
// extended XMP segments), shared by the PNG codec and the application.
#pragma once

#include <cstdint>

// The 32-bit big-endian value at p[0..3]; p must hold 4 bytes.
inline uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
