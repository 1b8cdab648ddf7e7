// Helpers of the PNG encoding tests (see png_bytes.h).
#include "png_bytes.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <utility>
#include <sstream>

#include "test_support.h"

namespace png_bytes {

namespace {

// Writes v big-endian, as PNG stores lengths and CRCs. For example, 13 becomes 00 00 00 0D.
void put_be32(Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Reads four bytes big-endian, the inverse of put_be32.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// window_bits 15 expects a zlib header and trailer, and a negative value expects raw deflate. The
// output buffer starts at 64 KiB and doubles whenever it is full. Success needs Z_STREAM_END with
// all input consumed, so bytes left after the stream count as failure.
bool system_inflate(const Bytes& zlib_data, Bytes& out, int window_bits = 15) {
    out.assign(1 << 16, 0);
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(zlib_data.data());
    zs.avail_in = static_cast<uInt>(zlib_data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // Growing only when the buffer is full means each inflate call gets room to write.
        if (zs.total_out == out.size()) out.resize(out.size() * 2);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        rc = inflate(&zs, Z_NO_FLUSH);
    }
    // The output is trimmed to the bytes produced, on failure as well.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END && zs.avail_in == 0;
}

}  // namespace

// -15 selects raw deflate with no zlib header or Adler-32 trailer.
bool system_inflate_raw(const Bytes& deflated, Bytes& out) { return system_inflate(deflated, out, -15); }

Bytes chunk(const std::string& type, const Bytes& data) {
    Bytes out;
    put_be32(out, uint32_t(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data, not the length field.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), uInt(type.size()));
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));  // a null buffer would reset it
    put_be32(out, uint32_t(crc));
    return out;
}

// Only the length and type are written, so claimed_length need not match whatever bytes the caller
// appends.
Bytes chunk_header(const std::string& type, uint32_t claimed_length) {
    Bytes out;
    put_be32(out, claimed_length);
    out.insert(out.end(), type.begin(), type.end());
    return out;
}

// Compression method and filter method are fixed at 0.
Bytes ihdr(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t color_type, uint8_t interlace) {
    Bytes data;
    put_be32(data, width);
    put_be32(data, height);
    data.insert(data.end(), {bit_depth, color_type, 0, 0, interlace});
    return chunk("IHDR", data);
}

Bytes png_of(const std::vector<Bytes>& pieces) {
    // The eight-byte PNG signature.
    Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes zlib_of(const Bytes& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    // compressBound sizes the buffer for the worst case. Failure yields an empty vector.
    if (compress(out.data(), &size, raw.data(), uLong(raw.size())) != Z_OK) return {};
    out.resize(size);
    return out;
}

// rgba may be null to test decoding alone. The pixels come out as 8-bit RGBA with packed rows,
// which the stride of 0 selects.
bool libpng_decodes(const Bytes& png, Bytes* rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    image.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    if (ok && rgba) *rgba = std::move(pixels);
    return ok;
}

// Without a corpus directory the list is empty. Otherwise each INDEX.tsv row after the header
// gives a path, byte count, format and malformed flag. Only png rows are kept, and they are marked
// malformed when the flag reads "yes".
std::vector<corpus_png> corpus_pngs() {
    std::vector<corpus_png> out;
    const std::string dir = tavik_test::corpus_dir();
    if (dir.empty()) return out;
    std::ifstream index(dir + "/INDEX.tsv");
    std::string line;
    std::getline(index, line);  // column names
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        std::string path, bytes, format, malformed;
        std::getline(fields, path, '\t');
        std::getline(fields, bytes, '\t');
        std::getline(fields, format, '\t');
        std::getline(fields, malformed, '\t');
        if (format == "png") out.push_back({path, malformed == "yes"});
    }
    return out;
}

// Returns the filter-type byte of every scanline, one list per pass: seven lists when interlaced,
// otherwise one. IHDR is read at fixed offsets, so it must be the first chunk. Below 33 bytes (8
// for the signature, 25 for IHDR) there is no IHDR to read.
bool oracle_filter_types(const Bytes& png, std::vector<Bytes>& lists) {
    lists.clear();
    if (png.size() < 33) return false;
    const uint32_t width = be32(&png[16]), height = be32(&png[20]);
    const uint32_t depth = png[24], type = png[25], interlace = png[28];
    // Channels per colour type. Types 1 and 5 get 0, so their rows have no sample bytes.
    const uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    if (type > 6) return false;
    const uint64_t bits = uint64_t(channels[type]) * depth;

    Bytes joined;
    // Each chunk takes 12 bytes besides its data. A chunk claiming to run past the end fails the
    // whole read.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t n = be32(&png[pos]);
        if (pos + 12 + uint64_t(n) > png.size()) return false;
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
            joined.insert(joined.end(), png.begin() + pos + 8, png.begin() + pos + 8 + n);
        pos += 12ull + n;
    }
    Bytes scanlines;
    if (!system_inflate(joined, scanlines)) return false;

    struct pass_geometry { uint32_t x0, y0, dx, dy; };
    const pass_geometry adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    const pass_geometry whole = {0, 0, 1, 1};
    const int passes = interlace ? 7 : 1;
    size_t pos = 0;
    for (int p = 0; p < passes; ++p) {
        const pass_geometry g = interlace ? adam7[p] : whole;
        // The pass width counts the columns x0, x0+dx, ... that lie below width. For width 5 in
        // pass 2 (x0 4, dx 8) that is (5-4+7)/8 = 1.
        const uint32_t pw = width > g.x0 ? (width - g.x0 + g.dx - 1) / g.dx : 0;
        const uint32_t ph = height > g.y0 ? (height - g.y0 + g.dy - 1) / g.dy : 0;
        Bytes list;
        // An empty pass has no scanlines, not even filter bytes, but still adds an empty list.
        if (pw && ph) {
            // A row holds its packed samples plus one filter byte. For example, 3 one-bit grey
            // pixels give (3+7)/8+1 = 2 bytes.
            const uint64_t stride = (pw * bits + 7) / 8 + 1;
            for (uint32_t y = 0; y < ph; ++y, pos += stride) {
                if (pos >= scanlines.size()) return false;
                list.push_back(scanlines[pos]);
            }
        }
        lists.push_back(list);
    }
    // Succeeds only when the inflated data is used up exactly.
    return pos == scanlines.size();
}

}  // namespace png_bytes
