// Small helpers shared by the analysis and transform files: reading a pixel of an RGBA buffer as
// one 32-bit word (red in the low byte, whatever the machine's byte order), and the percentage
// rule of the statistics.
#pragma once

#include <cstddef>
#include <cstdint>

namespace analysis {

// Pixel i of a packed RGBA buffer as R | G << 8 | B << 16 | A << 24.
inline uint32_t load_rgba(const uint8_t* pixels, size_t i) {
    const uint8_t* p = pixels + 4 * i;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t rgb_mask = 0x00FFFFFF;

inline uint32_t alpha_of(uint32_t px) { return px >> 24; }
inline int rgb_sum(uint32_t px) {
    return static_cast<int>((px & 0xFF) + ((px >> 8) & 0xFF) + ((px >> 16) & 0xFF));
}
inline bool is_grey(uint32_t px) {
    return (px & 0xFF) == ((px >> 8) & 0xFF) && (px & 0xFF) == ((px >> 16) & 0xFF);
}

// count x 100 / pixel_count, rounded down, in unsigned 64-bit arithmetic; 0 for an image
// without pixels (where the plain formula would divide by zero).
inline uint64_t percent_of(uint64_t count, uint32_t pixel_count) {
    return pixel_count == 0 ? 0 : count * 100 / pixel_count;
}

}  // namespace analysis
