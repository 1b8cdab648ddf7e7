// Adler-32 and CRC-32 for the zlib-interface library and its callers. Adler-32 defers its modulo
// reductions; CRC-32 folds four bytes per step through four tables built at compile time.
#include "checksums.h"

#include <array>
#include <cstring>

namespace checksum {

namespace {

constexpr uint32_t adler_base = 65521;  // largest prime below 2^16 (RFC 1950)
// Longest run of bytes for which the 32-bit sums cannot overflow before a reduction:
// 255 n (n + 1) / 2 + (n + 1) (adler_base - 1) <= 2^32 - 1.
constexpr uint32_t adler_run = 5552;

using crc_tables = std::array<std::array<uint32_t, 256>, 4>;

// Table 0 is the byte table of the reflected polynomial 0xEDB88320; table k advances a byte that
// lies k positions further back, so four bytes fold in one step.
constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = t[0][n];
        for (int k = 1; k < 4; k++) {
            c = t[0][c & 0xFF] ^ (c >> 8);
            t[k][n] = c;
        }
    }
    return t;
}
constexpr crc_tables crc_table = make_crc_tables();

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint32_t crc_word(uint32_t c, const uint8_t* p) {
    c ^= load_le32(p);
    return crc_table[3][c & 0xFF] ^ crc_table[2][(c >> 8) & 0xFF] ^ crc_table[1][(c >> 16) & 0xFF] ^
           crc_table[0][c >> 24];
}

}  // namespace

uint32_t adler32_update(uint32_t adler, const uint8_t* data, uint32_t length) {
    if (data == nullptr) return 1;
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    if (length == 1) {
        a += data[0];
        if (a >= adler_base) a -= adler_base;
        b += a;
        if (b >= adler_base) b -= adler_base;
        return a | (b << 16);
    }
    while (length > 0) {
        uint32_t run = length < adler_run ? length : adler_run;
        length -= run;
        while (run >= 16) {
            for (int i = 0; i < 16; i++) {
                a += data[i];
                b += a;
            }
            data += 16;
            run -= 16;
        }
        while (run > 0) {
            a += *data++;
            b += a;
            run--;
        }
        a %= adler_base;
        b %= adler_base;
    }
    return a | (b << 16);
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t length) {
    if (data == nullptr) return 0;
    uint32_t c = ~crc;
    while (length > 0 && (reinterpret_cast<uintptr_t>(data) & 3) != 0) {
        c = crc_table[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
        length--;
    }
    while (length >= 32) {
        for (int i = 0; i < 32; i += 4) c = crc_word(c, data + i);
        data += 32;
        length -= 32;
    }
    while (length >= 4) {
        c = crc_word(c, data);
        data += 4;
        length -= 4;
    }
    while (length > 0) {
        c = crc_table[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
        length--;
    }
    return ~c;
}

}  // namespace checksum
