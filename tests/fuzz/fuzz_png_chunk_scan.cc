// libFuzzer harness for the chunk scan that accepts or refuses a file at the start of the PNG
// roads (seeded with small corpus PNGs). The first byte picks the run options (lossless or
// not, strip level). The file sits in a vector of exactly its length, so a read past it is
// caught. Checks: the result is the one stored in the context, and an accepted file has a size
// within the roads' pixel cap.
#include <cstdint>
#include <vector>

#include "file_context.h"
#include "fuzz_support.h"
#include "png/encoding/png_chunk_scan.h"
#include "run_options.h"
#include "zelkpng.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> input(data + 1, data + size);

    default_flags flags;
    flags.lossless = control & 1;
    flags.strip = (control >> 1) % 3;
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(input.size()));
    zelkpng::State state;
    const uint8_t result = scan_png_chunks(input, state, ctx);
    check(result == ctx.result, "result differs from the context's");
    if (result == 0) {
        check(ctx.width >= 1 && ctx.height >= 1, "accepted without a size");
        check(uint64_t(ctx.width) * ctx.height <= max_png_pixels, "accepted above the pixel cap");
    }
    return 0;
}
