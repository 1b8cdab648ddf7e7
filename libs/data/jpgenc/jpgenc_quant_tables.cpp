// The standard quantisation tables, the quality rule and the DQT/SOF readers of an existing
// JPEG stream (ITU-T T.81 B.2.2, B.2.4.1).
#include "jpgenc_quant_tables.h"

#include <array>
#include <bit>
#include <cmath>

namespace jpgenc {
namespace {

// Walks the anti-diagonals of the 8x8 block alternately up and down (T.81 Figure A.6).
constexpr std::array<uint8_t, 64> MakeZigzag() {
    // d counts anti-diagonals (row + col = d); lo..hi are the rows on it. Odd diagonals go down
    // from row lo, even ones up from row hi: d = 1 gives natural 1, 8; d = 2 gives 16, 9, 2.
    std::array<uint8_t, 64> zz{};
    int k = 0;
    for (int d = 0; d < 15; ++d) {
        int lo = d < 8 ? 0 : d - 7;
        int hi = d < 8 ? d : 7;
        for (int j = 0; j <= hi - lo; ++j) {
            int row = (d & 1) ? lo + j : hi - j;
            zz[k++] = static_cast<uint8_t>(row * 8 + (d - row));
        }
    }
    return zz;
}
constexpr std::array<uint8_t, 64> kZigzagTable = MakeZigzag();
static_assert(kZigzagTable[2] == 8 && kZigzagTable[3] == 16 && kZigzagTable[63] == 63);

// Big-endian 16-bit read, the byte order of JPEG marker and length fields.
uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

constexpr uint32_t kSos = 0xFFDA;
constexpr uint32_t kDqt = 0xFFDB;
// The last bytes of the data are never examined by the segment walk.
constexpr size_t kTailBytes = 8;
// Shortest data that ReadQuantTables looks at.
constexpr size_t kMinQuantDataSize = 69;

}  // namespace

// The constexpr table is copied into an array with external linkage, so other files reach it
// through the extern declaration in the header.
const uint8_t kZigzag[64] = {
#define Z(i) kZigzagTable[i]
    Z(0),  Z(1),  Z(2),  Z(3),  Z(4),  Z(5),  Z(6),  Z(7),  Z(8),  Z(9),  Z(10), Z(11), Z(12),
    Z(13), Z(14), Z(15), Z(16), Z(17), Z(18), Z(19), Z(20), Z(21), Z(22), Z(23), Z(24), Z(25),
    Z(26), Z(27), Z(28), Z(29), Z(30), Z(31), Z(32), Z(33), Z(34), Z(35), Z(36), Z(37), Z(38),
    Z(39), Z(40), Z(41), Z(42), Z(43), Z(44), Z(45), Z(46), Z(47), Z(48), Z(49), Z(50), Z(51),
    Z(52), Z(53), Z(54), Z(55), Z(56), Z(57), Z(58), Z(59), Z(60), Z(61), Z(62), Z(63),
#undef Z
};

// ITU-T T.81 Annex K, Table K.1 (luminance) and Table K.2 (chrominance).
const uint8_t kStandardQuant[2][64] = {
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99},
};

// Examples: quality 75 gives 200 - 150 = 50; quality 25 gives 5000 / 25 = 200; quality 10 gives
// 500.
float QualityToScale(float quality) {
    if (quality <= 0.0f) return 5000.0f;
    if (quality < 50.0f) return std::floor(5000.0f / quality);
    if (quality < 100.0f) return std::floor(200.0f - 2.0f * quality);
    return 0.0f;
}

void ScaleMatrix(const uint8_t* in, float scale, uint8_t* out) {
    if (in == nullptr || out == nullptr) return;
    // With scale 50 the factor is 0.5; entry 16 gives 8.5, truncated to 8.
    const float factor = scale / 100.0f;
    for (int i = 0; i < 64; ++i) {
        const float v = factor * static_cast<float>(in[i]) + 0.5f;
        // Clamped before the conversion: a huge scale (a tiny positive quality) must give 255,
        // not an out-of-range conversion.
        out[i] = static_cast<uint8_t>(v >= 255.0f ? 255 : v >= 1.0f ? static_cast<int>(v) : 1);
    }
}

void MakeQuantMatrix(float quality, int idx, uint8_t out[64]) {
    ScaleMatrix(kStandardQuant[idx == 0 ? 0 : 1], QualityToScale(quality), out);
}

// Brute force: each of the 101 qualities builds its matrix and scores the squared difference to
// the input. The strict comparison keeps the lowest quality on ties.
float EstimateQuality(const uint8_t matrix[64], int idx) {
    float best = 4194305.0f;  // above any possible sum (64 * 254 * 254)
    int result = 0;
    for (int q = 0; q <= 100; ++q) {
        uint8_t m[64];
        MakeQuantMatrix(static_cast<float>(q), idx, m);
        float sum = 0.0f;
        for (int i = 0; i < 64; ++i) {
            float d = static_cast<float>(m[i]) - static_cast<float>(matrix[i]);
            sum += d * d;
        }
        if (sum < best) {
            best = sum;
            result = q;
        }
    }
    return static_cast<float>(result);
}

