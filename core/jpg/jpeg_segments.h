// Walking the marker segments of a JPEG file (ITU T.81, B.1.1) without decoding it, and the check
// that a file's data can hold the picture its frame header claims, made before anything is
// allocated for that picture.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jpeg_markers {
constexpr uint8_t soi = 0xD8;
constexpr uint8_t eoi = 0xD9;
constexpr uint8_t sos = 0xDA;
constexpr uint8_t app2 = 0xE2;

// Markers without a length field: TEM and RST0-RST7.
inline bool standalone(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }
}  // namespace jpeg_markers

// Walks the marker segments from SOI. Calls `visit(position, marker, scan_bytes)` for every
// segment with a length, at the position of its 0xFF; for SOS, `scan_bytes` counts the
// entropy-coded data after the segment (up to the next marker other than a stuffed zero or RSTn,
// or to the end of the bytes), else it is 0. Returns the offset just past EOI, or 0 when the
// bytes end first, a segment does not fit them, or other bytes stand where a marker belongs
// (segments visited until then stay visited). With `skip_stray_bytes`, such bytes are passed
// over to the next 0xFF, as decoders do (with a warning).
template <typename Visit>
size_t walk_jpeg_segments(const uint8_t* data, size_t size, Visit visit, bool skip_stray_bytes = false) {
    if (size < 4 || data[0] != 0xFF || data[1] != jpeg_markers::soi) return 0;
    size_t pos = 2;
    while (pos + 1 < size) {
        if (data[pos] != 0xFF) {
            if (!skip_stray_bytes) return 0;
            ++pos;
            continue;
        }
        if (data[pos + 1] == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        const uint8_t marker = data[pos + 1];
        if (marker == jpeg_markers::eoi) return pos + 2;
        if (jpeg_markers::standalone(marker)) {
            pos += 2;
            continue;
        }
        if (pos + 4 > size) return 0;
        const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        if (length < 2 || length > size - pos - 2) return 0;
        const size_t segment = pos;
        pos += 2 + length;
        if (marker != jpeg_markers::sos) {
            visit(segment, marker, size_t(0));
            continue;
        }
        const size_t scan_start = pos;
        while (pos + 1 < size &&
               !(data[pos] == 0xFF && data[pos + 1] != 0x00 && !jpeg_markers::standalone(data[pos + 1]))) {
            ++pos;
        }
        visit(segment, marker, (pos + 1 < size ? pos : size) - scan_start);
    }
    return 0;
}

// More scans than any encoder writes: a progressive file can have a few dozen, and a decoder
// spends time on every scan of a file made of thousands of tiny ones.
constexpr uint32_t max_jpeg_scans = 1000;

// False when the file cannot be the picture its first frame header (SOFn) claims, so that nothing
// sized by that claim may be allocated for it:
// - more than max_jpeg_scans scans;
// - with Huffman coding, fewer bits of entropy-coded data in all scans than the picture's 8 x 8
//   blocks need with the shortest codes of the tables their scans use: a DC code and an
//   end-of-block code (or a code and a bit for the last coefficient) per block of every
//   component in a sequential file, a DC code per block in a progressive file's first DC scans,
//   a bit per block of the first component otherwise (lossless, hierarchical). A table not
//   defined in the file counts one bit a code. Arithmetic coding can code a block in less than a
//   bit, so only the scan count holds for it.
// Stray bytes where a marker belongs are passed over, as decoders do. A file without a frame
// header, or whose data ends early, is judged by what there is: the decoder reports the rest.
bool jpeg_data_can_hold_picture(const uint8_t* data, size_t size);
