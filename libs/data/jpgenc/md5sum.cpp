// MD5 (RFC 1321): 64-byte blocks, four rounds of sixteen steps, little-endian words.
#include "md5sum.h"

#include <array>
#include <cmath>
#include <cstring>

namespace jpgenc {
namespace {

// RFC 1321, 3.4: per-step left rotations.
constexpr uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// T[i] = floor(2^32 * |sin(i + 1)|) (RFC 1321, 3.4), derived once.
const std::array<uint32_t, 64>& SineTable() {
    // The lambda fills the table once, on the first call, and later calls reuse it.
    static const std::array<uint32_t, 64> table = [] {
        std::array<uint32_t, 64> t{};
        for (int i = 0; i < 64; ++i)
            t[i] = static_cast<uint32_t>(std::floor(4294967296.0 * std::fabs(std::sin(i + 1.0))));
        return t;
    }();
    return table;
}

// s comes from kShift, so it is always between 4 and 23, and neither shift is by 32 or more.
uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void ProcessBlock(uint32_t state[4], const uint8_t* block, const std::array<uint32_t, 64>& t) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each round picks its own mixing function f and word order g. For example, at i = 17, g =
    // (5*17+1) & 15 = 6.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t next = b + Rotl(a + f + t[i] + m[g], kShift[i]);
        // The registers rotate, so next becomes b and the old b, c and d move to c, d and a.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added back into the chaining state, with wraparound mod 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

bool Md5(const uint8_t* data, size_t size, Md5Digest* digest) {
    // Sizes of 2^32 bytes or more are refused. A null data pointer is accepted only when size is
    // 0.
    if (!(size < (1ull << 32)) || digest == nullptr || (data == nullptr && size != 0)) return false;
    const auto& t = SineTable();
    uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    size_t full = size / 64 * 64;
    for (size_t off = 0; off < full; off += 64) ProcessBlock(state, data + off, t);
    // Padding: 0x80, zeros to 56 mod 64, then the bit length as 64-bit little-endian.
    uint8_t tail[128] = {};
    size_t rest = size - full;
    if (rest != 0) std::memcpy(tail, data + full, rest);
    // rest is at most 63, so the 0x80 byte always fits in the 128-byte tail.
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit after the data. For example, with 100 bytes,
    // rest is 36, so one 64-byte tail block holds the length 800 at bytes 56..63. With rest 60, a
    // second block is needed.
    size_t tail_size = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t off = 0; off < tail_size; off += 64) ProcessBlock(state, tail + off, t);
    // The digest is the four state words, each stored least significant byte first.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) (*digest)[4 * i + k] = static_cast<uint8_t>(state[i] >> (8 * k));
    return true;
}

bool Md5(const std::string& data, Md5Digest* digest) {
    return Md5(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
}

std::string Md5HexUpper(const std::string& data) {
    Md5Digest digest;
    // Returns an empty string when hashing fails; otherwise 32 uppercase hex digits.
    if (!Md5(data, &digest)) return "";
    static const char kHex[] = "0123456789ABCDEF";
    char hex[32];
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    try {
        return std::string(hex, 32);
    } catch (...) {
        return "";
    }
}

}  // namespace jpgenc