// Clears both outputs first, so a table that is absent stays all zero. The return value counts
// distinct ids 0..3 seen; ids 2 and 3 are checked and counted but not stored.
int ReadQuantTables(const uint8_t* data, size_t size, uint8_t out[2][64]) {
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) out[t][i] = 0;
    // The data must open with the SOI bytes FF D8.
    if (data == nullptr || size < kMinQuantDataSize || data[0] != 0xFF || data[1] != 0xD8) return 0;
    const uint8_t* end = data + size - kTailBytes;
    const uint8_t* seg = data + 2;
    while (seg < end && *seg != 0xFF) ++seg;
    if (seg >= end) return 0;
    // seg < end leaves at least 8 bytes, so the marker and length can be read.
    uint32_t marker = Be16(seg);
    size_t len = Be16(seg + 2) + 2;
    // A first segment that is SOS or overruns the examined range fails outright with 0, unlike
    // later segments, which only stop the walk.
    if (marker == kSos || len > static_cast<size_t>(end - seg)) return 0;

    unsigned seen = 0;
    for (;;) {
        // len > 5 demands at least one byte after the marker and length; off 4 is that byte.
        if (marker == kDqt && len > 5) {
            size_t off = 4;
            for (;;) {
                // The high nibble is precision (0 for 8-bit, 1 for 16-bit entries) and the low
                // nibble is the table id.
                unsigned precision = seg[off] >> 4;
                unsigned id = seg[off] & 15;
                if (precision > 1 || id > 3) return 0;
                // One Pq/Tq byte plus 64 entries of 1 or 2 bytes: 65 or 129 bytes per table.
                size_t table_end = off + 65 + 64 * precision;
                if (table_end > len) return 0;
                if (id < 2) {
                    for (int k = 0; k < 64; ++k) {
                        uint32_t v = precision == 0 ? seg[off + 1 + k] : Be16(seg + off + 1 + 2 * k);
                        // Entries are forced into 1..255 so they fit the uint8 matrices and never
                        // give a zero step.
                        if (v > 255) v = 255;
                        if (v == 0) v = 1;
                        out[id][kZigzag[k]] = static_cast<uint8_t>(v);
                    }
                }
                seen |= 1u << id;
                off = table_end;
                // One DQT can carry several tables; the inner loop goes on while at least two
                // bytes remain in the segment.
                if (len - off < 2) break;
            }
        }
        seg += len;
        if (seg >= end) break;
        marker = Be16(seg);
        len = Be16(seg + 2) + 2;
        // A later overrun or SOS ends the walk, keeping the tables already read.
        if (len > static_cast<size_t>(end - seg) || marker == kSos) break;
    }
    return std::popcount(seen);
}

int ReadQuantTablesFromString(const std::string& data, uint8_t out[2][64]) {
    return ReadQuantTables(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
}

// Unlike ReadQuantTables, this does not check for SOI; it only skips the first two bytes.
bool ReadJpegDimensions(const uint8_t* data, size_t size, int* width, int* height, int* is_yuv420) {
    if (width == nullptr || height == nullptr || data == nullptr || size <= kTailBytes + 2) return false;
    const uint8_t* end = data + size;
    const uint8_t* limit = end - kTailBytes;
    const uint8_t* seg = data + 2;
    while (seg < limit && *seg != 0xFF) ++seg;
    while (seg < limit) {
        size_t remaining = static_cast<size_t>(end - seg);
        // SOF0 or SOF1. Precision is at seg[4], height at seg[5], width at seg[7] and the
        // component count at seg[9], followed by three bytes per component; remaining > 10 makes
        // seg[9] readable.
        if (seg[0] == 0xFF && (seg[1] == 0xC0 || seg[1] == 0xC1) && remaining > 10) {
            size_t components = seg[9];
            if (remaining < 11 + 3 * components) return false;
            *height = static_cast<int>(Be16(seg + 5));
            *width = static_cast<int>(Be16(seg + 7));
            if (is_yuv420 != nullptr)
                *is_yuv420 = components == 3 && seg[11] == 0x22 && seg[14] == 0x11 && seg[17] == 0x11;
            return true;
        }
        // Every other segment is skipped by its length field.
        seg += Be16(seg + 2) + 2;
    }
    return false;
}

bool ReadJpegDimensionsFromString(const std::string& data, int* width, int* height, int* is_yuv420) {
    return ReadJpegDimensions(reinterpret_cast<const uint8_t*>(data.data()), data.size(), width, height,
                              is_yuv420);
}

}  // namespace jpgenc
