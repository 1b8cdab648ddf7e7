// The "-resize=" downscale: target size, the colours given to fully transparent pixels so they
// do not bleed dark fringes into their visible neighbours, and the Lanczos-3 resample.
#include "resize_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "lanczos_resizer.h"

namespace {

constexpr uint32_t min_resize = 24;
constexpr uint32_t max_resize = 4096;

// Rounds to the nearest integer, halves away from zero, in single precision.
uint32_t round_size(float v) { return static_cast<uint32_t>(std::round(v)); }

}  // namespace

bool resize_target_size(uint32_t w, uint32_t h, uint32_t d, uint32_t frames, uint32_t& nw, uint32_t& nh) {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h), fd = static_cast<float>(d);
    if (w > h) {
        if (d >= w) return false;
        if (frames <= 1) {
            nw = d;
            nh = round_size(fh / fw * fd);
        } else {
            nh = frames * d;
            nw = round_size(fw / fh * static_cast<float>(frames) * fd);
        }
    } else {
        if (d >= h) return false;
        nh = std::max<uint32_t>(frames, 1) * d;
        nw = round_size(fw / fh * static_cast<float>(nh));
    }
    if (d < min_resize || d > max_resize || nw >= w || nh >= h) return false;
    // A side that rounds to 0 keeps one pixel; the other side is still resized.
    nw = std::max<uint32_t>(nw, 1);
    nh = std::max<uint32_t>(nh, 1);
    return true;
}

namespace {

// Fully transparent pixels take colours from their neighbourhood so the filter taps that reach
// them do not pull visible edges towards black.
void colour_transparent_pixels(uint8_t* px, size_t w, size_t h) {
    const size_t n = w * h;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = px + 4 * i;
        if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
    // Along the rows, with one carried colour: a pixel whose four bytes are 0 takes it, any other
    // pixel sets it; then back from the second-last pixel, so each row hands the colour of its
    // first pixel on to the next.
    uint8_t carried[3] = {0, 0, 0};
    auto step = [&carried](uint8_t* p) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
            p[0] = carried[0];
            p[1] = carried[1];
            p[2] = carried[2];
        } else {
            carried[0] = p[0];
            carried[1] = p[1];
            carried[2] = p[2];
        }
    };
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = px + 4 * y * w;
        for (size_t x = 0; x < w; ++x) step(row + 4 * x);
        if (w > 1)
            for (size_t x = w - 1; x-- > 0;) step(row + 4 * x);
    }
    // Down the columns and back up: a transparent pixel takes the colour of the pixel above
    // (then below) when that one is at least as bright.
    auto sum = [](const uint8_t* p) { return p[0] + p[1] + p[2]; };
    auto pull = [&sum](uint8_t* p, const uint8_t* from) {
        if (p[3] == 0 && sum(from) >= sum(p)) {
            p[0] = from[0];
            p[1] = from[1];
            p[2] = from[2];
        }
    };
    for (size_t y = 1; y < h; ++y)
        for (size_t x = 0; x < w; ++x) pull(px + 4 * (y * w + x), px + 4 * ((y - 1) * w + x));
    for (size_t y = h - 1; y-- > 0;)
        for (size_t x = 0; x < w; ++x) pull(px + 4 * (y * w + x), px + 4 * ((y + 1) * w + x));
}

}  // namespace

uint8_t resize_image(uint8_t* pixels, file_context& ctx) {
    uint32_t nw = 0, nh = 0;
    if (!resize_target_size(ctx.width, ctx.height, ctx.resize, ctx.frame_count, nw, nh)) {
        ctx.resize = 0;
        return result_ok;
    }
    return resize_image_to(pixels, nw, nh, ctx);
}

uint8_t resize_image_to(uint8_t* pixels, uint32_t nw, uint32_t nh, file_context& ctx) {
    const uint32_t w = ctx.width, h = ctx.height, c = ctx.channels;
    if (c < 1 || c > 4 || uint64_t{w} * c > INT32_MAX || h > INT32_MAX) return result_failed;
    if (nw < 1 || nh < 1 || nw > w || nh > h) return result_failed;
    lanczos_resizer resizer;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h), inw = static_cast<int>(nw), inh = static_cast<int>(nh);
    const int ic = static_cast<int>(c);
    // Everything the resample needs is allocated before the first pixel changes.
    if (!resizer.prepare(iw, ih, inw, inh, ic, 0.0, 0.0, 0.0, 0.0)) return result_failed;
    const bool alpha = ctx.keep_alpha && c == 4;
    if (alpha) colour_transparent_pixels(pixels, w, h);
    if (!resizer.resize(pixels, iw, ih, 0, pixels, inw, inh, 0, ic, 0.0, 0.0, 0.0, 0.0)) return result_failed;
    ctx.width = nw;
    ctx.height = nh;
    ctx.pixel_count = nw * nh;
    if (alpha) {
        const size_t n = size_t{nw} * nh;
        for (size_t i = 0; i < n; ++i)
            if (pixels[4 * i + 3] <= 1) pixels[4 * i + 3] = 0;
    }
    return result_ok;
}
