// System zlib and libpng behind the helpers of reference_codecs.h.
#include "reference_codecs.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace tavik_test {
namespace {

// Reads a big-endian 32-bit value, the way PNG stores chunk lengths; `p` must have four readable
// bytes.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    Cursor* c = static_cast<Cursor*>(png_get_io_ptr(png));
    // `at` never exceeds `size`, so the subtraction cannot wrap. A read past the end becomes a
    // libpng error, so a truncated file fails the decode instead of reading beyond the buffer.
    if (n > c->size - c->at) png_error(png, "read past end");
    std::memcpy(out, c->data + c->at, n);
    c->at += n;
}

// libpng requires its error handler not to return. The jump lands in the setjmp branch of
// decode_raw, which frees everything and returns false. Warnings are dropped to keep the tests
// quiet.
void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

// On success, `pixels` belongs to the caller, which releases it with std::free.
struct RawResult {
    png_uint_32 width, height;
    int color_type, bit_depth;
    size_t row_bytes;
    uint8_t* pixels;  // malloc'd, height * row_bytes
};

// All libpng work happens here, with no C++ object alive across the jump.
bool decode_raw(const uint8_t* data, size_t size, bool own_mode, uint64_t pixel_limit, RawResult* result) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_infop end_info = png_create_info_struct(png);
    Cursor cursor = {data, size, 0};
    // These are volatile because they are assigned after setjmp and read in its branch after a
    // longjmp; otherwise their values there would be indeterminate.
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(rows);
        std::free(pixels);
        png_destroy_read_struct(&png, &info, &end_info);
        return false;
    }
    png_set_read_fn(png, &cursor, read_from_memory);
    png_read_info(png, info);
    // Checked on the header alone, before any pixel buffer exists; a limit of 0 skips the check.
    // For example, 5000 by 4000 is 20,000,000 pixels, above the default 16,777,216, so it fails.
    if (pixel_limit != 0 && uint64_t(png_get_image_width(png, info)) * png_get_image_height(png, info) > pixel_limit)
        png_error(png, "image too large");
    // These are read before the transforms below take effect, so they keep the file's header
    // values.
    result->color_type = png_get_color_type(png, info);
    result->bit_depth = png_get_bit_depth(png, info);
    if (!own_mode) {
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    // Makes png_read_image run every Adam7 pass, so interlaced files come out as plain rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    result->width = png_get_image_width(png, info);
    result->height = png_get_image_height(png, info);
    result->row_bytes = png_get_rowbytes(png, info);
    pixels = static_cast<uint8_t*>(std::calloc(result->height, result->row_bytes));
    rows = static_cast<png_bytep*>(std::malloc(result->height * sizeof(png_bytep)));
    if (!pixels || !rows) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < result->height; ++y) rows[y] = pixels + y * result->row_bytes;
    png_read_image(png, rows);
    // Reading through to the end means a damaged chunk after the image data also fails the decode.
    png_read_end(png, end_info);
    std::free(rows);
    result->pixels = pixels;
    png_destroy_read_struct(&png, &info, &end_info);
    return true;
}

}  // namespace

ZlibInflateRun zlib_inflate_run(const uint8_t* data, size_t size, int window_bits, size_t max_out) {
    ZlibInflateRun run;
    z_stream zs{};
    run.code = inflateInit2(&zs, window_bits);
    if (run.code != Z_OK) return run;
    // A bounded run takes its whole room at once (one byte more shows an overflow), so that one
    // call sees all the output, as a single zlib call would; an unbounded one grows as it goes.
    const size_t room = max_out == SIZE_MAX ? max_out : max_out + 1;
    std::vector<uint8_t>& out = run.out;
    out.resize(max_out == SIZE_MAX ? size * 4 + 1024 : room);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    for (;;) {
        // A full buffer stops a bounded run and doubles an unbounded one. With max_out 10 the
        // buffer is 11 bytes at once. If inflate fills all 11, the next pass breaks with the code
        // still Z_OK and 11 bytes out, which tells the caller the stream was longer than 10.
        if (zs.total_out == out.size()) {
            if (out.size() >= room) break;
            out.resize(std::min(room, out.size() * 2));
        }
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        run.code = inflate(&zs, Z_NO_FLUSH);
        // Z_STREAM_END, a data error, or Z_BUF_ERROR when no progress is possible (truncated
        // input) all end the run and keep that code.
        if (run.code != Z_OK) break;
    }
    out.resize(zs.total_out);
    run.used = zs.total_in;
    inflateEnd(&zs);
    return run;
}

