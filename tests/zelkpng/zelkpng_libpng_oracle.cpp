// libpng as the reference decoder of the codec's tests, and small PNG builders.
#include "zelkpng_libpng_oracle.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "test_support.h"
#include "zelkpng.h"

namespace zelkpng_test {
namespace {

// 2^24 pixels. Unlike a parameter, this fixed cap cannot be lifted by the caller.
constexpr uint64_t kReferencePixelLimit = uint64_t(1) << 24;

struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    Cursor* c = static_cast<Cursor*>(png_get_io_ptr(png));
    // `at` never passes `size`, so the subtraction cannot wrap. A short file becomes a libpng
    // error and the decode fails.
    if (n > c->size - c->at) png_error(png, "read past end");
    std::memcpy(out, c->data + c->at, n);
    c->at += n;
}

// Must not return: the jump lands in decode_raw's setjmp branch, which releases everything and
// returns false. Warnings are ignored.
void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

struct RawResult {
    png_uint_32 width, height;
    int color_type, bit_depth;
    size_t row_bytes;
    uint8_t* pixels;  // malloc'd, height * row_bytes
};

// All libpng work happens here, with no C++ object alive across the jump.
bool decode_raw(const uint8_t* data, size_t size, bool own_mode, RawResult* result) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_infop end_info = png_create_info_struct(png);
    Cursor cursor = {data, size, 0};
    // These are volatile so that values set after setjmp are still valid in its branch after
    // png_longjmp.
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
    // The test images are small; a mutated header declaring a huge image is refused here rather
    // than allocated.
    if (uint64_t(png_get_image_width(png, info)) * png_get_image_height(png, info) > kReferencePixelLimit)
        png_error(png, "image too large for the tests");
    // Read before the transforms apply, so they report the file's header, not the RGBA output.
    result->color_type = png_get_color_type(png, info);
    result->bit_depth = png_get_bit_depth(png, info);
    if (!own_mode) {
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    // Lets png_read_image run all Adam7 passes, so interlaced files come out as whole rows.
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
    // Reads through to the end, so damage after the image data also fails the decode.
    png_read_end(png, end_info);
    std::free(rows);
    result->pixels = pixels;
    png_destroy_read_struct(&png, &info, &end_info);
    return true;
}

// Big-endian, as PNG stores lengths, sizes and CRCs.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

}  // namespace

bool libpng_decode(const std::vector<uint8_t>& png, bool own_mode, ReferenceImage& out) {
    RawResult raw{};
    if (!decode_raw(png.data(), png.size(), own_mode, &raw)) return false;
    out.width = raw.width;
    out.height = raw.height;
    out.color_type = raw.color_type;
    out.bit_depth = raw.bit_depth;
    // Rows without padding: bit-exact repacking of each row's first width * bpp bits.
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t bpp = own_mode ? uint64_t(kChannels[raw.color_type]) * raw.bit_depth : 32;
    const uint64_t row_bits = bpp * raw.width;
    // Rows are packed bit-contiguously: a 2-bit palette image 5 wide and 3 high has 10-bit rows,
    // 30 bits, so 4 bytes.
    out.pixels.assign((row_bits * raw.height + 7) / 8, 0);
    uint64_t out_bit = 0;
    for (uint32_t y = 0; y < raw.height; ++y) {
        const uint8_t* row = raw.pixels + y * raw.row_bytes;
        // Byte-aligned rows are copied whole. Once row_bits is a multiple of 8, every row takes
        // this path.
        if (row_bits % 8 == 0 && out_bit % 8 == 0) {
            std::memcpy(out.pixels.data() + out_bit / 8, row, row_bits / 8);
            out_bit += row_bits;
            continue;
        }
        for (uint64_t b = 0; b < row_bits; ++b, ++out_bit)
            if ((row[b >> 3] >> (7 - (b & 7))) & 1) out.pixels[out_bit >> 3] |= uint8_t(0x80 >> (out_bit & 7));
    }
    std::free(raw.pixels);
    return true;
}

std::vector<uint8_t> ihdr_data(uint32_t width, uint32_t height, uint8_t depth, uint8_t color_type,
                               uint8_t interlace) {
    std::vector<uint8_t> d;
    put_be32(d, width);
    put_be32(d, height);
    // The 13 IHDR bytes are the two sizes, depth, colour type, compression and filter methods (0
    // here) and the interlace method.
    d.insert(d.end(), {depth, color_type, 0, 0, interlace});
    return d;
}

// Only the signature is added. IHDR and every other chunk, IEND included, must come in `chunks`,
// and they are written in the given order.
std::vector<uint8_t> make_png(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> out(std::begin(zelkpng::kPngSignature), std::end(zelkpng::kPngSignature));
    for (const Chunk& c : chunks) {
        put_be32(out, uint32_t(c.data.size()));
        size_t type_at = out.size();
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        // The CRC covers type and data but not the length, as PNG defines it. Counting from
        // type_at assumes a four-byte type.
        put_be32(out, uint32_t(crc32(0, out.data() + type_at, uInt(4 + c.data.size()))));
    }
    return out;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data, int level) {
    // compressBound gives the largest possible output, so compress2 has room. It sets `size` to
    // the real length, which the resize keeps.
    uLongf size = compressBound(data.size());
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), data.size(), level);
    out.resize(size);
    return out;
}

std::vector<std::string> corpus_pngs(const std::string& folder) {
    std::vector<std::string> files;
    std::string root = tavik_test::corpus_dir();
    if (root.empty()) return files;
    std::error_code ec;
    // The error_code form gives an empty list for a missing folder instead of throwing.
    for (auto& entry : std::filesystem::recursive_directory_iterator(root + "/" + folder, ec))
        if (entry.path().extension() == ".png") files.push_back(entry.path().string());
    // Sorted so tests see the files in a stable order. Only the exact lowercase ".png" extension
    // matches.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace zelkpng_test
