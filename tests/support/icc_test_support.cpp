// Implementation of the ICC test helpers.
#include "icc_test_support.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include <lcms2.h>
#include <zlib.h>

namespace icc_test {

namespace {

// The oracle script is located relative to the test data directory.
std::string oracle_script() { return tavik_test::data_dir() + "/../support/srgb_oracle.py"; }

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// The error_code overload makes a missing directory or file return false instead of throwing. Any
// path that is not a regular file gives an empty string.
std::string corpus_file(const std::string& relative) {
    std::string dir = tavik_test::corpus_dir();
    if (dir.empty()) return "";
    std::error_code ec;
    std::string path = dir + "/" + relative;
    return std::filesystem::is_regular_file(path, ec) ? path : "";
}

// Runs the oracle in "profile" mode, which writes the image's profile to a scratch file. A
// non-zero exit gives an empty vector.
std::vector<uint8_t> embedded_profile(const std::string& image) {
    tavik_test::ScratchDir dir;
    std::string out = dir.file("profile.icc");
    if (tavik_test::run_shell("/usr/bin/python3 " + quote(oracle_script()) + " profile " + quote(image) + " " +
                              quote(out)) != 0)
        return {};
    return tavik_test::read_all(out);
}

// The profile and raw pixels go to scratch files, and mode and size are passed as plain arguments.
// A failed run gives an empty vector; otherwise the result is out.raw as written.
std::vector<uint8_t> pillow_to_srgb(const std::vector<uint8_t>& profile, const std::string& mode, int width,
                                    int height, const std::vector<uint8_t>& pixels) {
    tavik_test::ScratchDir dir;
    tavik_test::write_all(dir.file("profile.icc"), profile);
    tavik_test::write_all(dir.file("in.raw"), pixels);
    std::string command = "/usr/bin/python3 " + quote(oracle_script()) + " raw " + quote(dir.file("profile.icc")) +
                          " " + mode + " " + std::to_string(width) + " " + std::to_string(height) + " " +
                          quote(dir.file("in.raw")) + " " + quote(dir.file("out.raw"));
    if (tavik_test::run_shell(command) != 0) return {};
    return tavik_test::read_all(dir.file("out.raw"));
}

std::vector<uint8_t> pillow_image_to_srgb(const std::string& image) {
    tavik_test::ScratchDir dir;
    if (tavik_test::run_shell("/usr/bin/python3 " + quote(oracle_script()) + " image " + quote(image) + " " +
                              quote(dir.file("out.raw"))) != 0)
        return {};
    return tavik_test::read_all(dir.file("out.raw"));
}

// stride is the bytes per pixel in pixels; only R, G and B are compared. Pixel counts must agree,
// or the result is -1. For example, 8 bytes at stride 4 and 6 RGB bytes are both 2 pixels.
int max_rgb_difference(const std::vector<uint8_t>& pixels, size_t stride, const std::vector<uint8_t>& rgb) {
    if (pixels.size() / stride != rgb.size() / 3) return -1;
    int worst = 0;
    for (size_t i = 0; i < rgb.size() / 3; ++i)
        for (size_t c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(pixels[i * stride + c]) - int(rgb[i * 3 + c])));
    return worst;
}

// The first pixels walk every mix of the 7 levels, up to 343 of them. The rest come from a 32-bit
// wrapping generator seeded at 12345. At stride 4, alpha is p·7 truncated to 8 bits, so pixel 40
// gets 280 − 256 = 24.
std::vector<uint8_t> sample_pixels(size_t count, size_t stride) {
    std::vector<uint8_t> out(count * stride);
    static const uint8_t levels[] = {0, 1, 64, 128, 200, 254, 255};
    size_t i = 0;
    for (uint8_t r : levels)
        for (uint8_t g : levels)
            for (uint8_t b : levels) {
                // break ends only the innermost loop. The outer loops re-enter and stop at once,
                // because i stays at count.
                if (i == count) break;
                out[i * stride] = r;
                out[i * stride + 1] = g;
                out[i * stride + 2] = b;
                ++i;
            }
    uint32_t x = 12345;
    for (; i < count; ++i)
        for (size_t c = 0; c < 3; ++c) {
            x = x * 1103515245u + 12345u;
            // Bits 16 to 23 of the generator state become the sample.
            out[i * stride + c] = uint8_t(x >> 16);
        }
    if (stride == 4)
        for (size_t p = 0; p < count; ++p) out[p * 4 + 3] = uint8_t(p * 7);
    return out;
}

}  // namespace icc_test

namespace icc_test {

namespace {

// Writes v big-endian.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The CRC covers the type and data, as PNG requires.
void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, uint32_t(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// Compresses at level 9. Failure yields an empty vector.
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data) {
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), 9) != Z_OK) return {};
    out.resize(size);
    return out;
}

// Takes the profile handle and closes it in every case. The first save, with a null buffer, only
// reports the size. A null profile or a failed save gives an empty vector.
std::vector<uint8_t> saved_profile(cmsHPROFILE profile) {
    std::vector<uint8_t> bytes;
    cmsUInt32Number size = 0;
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    if (profile) cmsCloseProfile(profile);
    return bytes;
}

}  // namespace

// Builds a non-interlaced 8-bit RGBA PNG. pixels must hold width·height·4 bytes, and each row is
// prefixed with filter byte 0.
std::vector<uint8_t> make_rgba_png(int width, int height, const std::vector<uint8_t>& pixels,
                                   const std::vector<uint8_t>& profile) {
    std::vector<uint8_t> png = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> ihdr;
    put32(ihdr, uint32_t(width));
    put32(ihdr, uint32_t(height));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    if (!profile.empty()) {
        // The profile name "test" is followed by its null terminator and compression method 0.
        std::vector<uint8_t> iccp = {'t', 'e', 's', 't', 0, 0};
        std::vector<uint8_t> z = zlib_compress(profile);
        iccp.insert(iccp.end(), z.begin(), z.end());
        put_chunk(png, "iCCP", iccp);
    }
    std::vector<uint8_t> rows;
    for (int y = 0; y < height; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), pixels.begin() + long(y) * width * 4, pixels.begin() + long(y + 1) * width * 4);
    }
    put_chunk(png, "IDAT", zlib_compress(rows));
    put_chunk(png, "IEND", {});
    return png;
}

// Builds an RGB profile from a 6504 K white point, the given primaries and one gamma-2.2 curve
// shared by all three channels. The curve is freed after the profile has been saved.
std::vector<uint8_t> wide_rgb_profile() {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    std::vector<uint8_t> bytes = saved_profile(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(gamma);
    return bytes;
}

// Builds a grey profile with the D50 white point and a gamma-2.2 curve.
std::vector<uint8_t> grey_profile() {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    std::vector<uint8_t> bytes = saved_profile(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
    cmsFreeToneCurve(gamma);
    return bytes;
}

}  // namespace icc_test
