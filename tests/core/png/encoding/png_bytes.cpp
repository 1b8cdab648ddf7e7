// Helpers of the PNG encoding tests (see png_bytes.h).
#include "png_bytes.h"

#include <zlib.h>

#include <utility>

#include "reference_codecs.h"

namespace png_bytes {

namespace {

// Appends v most significant byte first, e.g. 13 becomes 00 00 00 0D, the byte order of PNG
// lengths and CRCs.
void put_be32(Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// The length counts only the data bytes. The CRC covers type plus data, as PNG requires.
Bytes chunk(const std::string& type, const Bytes& data) {
    Bytes out;
    put_be32(out, uint32_t(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), uInt(type.size()));
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));  // a null buffer would reset it
    put_be32(out, uint32_t(crc));
    return out;
}

// Writes only length and type, with no data or CRC, so the stated length may disagree with
// whatever bytes the caller appends.
Bytes chunk_header(const std::string& type, uint32_t claimed_length) {
    Bytes out;
    put_be32(out, claimed_length);
    out.insert(out.end(), type.begin(), type.end());
    return out;
}

// The 13 IHDR data bytes: width, height, depth, colour type, compression 0, filter 0 and
// interlace.
Bytes ihdr(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t color_type, uint8_t interlace) {
    Bytes data;
    put_be32(data, width);
    put_be32(data, height);
    data.insert(data.end(), {bit_depth, color_type, 0, 0, interlace});
    return chunk("IHDR", data);
}

Bytes png_of(const std::vector<Bytes>& pieces) {
    Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compresses into a buffer sized by compressBound and then shrinks it; a failure returns an empty
// vector.
Bytes zlib_of(const Bytes& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    if (compress(out.data(), &size, raw.data(), uLong(raw.size())) != Z_OK) return {};
    out.resize(size);
    return out;
}

bool libpng_decodes(const Bytes& png, Bytes* rgba) {
    tavik_test::ReferenceImage image;
    if (!tavik_test::libpng_decode(png, false, image)) return false;
    if (rgba) *rgba = std::move(image.pixels);
    return true;
}

bool oracle_filter_types(const Bytes& png, std::vector<Bytes>& lists) {
    lists.clear();
    // IHDR fields are read at fixed offsets, which assumes IHDR directly follows the signature; 33
    // = 8 signature + 8 header + 13 data + 4 CRC.
    if (png.size() < 33) return false;
    const uint32_t width = be32(&png[16]), height = be32(&png[20]);
    const uint32_t depth = png[24], type = png[25], interlace = png[28];
    // Indexed by colour type; the zero entries are types 1 and 5, which PNG does not define.
    const uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    if (type > 6) return false;
    const uint64_t bits = uint64_t(channels[type]) * depth;
    // Treated as the inflated scanlines of all passes in order, each led by its filter byte.
    const Bytes scanlines = tavik_test::png_filtered_rows(png);

    struct pass_geometry { uint32_t x0, y0, dx, dy; };
    const pass_geometry adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    const pass_geometry whole = {0, 0, 1, 1};
    const int passes = interlace ? 7 : 1;
    size_t pos = 0;
    for (int p = 0; p < passes; ++p) {
        const pass_geometry g = interlace ? adam7[p] : whole;
        // A rounded-up pass size, e.g. width 13 in pass 2 (x0 4, dx 8): (13 - 4 + 7) / 8 = 2
        // columns, x = 4 and 12.
        const uint32_t pw = width > g.x0 ? (width - g.x0 + g.dx - 1) / g.dx : 0;
        const uint32_t ph = height > g.y0 ? (height - g.y0 + g.dy - 1) / g.dy : 0;
        Bytes list;
        // An empty pass adds no bytes but still pushes an empty list, so list index equals pass
        // index.
        if (pw && ph) {
            // Row bytes plus the filter byte, e.g. 8-bit RGB, pw 13: 312 bits gives 39 + 1 = 40.
            const uint64_t stride = (pw * bits + 7) / 8 + 1;
            for (uint32_t y = 0; y < ph; ++y, pos += stride) {
                if (pos >= scanlines.size()) return false;
                list.push_back(scanlines[pos]);
            }
        }
        lists.push_back(list);
    }
    // Succeeds only if the walk used every byte, so leftover or missing data fails.
    return !scanlines.empty() && pos == scanlines.size();
}

}  // namespace png_bytes
