// Bounded walks over the TIFF structure of an Exif APP1 payload. Offsets inside the TIFF
// structure count from byte 6 of the payload (after "Exif\0\0").
#include "jpg/exif_fields.h"

#include <cstring>

#include "byte_order.h"

namespace {

constexpr size_t tiff_start = 6;
constexpr size_t min_exif_length = 18;
constexpr uint16_t tag_orientation = 0x0112;
constexpr uint16_t tag_exif_ifd = 0x8769;
constexpr uint16_t tag_pixel_x = 0xA002;
constexpr uint16_t tag_pixel_y = 0xA003;
constexpr uint16_t type_short = 3;
constexpr uint16_t type_long = 4;

struct tiff_view {
    const uint8_t* data;
    size_t length;
    bool little;

    uint16_t u16(size_t at) const { return read_tiff16(data + at, little); }
    uint32_t u32(size_t at) const { return read_tiff32(data + at, little); }
};

// Checks the signature and the TIFF header; on success `view` is ready and `ifd0` holds the
// offset of IFD0 (relative to the TIFF header).
bool open_tiff(const uint8_t* data, size_t length, tiff_view& view, uint32_t& ifd0) {
    if (!exif_signature(data, length) || length < min_exif_length) return false;
    const uint8_t* t = data + tiff_start;
    if (t[0] == 'I' && t[1] == 'I' && t[2] == 0x2A && t[3] == 0) {
        view = {data, length, true};
    } else if (t[0] == 'M' && t[1] == 'M' && t[2] == 0 && t[3] == 0x2A) {
        view = {data, length, false};
    } else {
        return false;
    }
    ifd0 = view.u32(tiff_start + 4);
    return (ifd0 >> 16) == 0;
}

// Position (relative to the TIFF header) of the first IFD0 entry with `tag`, or 0 when none
// lies wholly inside the payload. IFD0 must hold at least one entry.
size_t find_ifd0_entry(const tiff_view& view, uint32_t ifd0, uint16_t tag) {
    if (view.length < 8 || ifd0 > view.length - 8) return 0;
    uint16_t count = view.u16(tiff_start + ifd0);
    if (count == 0) return 0;
    size_t pos = size_t(ifd0) + 2;
    for (uint32_t i = 0; i < count && pos <= view.length - min_exif_length; ++i, pos += 12) {
        if (view.u16(tiff_start + pos) == tag) return pos;
    }
    return 0;
}

void put_u16(uint8_t* p, bool little, uint16_t v) {
    if (little) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
    else { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
}

void put_u32(uint8_t* p, bool little, uint32_t v) {
    if (little) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
    else { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i)); }
}

}  // namespace

bool exif_signature(const uint8_t* data, size_t length) {
    return length > 5 && std::memcmp(data, "Exif\0\0", 6) == 0;
}

namespace {

// Position of IFD0's orientation entry when it holds one SHORT, else 0. Readers show a picture
// upright only by an orientation stored so; any other entry (another type, a count above 1)
// turns nothing, and writing a SHORT into it would change another value.
size_t find_orientation_entry(const uint8_t* data, size_t length, tiff_view& view) {
    uint32_t ifd0;
    if (!open_tiff(data, length, view, ifd0)) return 0;
    const size_t entry = find_ifd0_entry(view, ifd0, tag_orientation);
    if (entry == 0) return 0;
    if (view.u16(tiff_start + entry + 2) != type_short || view.u32(tiff_start + entry + 4) != 1) return 0;
    return entry;
}

}  // namespace

int exif_orientation_value(const uint8_t* data, size_t length) {
    tiff_view view;
    const size_t entry = find_orientation_entry(data, length, view);
    if (entry == 0) return 0;
    // A value whose high byte is set turns nothing either.
    const int value = view.u16(tiff_start + entry + 8);
    return value >= 1 && value <= 8 ? value : 0;
}

bool exif_update_pixel_dimensions(uint8_t* data, size_t length, uint32_t width, uint32_t height) {
    tiff_view view;
    uint32_t ifd0;
    if (!open_tiff(data, length, view, ifd0)) return false;
    size_t entry = find_ifd0_entry(view, ifd0, tag_exif_ifd);
    if (entry == 0) return false;
    uint32_t exif_ifd = view.u32(tiff_start + entry + 8);
    if ((exif_ifd >> 16) != 0 || size_t(exif_ifd) + 2 > length - tiff_start) return false;
    uint16_t count = view.u16(tiff_start + exif_ifd);
    if (count < 2) return false;
    bool changed = false;
    size_t pos = tiff_start + size_t(exif_ifd) + 2;
    for (uint32_t i = 0; i < count && pos + 12 <= length; ++i, pos += 12) {
        uint16_t tag = view.u16(pos);
        if (tag != tag_pixel_x && tag != tag_pixel_y) continue;
        uint32_t value = (tag == tag_pixel_x ? width : height) & 0xFFFF;
        put_u16(data + pos + 2, view.little, type_long);
        put_u32(data + pos + 4, view.little, 1);
        put_u32(data + pos + 8, view.little, value);
        changed = true;
    }
    return changed;
}

bool exif_set_orientation(uint8_t* data, size_t length, int value) {
    tiff_view view;
    const size_t entry = find_orientation_entry(data, length, view);
    if (entry == 0) return false;
    put_u16(data + tiff_start + entry + 8, view.little, uint16_t(value));
    return true;
}