bool zlib_inflate(const std::vector<uint8_t>& in, int window_bits, std::vector<uint8_t>& out) {
    ZlibInflateRun run = zlib_inflate_run(in.data(), in.size(), window_bits);
    out = std::move(run.out);
    // A stream that ends before the last input byte gives Z_STREAM_END but used < in.size(), so it
    // is refused.
    return run.code == Z_STREAM_END && run.used == in.size();
}

std::vector<uint8_t> png_idat_data(const std::vector<uint8_t>& png) {
    std::vector<uint8_t> idat;
    // Starts after the 8-byte signature. Each chunk takes 12 bytes beyond its data (length, type,
    // CRC), so a chunk with 13 data bytes at 8 moves pos to 33. CRCs are not checked.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const size_t length = be32(&png[pos]);
        // Written as a subtraction so a huge declared length cannot wrap the sum; pos + 12 <= size
        // already holds here.
        if (length > png.size() - pos - 12) break;
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), png.begin() + pos + 8, png.begin() + pos + 8 + length);
        pos += 12 + length;
    }
    return idat;
}

std::vector<uint8_t> png_filtered_rows(const std::vector<uint8_t>& png) {
    const std::vector<uint8_t> idat = png_idat_data(png);
    // Window bits 15 because PNG image data is a zlib-wrapped stream.
    ZlibInflateRun run = zlib_inflate_run(idat.data(), idat.size(), 15);
    if (run.code != Z_STREAM_END) run.out.clear();
    return std::move(run.out);
}

bool libpng_decode(const uint8_t* png, size_t size, bool own_mode, ReferenceImage& out, uint64_t pixel_limit) {
    RawResult raw{};
    if (!decode_raw(png, size, own_mode, pixel_limit, &raw)) return false;
    out.width = raw.width;
    out.height = raw.height;
    out.color_type = raw.color_type;
    out.bit_depth = raw.bit_depth;
    // Rows without padding: bit-exact repacking of each row's first width * bpp bits.
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t bpp = own_mode ? uint64_t(kChannels[raw.color_type]) * raw.bit_depth : 32;
    const uint64_t row_bits = bpp * raw.width;
    // Rows are packed back to back across byte boundaries. A 1-bit grey image 3 wide and 2 high
    // has 3-bit rows, 6 bits in all, so one byte.
    out.pixels.assign((row_bits * raw.height + 7) / 8, 0);
    uint64_t out_bit = 0;
    for (uint32_t y = 0; y < raw.height; ++y) {
        const uint8_t* row = raw.pixels + y * raw.row_bytes;
        // Once row_bits is a multiple of 8, out_bit stays one as well, so byte-aligned images take
        // only this copy.
        if (row_bits % 8 == 0 && out_bit % 8 == 0) {
            std::memcpy(out.pixels.data() + out_bit / 8, row, row_bits / 8);
            out_bit += row_bits;
            continue;
        }
        // Copies most significant bit first into the zeroed output.
        for (uint64_t b = 0; b < row_bits; ++b, ++out_bit)
            if ((row[b >> 3] >> (7 - (b & 7))) & 1) out.pixels[out_bit >> 3] |= uint8_t(0x80 >> (out_bit & 7));
    }
    std::free(raw.pixels);
    return true;
}

}  // namespace tavik_test
