// Choosing a colour key for the fully transparent pixels (see color_key.h). Which colours are
// used is answered by a bitset of every RGB colour of an opaque pixel (2^24 bits), built in one
// pass, so each candidate costs one look-up however large the image is.
#include "color_key.h"

#include <cstdlib>
#include <memory>

#include "platform.h"
#include "transparent_pixels.h"

namespace {

constexpr int random_candidates = 65535;

class opaque_colors {
public:
    bool build(const uint8_t* pixels, size_t n) {
        bits_.reset(static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t))));
        if (!bits_) return false;
        uint64_t* bits = bits_.get();
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = pixels + 4 * i;
            if (p[3] != 255) continue;
            const uint32_t rgb = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
            bits[rgb >> 6] |= uint64_t{1} << (rgb & 63);
        }
        return true;
    }
    bool used(int r, int g, int b) const {
        const uint32_t rgb = static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
        return (bits_.get()[rgb >> 6] >> (rgb & 63)) & 1;
    }

private:
    static constexpr size_t words = (size_t{1} << 24) / 64;
    struct free_deleter {
        void operator()(uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint64_t, free_deleter> bits_;
};

// Inside 1..254 the channel can be raised in search of a free colour.
bool searchable(int v) { return v >= 1 && v <= 254; }

// Finds the key colour; false when every candidate is used.
bool find_key(const opaque_colors& used, int r, int g, int b, int out[3]) {
    auto take = [&](int rr, int gg, int bb) {
        out[0] = rr;
        out[1] = gg;
        out[2] = bb;
        return true;
    };
    if (!used.used(r, g, b)) return take(r, g, b);
    if (searchable(r)) {
        for (int v = r + 1; v <= 254; ++v)
            if (!used.used(v, g, b)) return take(v, g, b);
    }
    if (searchable(g)) {
        for (int v = g + 1; v <= 254; ++v)
            if (!used.used(r, v, b)) return take(r, v, b);
    }
    if (searchable(b)) {
        const int green = searchable(g) ? 254 : g;
        for (int v = b + 1; v <= 254; ++v)
            if (!used.used(r, green, v)) return take(r, green, v);
    }
    for (int i = 0; i < random_candidates; ++i) {
        const int rr = thread_rand() % 255;
        const int gg = thread_rand() % 255;
        const int bb = thread_rand() % 255;
        if (!used.used(rr, gg, bb)) return take(rr, gg, bb);
    }
    return false;
}

}  // namespace

uint8_t pick_transparent_color_key(uint8_t* pixels, const file_context& ctx) {
    if (ctx.all_grey) {
        set_transparent_rgb(pixels, 0, 0, 0, ctx);
        return result_ok;
    }
    const size_t n = ctx.pixel_count;
    // The first visible pixel's colour; black for an image without one, so the key of an image
    // that is transparent throughout does not vary.
    int r = 0, g = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels + 4 * i;
        if (p[3] == 0) continue;
        r = p[0];
        g = p[1];
        b = p[2];
        break;
    }
    thread_srand(1);
    opaque_colors used;
    if (!used.build(pixels, n)) return result_failed;
    int key[3];
    if (find_key(used, r, g, b, key)) {
        set_transparent_rgb(pixels, static_cast<uint8_t>(key[0]), static_cast<uint8_t>(key[1]),
                            static_cast<uint8_t>(key[2]), ctx);
    }
    return result_ok;
}
