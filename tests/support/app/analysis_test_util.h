// Helpers of the analysis tests: small RGBA images built pixel by pixel and a file record set up
// the way the PNG road has it after decoding.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "file_context.h"

namespace analysis_test {

struct rgba {
    uint8_t r, g, b, a;
    friend bool operator==(const rgba&, const rgba&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const rgba& c) {
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

struct image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;

    image() = default;
    image(uint32_t w, uint32_t h, rgba fill = {0, 0, 0, 255});
    // Rows given top to bottom; every row has the same length.
    static image rows(std::initializer_list<std::initializer_list<rgba>> rows);

    void set(uint32_t x, uint32_t y, rgba c);
    rgba at(uint32_t x, uint32_t y) const;
    uint8_t* data() { return px.data(); }
};

// A record as init_file_context leaves it, with the image's size, 4 channels and all_grey
// cleared (most cases are about colour images).
file_context context_for(const image& img);

}  // namespace analysis_test
