// The check that a JPEG's data can hold the picture its frame header claims.
#include "jpg/jpeg_segments.h"

#include <algorithm>

namespace {

constexpr int max_components = 4;

// SOF0-SOF3, SOF5-SOF7 (Huffman) and SOF9-SOF11, SOF13-SOF15 (arithmetic); C4, C8 and CC are
// other markers.
bool frame_marker(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}
uint32_t div_ceil(uint64_t a, uint32_t b) { return uint32_t((a + b - 1) / b); }

// What the first frame header says: the picture's size, its coding process and its components.
struct frame_claim {
    bool seen = false;
    uint8_t marker = 0;
    uint32_t width = 0, height = 0;
    int count = 0;
    uint8_t first_id = 0;
    uint32_t h[max_components] = {}, v[max_components] = {};
    uint32_t max_h = 1, max_v = 1;

    bool arithmetic() const { return marker >= 0xC9; }

    // 8 x 8 blocks of component i (ITU T.81, A.1.1), without the padding of interleaved MCUs.
    uint64_t blocks(int i) const {
        const uint32_t columns = div_ceil(uint64_t(width) * h[i], max_h);
        const uint32_t rows = div_ceil(uint64_t(height) * v[i], max_v);
        return uint64_t(div_ceil(columns, 8)) * div_ceil(rows, 8);
    }
    uint64_t all_blocks() const {
        uint64_t total = 0;
        for (int i = 0; i < count; ++i) total += blocks(i);
        return total;
    }
};

// Reads a frame header (ITU T.81, B.2.2); false when it is too short for its components.
bool read_frame_header(const uint8_t* segment, size_t length, uint8_t marker, frame_claim& claim) {
    const uint8_t* p = segment + 4;
    if (length < 8) return false;
    const int count = p[5];
    if (count < 1 || count > max_components || length < 8 + 3 * size_t(count)) return false;
    claim.seen = true;
    claim.marker = marker;
    claim.height = uint32_t(p[1]) << 8 | p[2];
    claim.width = uint32_t(p[3]) << 8 | p[4];
    claim.count = count;
    claim.first_id = p[6];
    for (int i = 0; i < count; ++i) {
        const uint8_t* c = p + 6 + 3 * i;
        claim.h[i] = std::max(1, c[1] >> 4);
        claim.v[i] = std::max(1, c[1] & 0x0F);
        claim.max_h = std::max(claim.max_h, claim.h[i]);
        claim.max_v = std::max(claim.max_v, claim.v[i]);
    }
    return true;
}

// True when the scan header (ITU T.81, B.2.3) of the segment at `segment` names component `id`.
bool scan_has_component(const uint8_t* segment, size_t length, uint8_t id) {
    if (length < 3) return false;
    const uint8_t* p = segment + 4;
    const size_t count = p[0];
    for (size_t i = 0; i < count && 1 + 2 * i + 1 < length - 2; ++i) {
        if (p[1 + 2 * i] == id) return true;
    }
    return false;
}

}  // namespace

bool jpeg_data_can_hold_picture(const uint8_t* data, size_t size) {
    frame_claim claim;
    uint64_t scans = 0, first_component_bytes = 0, all_bytes = 0;
    walk_jpeg_segments(data, size, [&](size_t pos, uint8_t marker, size_t scan_bytes) {
        const uint8_t* segment = data + pos;
        const size_t length = size_t(segment[2]) << 8 | segment[3];
        if (frame_marker(marker) && !claim.seen) {
            read_frame_header(segment, length, marker, claim);
        } else if (marker == jpeg_markers::sos) {
            ++scans;
            if (!claim.seen) return;
            all_bytes += scan_bytes;
            if (scan_has_component(segment, length, claim.first_id)) first_component_bytes += scan_bytes;
        }
    }, true);
    if (scans > max_jpeg_scans) return false;
    if (!claim.seen || claim.arithmetic()) return true;
    switch (claim.marker) {
        case 0xC0:  // baseline
        case 0xC1:  // extended sequential: a DC code and an EOB (or a last AC) code per block
            return all_bytes * 8 >= 2 * claim.all_blocks();
        case 0xC2:  // progressive: the first DC scans code every block of every component
            return all_bytes * 8 >= claim.all_blocks();
        default:  // lossless and hierarchical: at least one bit per block of the first component
            return first_component_bytes * 8 >= claim.blocks(0);
    }
}
