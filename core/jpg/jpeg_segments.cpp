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
    uint8_t id[max_components] = {};
    uint32_t h[max_components] = {}, v[max_components] = {};
    uint32_t max_h = 1, max_v = 1;

    bool arithmetic() const { return marker >= 0xC9; }

    // 8 x 8 blocks of component i (ITU T.81, A.1.1), without the padding of interleaved MCUs.
    uint64_t blocks(int i) const {
        const uint32_t columns = div_ceil(uint64_t(width) * h[i], max_h);
        const uint32_t rows = div_ceil(uint64_t(height) * v[i], max_v);
        return uint64_t(div_ceil(columns, 8)) * div_ceil(rows, 8);
    }
    int index_of(uint8_t component_id) const {
        for (int i = 0; i < count; ++i)
            if (id[i] == component_id) return i;
        return -1;
    }
};

// The shortest codes of the Huffman tables defined so far (ITU T.81, B.2.4.2): for each class
// (0 DC, 1 AC) and destination the length of the shortest code, 0 while the table is undefined
// or empty; for AC tables also the length of the end-of-block code (symbol 0x00), 0 when the
// table has none.
struct shortest_codes {
    uint8_t shortest[2][4] = {};
    uint8_t end_of_block[4] = {};

    // Reads a DHT segment; a table that does not fit the segment ends the reading.
    void read(const uint8_t* segment, size_t length) {
        const uint8_t* p = segment + 4;
        size_t left = length - 2;
        while (left >= 17) {
            const int table_class = p[0] >> 4, destination = p[0] & 0x0F;
            const uint8_t* counts = p + 1;  // counts[i]: codes of length i + 1
            const uint8_t* symbols = p + 17;
            size_t total = 0;
            uint8_t first = 0;
            for (int i = 0; i < 16; ++i) {
                total += counts[i];
                if (first == 0 && counts[i] != 0) first = uint8_t(i + 1);
            }
            if (table_class > 1 || destination > 3 || total > 256 || left < 17 + total) return;
            shortest[table_class][destination] = first;
            if (table_class == 1) {
                uint8_t eob = 0;
                size_t k = 0;
                for (int i = 0; i < 16 && eob == 0; ++i) {
                    for (int n = 0; n < counts[i]; ++n, ++k) {
                        if (symbols[k] == 0x00) {
                            eob = uint8_t(i + 1);
                            break;
                        }
                    }
                }
                end_of_block[destination] = eob;
            }
            p += 17 + total;
            left -= 17 + total;
        }
    }

    // Fewest bits a block of a sequential scan can take with DC table `dc` and AC table `ac`: its
    // DC code, then the end-of-block code or, without one, a code for coefficient 63 and at
    // least one bit of its value. A table not yet defined counts one bit.
    uint32_t sequential_block(int dc, int ac) const {
        const uint32_t dc_bits = shortest[0][dc] ? shortest[0][dc] : 1;
        if (shortest[1][ac] == 0) return dc_bits + 1;
        const uint32_t last = shortest[1][ac] + 1u;
        return dc_bits + (end_of_block[ac] ? std::min<uint32_t>(end_of_block[ac], last) : last);
    }
    // Fewest bits a block takes in the first DC scan of a progressive file.
    uint32_t first_dc_block(int dc) const { return shortest[0][dc] ? shortest[0][dc] : 1; }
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
        claim.id[i] = c[0];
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

// Lowers `block_bits[c]` to the fewest bits a block of component c takes in this scan (ITU
// T.81, B.2.3): every component of a sequential scan, those of a progressive file's first DC
// scans (Ss 0, Ah 0); its other scans may code a block in no bit.
void note_scan(const uint8_t* segment, size_t length, const frame_claim& claim, const shortest_codes& codes,
               uint32_t block_bits[max_components]) {
    const uint8_t* p = segment + 4;
    if (length < 3) return;
    const size_t count = p[0];
    if (count < 1 || count > max_components || length < 6 + 2 * count) return;
    const bool progressive = claim.marker == 0xC2;
    const uint8_t start = p[1 + 2 * count], approximation_high = p[3 + 2 * count] >> 4;
    if (progressive && (start != 0 || approximation_high != 0)) return;
    for (size_t i = 0; i < count; ++i) {
        const int c = claim.index_of(p[1 + 2 * i]);
        const int dc = p[2 + 2 * i] >> 4, ac = p[2 + 2 * i] & 0x0F;
        if (c < 0 || dc > 3 || ac > 3) continue;  // the decoder refuses such a scan
        const uint32_t bits = progressive ? codes.first_dc_block(dc) : codes.sequential_block(dc, ac);
        block_bits[c] = block_bits[c] ? std::min(block_bits[c], bits) : bits;
    }
}

}  // namespace

bool jpeg_data_can_hold_picture(const uint8_t* data, size_t size) {
    frame_claim claim;
    shortest_codes codes;
    uint32_t block_bits[max_components] = {};  // 0: the component is in no scan judged
    uint64_t scans = 0, first_component_bytes = 0, all_bytes = 0;
    walk_jpeg_segments(data, size, [&](size_t pos, uint8_t marker, size_t scan_bytes) {
        const uint8_t* segment = data + pos;
        const size_t length = size_t(segment[2]) << 8 | segment[3];
        if (frame_marker(marker) && !claim.seen) {
            read_frame_header(segment, length, marker, claim);
        } else if (marker == 0xC4) {
            codes.read(segment, length);
        } else if (marker == jpeg_markers::sos) {
            ++scans;
            if (!claim.seen) return;
            all_bytes += scan_bytes;
            if (scan_has_component(segment, length, claim.first_id)) first_component_bytes += scan_bytes;
            note_scan(segment, length, claim, codes, block_bits);
        }
    }, true);
    if (scans > max_jpeg_scans) return false;
    if (!claim.seen || claim.arithmetic()) return true;
    if (claim.marker > 0xC2) {  // lossless and hierarchical: a bit per block of the first component
        return first_component_bytes * 8 >= claim.blocks(0);
    }
    // Sequential files code every block of every component with at least a DC and an end code,
    // progressive files every block in a first DC scan; a component that no scan codes counts
    // as if coded with the fewest bits.
    const uint32_t fewest = claim.marker == 0xC2 ? 1 : 2;
    uint64_t needed = 0;
    for (int c = 0; c < claim.count; ++c) needed += claim.blocks(c) * (block_bits[c] ? block_bits[c] : fewest);
    return all_bytes * 8 >= needed;
}
