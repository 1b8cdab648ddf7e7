// libFuzzer harness for the Exif field walks of the JPEG road on arbitrary APP1 payloads (the
// fuzzer's bytes behind "Exif\0\0" and a TIFF byte-order mark half of the time). Each payload
// sits in a block of exactly its length, so a read or write past it is caught. Checks: the
// orientation read is 0..8, and after setting an orientation it reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "jpg/exif_fields.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool framed = data[0] & 1;
    const int value = 1 + (data[0] >> 1) % 8;
    data++;
    size--;
    const size_t length = size + (framed ? 8 : 0);
    uint8_t* payload = static_cast<uint8_t*>(malloc(length ? length : 1));
    if (framed) {
        memcpy(payload, "Exif\0\0", 6);
        memcpy(payload + 6, (size & 1) ? "II" : "MM", 2);
    }
    if (size) memcpy(payload + (framed ? 8 : 0), data, size);

    exif_signature(payload, length);
    int orientation = exif_orientation_value(payload, length);
    check(orientation >= 0 && orientation <= 8, "orientation out of range");
    if (exif_set_orientation(payload, length, value))
        check(exif_orientation_value(payload, length) == value, "orientation does not read back");
    exif_update_pixel_dimensions(payload, length, size * 7u, size * 13u);
    free(payload);
    return 0;
}
