// Reading the integers of file formats: big-endian (PNG chunk fields, the fields of a JPEG's
// extended XMP segments) and, for the TIFF structures of Exif and MPF, either order. Shared by the
// PNG codec and the application.
#pragma once

#include <cstdint>

// The 32-bit big-endian value at p[0..3]; p must hold 4 bytes.
inline uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The 32-bit little-endian value at p[0..3]; p must hold 4 bytes.
inline uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The 16-bit value at p[0..1] in either order; p must hold 2 bytes.
inline uint16_t read_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint16_t read_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A TIFF structure's integers, in the byte order its header names ("II" little, "MM" big).
inline uint32_t read_tiff32(const uint8_t* p, bool little) { return little ? read_le32(p) : read_be32(p); }
inline uint16_t read_tiff16(const uint8_t* p, bool little) { return little ? read_le16(p) : read_be16(p); }
