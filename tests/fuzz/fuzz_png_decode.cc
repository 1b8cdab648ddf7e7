// libFuzzer harness: the PNG decoder on arbitrary bytes (seeded with small corpus PNGs). The
// first byte picks the target mode and the checks that are switched off (CRC and Adler-32 checks
// off let mutations reach the chunk walk, inflate, filters and interlacing). Checks: no memory
// error, no hang, a successful decode hands out exactly raw_image_size bytes, and a file that
// libpng and the codec both accept (all checks on) decodes to the same RGBA 8 pixels (unless
// the file is broken in a way the two read differently: see readings_may_differ).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "zelkpng.h"
#include "reference_codecs.h"

using namespace zelkpng;
using fuzz_support::check;

namespace {

// Whether libpng and the codec may fairly read the file differently: PLTE or tRNS after the
// first IDAT or more than once (libpng ignores such a chunk, the codec takes it, the last one
// counting), or a chunk with a wrong CRC (libpng drops an ancillary one; the codec stops
// comparing CRCs after the first ancillary chunk it does not know).
bool readings_may_differ(const uint8_t* png, size_t size) {
    bool idat = false;
    int plte = 0, trns = 0;
    for (size_t at = 8; at + 12 <= size;) {
        uint32_t length = uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        const uint8_t* type = png + at + 4;
        if (length > size - at - 12) break;
        if (chunk_crc_mismatch(png + at)) return true;
        if (!memcmp(type, "IDAT", 4)) idat = true;
        if (!memcmp(type, "PLTE", 4) && (idat || ++plte > 1)) return true;
        if (!memcmp(type, "tRNS", 4) && (idat || ++trns > 1)) return true;
        at += 12 + size_t(length);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    data++;
    size--;
    // Keep the fuzzer's memory in check: refuse headers that ask for more than 16M pixels.
    {
        State probe;
        probe.decoder_settings.skip_crc_check = 1;
        uint32_t w = 0, h = 0;
        if (read_png_header(w, h, probe, data, size) == kOk && uint64_t(w) * h > (1u << 24)) return 0;
    }
    static const uint32_t kModes[][2] = {{6, 8}, {2, 8}, {6, 16}, {2, 16}, {0, 8}, {4, 8}, {3, 8}, {0, 1}};
    State state;
    state.decoder_settings.skip_crc_check = control & 1;
    state.decoder_settings.inflate_settings.skip_adler_check = (control >> 1) & 1;
    state.decoder_settings.convert_to_raw = (control >> 2) & 1 ? 0 : 1;
    state.decoder_settings.keep_unknown_chunks = (control >> 3) & 1;
    const uint32_t* mode = kModes[(control >> 4) & 7];
    state.raw_mode.color_type = mode[0];
    state.raw_mode.bit_depth = mode[1];
    if (mode[0] == 3) {
        for (int i = 0; i < 4; i++) palette_push(state.raw_mode, uint8_t(i * 80), uint8_t(i), 0, 255);
    }
    std::vector<uint8_t> out;
    uint32_t w = 0, h = 0;
    uint32_t error = decode_png_pointer_to_vector(out, w, h, state, data, size);
    if (error == kOk) check(out.size() == raw_image_size(w, h, state.raw_mode), "output size");

    // The one-shot local-state form as well.
    uint8_t* image = nullptr;
    error = decode_png_buffer(&image, w, h, data, size, mode[0] == 3 ? 6 : mode[0], mode[0] == 3 ? 8 : mode[1]);
    check(error == kOk || image == nullptr, "failed decode handed out a buffer");
    free(image);

    // With every check on, a file that both decoders accept must give the same RGBA 8 pixels.
    std::vector<uint8_t> rgba;
    if (!readings_may_differ(data, size) && decode_png_with_mode(rgba, w, h, data, size, 6, 8) == kOk) {
        tavik_test::ReferenceImage reference;
        if (tavik_test::libpng_decode(std::vector<uint8_t>(data, data + size), false, reference)) {
            check(reference.width == w && reference.height == h, "size differs from libpng");
            check(reference.pixels == rgba, "pixels differ from libpng");
        }
    }
    return 0;
}
