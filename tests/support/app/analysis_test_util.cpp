// Helpers of the analysis tests.
#include "analysis_test_util.h"

#include <cstddef>

#include "run_options.h"

namespace analysis_test {

// The buffer is sized in size_t, 4 bytes per pixel, and every pixel is set to fill.
image::image(uint32_t w, uint32_t h, rgba fill) : width(w), height(h), px(size_t{4} * w * h) {
    for (size_t i = 0; i < size_t{w} * h; ++i) {
        px[4 * i] = fill.r;
        px[4 * i + 1] = fill.g;
        px[4 * i + 2] = fill.b;
        px[4 * i + 3] = fill.a;
    }
}

image image::rows(std::initializer_list<std::initializer_list<rgba>> rows) {
    // The width is taken from the first row, and no rows give a 0×0 image.
    image img(rows.size() == 0 ? 0 : static_cast<uint32_t>(rows.begin()->size()), static_cast<uint32_t>(rows.size()));
    uint32_t y = 0;
    for (auto& row : rows) {
        uint32_t x = 0;
        for (auto& c : row) img.set(x++, y, c);
        ++y;
    }
    return img;
}

void image::set(uint32_t x, uint32_t y, rgba c) {
    // A pixel starts at byte 4·(y·width + x). For example, (1, 2) in a width-3 image starts at
    // byte 28.
    uint8_t* p = px.data() + 4 * (size_t{y} * width + x);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
}

rgba image::at(uint32_t x, uint32_t y) const {
    const uint8_t* p = px.data() + 4 * (size_t{y} * width + x);
    return {p[0], p[1], p[2], p[3]};
}

file_context context_for(const image& img) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.width = img.width;
    ctx.height = img.height;
    ctx.pixel_count = img.width * img.height;
    ctx.channels = 4;
    // pixel_count is w·h, and all_grey is cleared whatever the pixels hold.
    ctx.all_grey = 0;
    return ctx;
}

}  // namespace analysis_test
