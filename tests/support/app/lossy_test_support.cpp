// Implementation of the lossy PNG test helpers.
#include "lossy_test_support.h"

#include <cmath>
#include <utility>

#include "reference_codecs.h"

namespace lossy_test {

namespace {

// The shell quoting is the same as in the other helper files: each quote inside becomes '\''.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// The decoded pixels are moved into rgba. The outputs are written only when the decode succeeds.
bool libpng_decode_rgba(const std::vector<uint8_t>& png, std::vector<uint8_t>& rgba, uint32_t& width,
                        uint32_t& height) {
    tavik_test::ReferenceImage image;
    if (!tavik_test::libpng_decode(png, false, image, 0)) return false;
    rgba = std::move(image.pixels);
    width = image.width;
    height = image.height;
    return true;
}

// A size mismatch or empty input gives -1. Fully transparent pixels add nothing for colour, so
// (255,0,0,0) against (0,0,255,0) sums to 0 and scores 99.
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

// Succeeds only when pngcheck exits with 0 for the whole list.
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
    // width·height is formed in 32 bits.
    ctx.pixel_count = width * height;
    ctx.channels = 4;
    return ctx;
}

}  // namespace lossy_test
