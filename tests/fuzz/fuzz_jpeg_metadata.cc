// libFuzzer harness for the metadata walk of the JPEG re-encode (seeded with small corpus JPEGs):
// the APPn segments before the first scan, each in a block of exactly its length, go through
// the ICC profile reassembly and the carry-over by every strip level; the same bytes go through
// the check that a file's data can hold the picture it claims. The first byte picks the options.
// Checks: a carry-over that is not done leaves the four metadata strings empty, and a complete
// profile is not empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_context.h"
#include "fuzz_support.h"
#include "jpg/jpeg_metadata.h"
#include "jpg/jpeg_segments.h"
#include "jpgenc.h"
#include "run_options.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    data++;
    size--;
    jpeg_data_can_hold_picture(data, size);

    std::vector<jpeg_segment> segments;
    bool in_header = true;
    walk_jpeg_segments(data, size, [&](size_t pos, uint8_t marker, size_t) {
        if (marker == jpeg_markers::sos) in_header = false;
        if (!in_header || marker < 0xE0 || marker > 0xEF) return;
        const size_t length = (size_t(data[pos + 2]) << 8 | data[pos + 3]) - 2;
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
        if (length) std::memcpy(copy, data + pos + 4, length);
        segments.push_back({marker, copy, length});
    });

    std::string profile;
    if (reassemble_icc_profile(segments, &profile) == icc_chunks::complete) check(!profile.empty(), "empty profile");

    default_flags flags;
    flags.strip = (control & 1) ? 0 : 1;
    flags.to_srgb = (control >> 1) & 1;
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(size));
    carry_target target;
    target.output_components = (control >> 2) & 1 ? 1 : 3;
    for (const jpeg_segment& s : segments) {
        if ((control >> 3) & 1 && s.marker == 0xE2 && s.length >= 4 && std::memcmp(s.data, "MPF", 4) == 0) {
            target.mpf = &s;
            break;
        }
    }
    jpgenc::EncodeSettings settings;
    if (carry_jpeg_metadata(segments, settings, ctx, target) != carry_outcome::done) {
        check(settings.exif.empty() && settings.xmp.empty() && settings.iccp.empty() && settings.app_markers.empty(),
              "a refused carry-over left metadata");
    }
    for (const jpeg_segment& s : segments) std::free(const_cast<uint8_t*>(s.data));
    return 0;
}
