// Data after the end of a JPEG picture: a second picture of a Multi-Picture file (CIPA DC-007,
// indexed by an MPF APP2 segment), a depth map, a preview, or padding. The roads write a new
// first picture; the bytes after it are appended unchanged and the MP index is corrected to the
// new positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True for the data of an APP2 segment that holds an MP header ("MPF" and NUL, then a TIFF
// header).
bool is_mpf_segment(const uint8_t* data, size_t length);

// Offset just past the EOI marker that ends the first picture (ITU T.81, B.2.1), walking
// marker segments and entropy-coded data from SOI; 0 when no EOI is reached inside the bytes.
size_t jpeg_picture_end(const uint8_t* data, size_t size);

// Position of the MP header (the byte-order field after "MPF\0") of the first MPF segment
// before the first SOS, or 0 when there is none.
size_t find_mp_header(const uint8_t* data, size_t size);

// What a source file holds after its first picture.
struct jpeg_trailer {
    size_t picture_length = 0;  // bytes of the first picture, SOI to EOI
    size_t mp_header = 0;       // position of its MP header, 0 when it has none
    const uint8_t* bytes = nullptr;  // the data after the picture (inside the source)
    size_t size = 0;
};

// The trailer of `source`; size 0 when there is nothing after the picture or its end cannot
// be found.
jpeg_trailer find_jpeg_trailer(const uint8_t* source, size_t size);

// Appends `trailer` to `picture` (a new first picture). When both the picture and the source
// have an MP header, every non-zero image offset of the picture's MP index moves by the change
// of the first picture's length less the change of the header's position, and the first
// entry's size by the change of length; every offset must then land on an SOI marker. False,
// with `picture` unchanged, when the index cannot be corrected that way.
bool append_jpeg_trailer(std::string& picture, const jpeg_trailer& trailer);
