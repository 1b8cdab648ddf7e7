// libFuzzer harness for the animated-PNG frame loader (seeded with small animated PNGs): the
// chunk checks, the libpng frame decoders and the composition on the canvases. The file sits in
// a vector of exactly its length. Checks: a refused file leaves no canvas; an accepted one has
// one canvas per frame (one more when the default image is outside the animation), each of
// the IHDR size in RGBA.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "png/apng/apng_frames.h"

using fuzz_support::check;

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Keep the fuzzer's memory in check: canvases above a million pixels are not tried (the
    // loader's own limits are tested elsewhere).
    if (size >= 24 && uint64_t(be32(data + 16)) * be32(data + 20) > (1u << 20)) return 0;
    const std::vector<uint8_t> file(data, data + size);
    std::vector<row_image> canvases;
    apng_facts facts;
    const int read = read_apng_frames(file, canvases, facts);
    if (read < 0) {
        check(canvases.empty(), "refused file left canvases");
        return 0;
    }
    check(read == 0 || read == 1, "unexpected return value");
    check(canvases.size() == size_t(facts.frame_count) + (read == 0 ? 1 : 0), "canvas count");
    for (const row_image& c : canvases) {
        check(c.width == facts.width && c.height == facts.height && c.bytes_per_pixel == 4, "canvas size");
        check(c.pixels.size() == size_t(c.width) * c.height * 4, "canvas bytes");
    }
    return 0;
}
