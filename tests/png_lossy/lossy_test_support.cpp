// Implementation of the lossy PNG test helpers.
#include "lossy_test_support.h"

#include <cmath>
#include <csetjmp>
#include <cstring>

#include <png.h>

namespace lossy_test {

namespace {

// A cursor over the in-memory PNG, handed to libpng as its IO pointer.
struct memory_reader {
    const uint8_t* data;
    size_t size;
    size_t position;
};

void read_memory(png_structp png, png_bytep out, size_t length) {
    auto* r = static_cast<memory_reader*>(png_get_io_ptr(png));
    // A read past the end raises png_error, which quiet_error turns into a longjmp back to the
    // setjmp.
    if (length > r->size - r->position) png_error(png, "short");
    std::memcpy(out, r->data + r->position, length);
    r->position += length;
}

// Errors jump back to the caller instead of printing, and warnings are dropped.
void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

// Wraps the text in single quotes for a POSIX shell, turning each quote inside into '\''. For
// example, it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

bool libpng_decode_rgba(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& rgba, uint32_t& width,
                        uint32_t& height) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    memory_reader reader = {bytes.data(), bytes.size(), 0};
    // These are volatile so that the error branch reached by longjmp sees their values assigned
    // after setjmp.
    png_bytep* volatile rows = nullptr;
    uint8_t* volatile image = nullptr;
    // setjmp returns non-zero when libpng jumps back on an error. The branch frees whatever was
    // allocated so far.
    if (!info || setjmp(png_jmpbuf(png))) {
        delete[] rows;
        delete[] image;
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    // Together these transforms turn every input format into 8-bit RGBA with rows de-interlaced,
    // so the w*h*4 buffer always fits.
    png_set_strip_16(png);
    png_set_packing(png);
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // The width and height are read after the update, once the transforms have been applied.
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    image = new uint8_t[size_t(w) * h * 4];
    rows = new png_bytep[h];
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = image + size_t(y) * w * 4;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    rgba.assign(image, image + size_t(w) * h * 4);
    delete[] rows;
    delete[] image;
    width = w;
    height = h;
    return true;
}

// Colour is weighted by alpha, so the colour of fully transparent pixels does not count, while
// alpha differences count directly. The MSE divides by the byte count, 4 per pixel. For example,
// one opaque pixel off by 5 in one channel gives 25/4 = 6.25 and 10·log10(65025/6.25) ≈ 40.2 dB.
double psnr_premultiplied(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        const double alpha_a = a[i + 3] / 255.0, alpha_b = b[i + 3] / 255.0;
        for (int c = 0; c < 3; ++c) {
            const double d = a[i + c] * alpha_a - b[i + c] * alpha_b;
            sum += d * d;
        }
        const double d = double(a[i + 3]) - double(b[i + 3]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    const double mse = sum / double(a.size());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// Paths are shell-quoted, and all of pngcheck's output is discarded. Only exit status 0 counts as
// acceptance.
bool pngcheck_accepts(const std::vector<std::string>& paths) {
    std::string command = "pngcheck -q";
    for (const std::string& p : paths) command += " " + quote(p);
    return tavik_test::run_shell(command + " >/dev/null 2>&1") == 0;
}

file_context default_context(uint32_t width, uint32_t height) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000000);
    ctx.width = width;
    ctx.height = height;
    // The pixel count is computed in 32 bits.
    ctx.pixel_count = width * height;
    ctx.channels = 4;
    return ctx;
}

}  // namespace lossy_test
