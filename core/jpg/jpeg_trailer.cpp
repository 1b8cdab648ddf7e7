// Finding the end of the first picture and correcting the MP index (CIPA DC-007, 5.2) of a
// Multi-Picture file.
#include "jpg/jpeg_trailer.h"

#include <cstring>
#include <vector>

#include "byte_order.h"
#include "jpg/jpeg_segments.h"

namespace {

// The MPF segment data starts with these four signature bytes, and the TIFF header (the MP header)
// follows right after them.
constexpr size_t mpf_signature_length = 4;  // "MPF\0"
constexpr uint16_t tag_mp_entry = 0xB002;
// Each MP entry in the MP Entry value is 16 bytes. Two pictures therefore give a byte count of 32
// and a count of 2.
constexpr size_t mp_entry_size = 16;  // attribute, size, offset, two dependent entries

struct mp_index {
    bool little = false;
    // Like every TIFF offset, this is counted from the first byte-order byte of the MP header.
    size_t entries = 0;  // position of the first MP entry, from the MP header
    uint32_t count = 0;  // number of MP entries
};

uint32_t read32(const uint8_t* p, bool little) { return read_tiff32(p, little); }
uint16_t read16(const uint8_t* p, bool little) { return read_tiff16(p, little); }

void write32(uint8_t* p, bool little, uint32_t v) {
    // Writes the byte order chosen by `little`. For example, 0x01020304 is written as 01 02 03 04
    // big-endian and as 04 03 02 01 little-endian.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (little ? 8 * i : 24 - 8 * i));
}

// Reads the MP Index IFD of the header at `header` (bytes to `end`, the end of its segment).
bool read_mp_index(const uint8_t* data, size_t header, size_t end, mp_index& index) {
    // Needs the whole 8-byte TIFF header: the byte-order pair, the value 42 and the first IFD
    // offset.
    if (end - header < 8) return false;
    const uint8_t* h = data + header;
    if (h[0] == 'I' && h[1] == 'I' && h[2] == 0x2A && h[3] == 0) index.little = true;
    else if (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 0x2A) index.little = false;
    else return false;
    const size_t span = end - header;
    const uint32_t ifd = read32(h + 4, index.little);
    // Testing `ifd > span` first keeps `span - ifd` from wrapping. The IFD must also leave room
    // for its 2-byte entry count.
    if (ifd > span || span - ifd < 2) return false;
    const uint16_t n = read16(h + ifd, index.little);
    for (uint32_t i = 0; i < n; ++i) {
        // Each IFD entry is 12 bytes: tag, type, count and value offset. The count at +4 is read
        // as the byte length of the MP entries.
        const size_t entry = size_t(ifd) + 2 + 12 * size_t(i);
        if (entry + 12 > span) return false;
        if (read16(h + entry, index.little) != tag_mp_entry) continue;
        const uint32_t bytes = read32(h + entry + 4, index.little);
        const uint32_t at = read32(h + entry + 8, index.little);
        // Refuses an empty list, a length that is not a whole number of entries, and a list that
        // would run past the segment end.
        if (bytes == 0 || bytes % mp_entry_size != 0 || at > span || span - at < bytes) return false;
        index.entries = at;
        index.count = bytes / mp_entry_size;
        return true;
    }
    return false;
}

// End of the segment whose MP header is at `header` (the marker stands 8 bytes before it).
size_t segment_end(const uint8_t* data, size_t header) {
    // The 8 bytes are the FF E2 marker, the 2-byte length and "MPF\0". The length field counts
    // itself but not the marker, which is why 2 is added.
    const size_t marker = header - 8;
    return marker + 2 + (size_t(data[marker + 2]) << 8 | data[marker + 3]);
}

}  // namespace

bool is_mpf_segment(const uint8_t* data, size_t length) {
    // Requires the signature plus at least the 8-byte TIFF header.
    return length >= mpf_signature_length + 8 && std::memcmp(data, "MPF\0", mpf_signature_length) == 0;
}

