// The few Exif fields the JPEG road reads or rewrites inside a saved APP1 segment: the
// orientation tag of IFD0 and the pixel dimensions of the Exif sub-IFD. `data` is the segment
// payload as libjpeg saves it (after the marker and length bytes), starting with "Exif\0\0"
// and a TIFF header (TIFF 6.0, section 2).
#pragma once

#include <cstddef>
#include <cstdint>

// True when the payload is longer than 5 bytes and starts with "Exif" and two zero bytes.
bool exif_signature(const uint8_t* data, size_t length);

// The orientation (1..8) of IFD0's tag 0x0112, or 0 when the payload has no such entry inside
// its bounds, or the entry is not one SHORT (TIFF 6.0, section 2) of value 1..8.
int exif_orientation_value(const uint8_t* data, size_t length);

// Rewrites the Exif sub-IFD's pixel dimensions (tags 0xA002, 0xA003) as LONG values holding
// `width` and `height` (low 16 bits). Returns true when anything was rewritten.
bool exif_update_pixel_dimensions(uint8_t* data, size_t length, uint32_t width, uint32_t height);

// Sets the value of IFD0's orientation entry to `value` when that entry holds one SHORT (an
// entry exif_orientation_value reads, whatever its value). Returns true when it was rewritten.
bool exif_set_orientation(uint8_t* data, size_t length, int value);