size_t jpeg_picture_end(const uint8_t* data, size_t size) {
    return walk_jpeg_segments(data, size, [](size_t, uint8_t, size_t) {});
}

size_t find_mp_header(const uint8_t* data, size_t size) {
    size_t found = 0;
    bool in_header = true;
    walk_jpeg_segments(data, size, [&](size_t pos, uint8_t marker, size_t) {
        const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        // Only the first qualifying APP2 counts, because `found` is set once. An APP2 after the
        // first SOS is ignored. `found` points 4 bytes past the marker and length, plus the
        // signature.
        if (in_header && found == 0 && marker == jpeg_markers::app2 && is_mpf_segment(data + pos + 4, length - 2)) {
            found = pos + 4 + mpf_signature_length;
        }
        if (marker == jpeg_markers::sos) in_header = false;
    });
    return found;
}

jpeg_trailer find_jpeg_trailer(const uint8_t* source, size_t size) {
    jpeg_trailer t;
    const size_t end = jpeg_picture_end(source, size);
    // When the data ends at EOI or no EOI is found, `size` stays 0, so there is nothing to append.
    if (end == 0 || end >= size) return t;
    t.picture_length = end;
    // The search covers only the first picture's bytes, so an MPF segment in a trailing picture is
    // not taken.
    t.mp_header = find_mp_header(source, end);
    t.bytes = source + end;
    t.size = size - end;
    return t;
}

bool append_jpeg_trailer(std::string& picture, const jpeg_trailer& trailer) {
    if (trailer.size == 0) return true;
    const auto* out = reinterpret_cast<const uint8_t*>(picture.data());
    // If either the source or the new picture lacks an MP header, the trailer is appended
    // unchanged.
    const size_t header = trailer.mp_header == 0 ? 0 : find_mp_header(out, picture.size());
    if (header == 0) {
        picture.append(reinterpret_cast<const char*>(trailer.bytes), trailer.size);
        return true;
    }
    // All edits happen on a copy, so `picture` stays untouched on every false return.
    std::string result = picture;
    auto* p = reinterpret_cast<uint8_t*>(&result[0]);
    mp_index index;
    if (!read_mp_index(p, header, segment_end(p, header), index)) return false;
    // Worked example: the source picture is 10000 bytes with its header at 40, and offset 9960
    // points to 10000. The new picture is 8000 bytes with its header at 60, so `moved` = 9960 −
    // 2000 − 20 = 7940, and 60 + 7940 = 8000.
    const int64_t length_change = int64_t(picture.size()) - int64_t(trailer.picture_length);
    const int64_t header_change = int64_t(header) - int64_t(trailer.mp_header);
    result.append(reinterpret_cast<const char*>(trailer.bytes), trailer.size);
    // The append may reallocate the string, so `p` is taken again.
    p = reinterpret_cast<uint8_t*>(&result[0]);
    std::vector<size_t> targets;
    for (uint32_t i = 0; i < index.count; ++i) {
        uint8_t* entry = p + header + index.entries + mp_entry_size * i;
        const uint32_t offset = read32(entry + 8, index.little);
        // The first entry's size is the length of the first picture.
        if (i == 0) {
            const int64_t size = int64_t(read32(entry + 4, index.little)) + length_change;
            if (size <= 0 || size > int64_t(UINT32_MAX)) return false;
            write32(entry + 4, index.little, uint32_t(size));
        }
        // Offset 0 marks the first picture itself, so it is not moved or checked.
        if (offset == 0) continue;
        const int64_t moved = int64_t(offset) + length_change - header_change;
        if (moved <= 0 || moved > int64_t(UINT32_MAX)) return false;
        write32(entry + 8, index.little, uint32_t(moved));
        targets.push_back(header + size_t(moved));
    }
    for (size_t at : targets) {
        // Each corrected offset must land on FF D8 (SOI) inside the result.
        if (at + 1 >= result.size() || p[at] != 0xFF || p[at + 1] != jpeg_markers::soi) return false;
    }
    picture = std::move(result);
    return true;
}
