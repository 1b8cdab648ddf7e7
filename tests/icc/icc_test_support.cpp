// Implementation of the ICC test helpers.
#include "icc_test_support.h"

#include <cstdlib>
#include <filesystem>

namespace icc_test {

namespace {

std::string oracle_script() { return tavik_test::data_dir() + "/../icc/srgb_oracle.py"; }

std::string quote(const std::string& s) {
    std::string q = "'";
    // Wraps s in single quotes for the shell, turning each embedded quote into '\'' (close,
    // escaped quote, reopen), so it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// Returns the path only when the corpus directory is set and the file under it is a regular file,
// else the empty string; the error_code overload keeps a missing path from throwing.
std::string corpus_file(const std::string& relative) {
    std::string dir = tavik_test::corpus_dir();
    if (dir.empty()) return "";
    std::error_code ec;
    std::string path = dir + "/" + relative;
    return std::filesystem::is_regular_file(path, ec) ? path : "";
}

// Every helper runs the oracle script under /usr/bin/python3 with a subcommand first; a nonzero
// exit gives an empty vector, otherwise the bytes the script wrote.
std::vector<uint8_t> embedded_profile(const std::string& image) {
    tavik_test::ScratchDir dir;
    std::string out = dir.file("profile.icc");
    if (tavik_test::run_shell("/usr/bin/python3 " + quote(oracle_script()) + " profile " + quote(image) + " " +
                              quote(out)) != 0)
        return {};
    return tavik_test::read_all(out);
}

// The profile and raw pixels go to scratch files, while mode, width and height are passed as plain
// arguments.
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

// Returns -1 when the pixel counts differ, e.g. 40 bytes at stride 4 (10 pixels) against 27 RGB
// bytes (9 pixels); otherwise the worst difference over R, G and B only.
int max_rgb_difference(const std::vector<uint8_t>& pixels, size_t stride, const std::vector<uint8_t>& rgb) {
    if (pixels.size() / stride != rgb.size() / 3) return -1;
    int worst = 0;
    for (size_t i = 0; i < rgb.size() / 3; ++i)
        for (size_t c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(pixels[i * stride + c]) - int(rgb[i * 3 + c])));
    return worst;
}

std::vector<uint8_t> sample_pixels(size_t count, size_t stride) {
    std::vector<uint8_t> out(count * stride);
    // The 7 levels give 343 colours, covering both ends and their neighbours.
    static const uint8_t levels[] = {0, 1, 64, 128, 200, 254, 255};
    size_t i = 0;
    for (uint8_t r : levels)
        for (uint8_t g : levels)
            for (uint8_t b : levels) {
                // The break leaves only the innermost loop, but every later inner iteration hits
                // it at once, so nothing is written past count.
                if (i == count) break;
                out[i * stride] = r;
                out[i * stride + 1] = g;
                out[i * stride + 2] = b;
                ++i;
            }
    // Pixels past the first 343 come from a fixed-seed linear congruential sequence modulo 2^32,
    // taking bits 16 to 23, so equal counts always give equal pixels.
    uint32_t x = 12345;
    for (; i < count; ++i)
        for (size_t c = 0; c < 3; ++c) {
            x = x * 1103515245u + 12345u;
            out[i * stride + c] = uint8_t(x >> 16);
        }
    // The fourth byte is p*7 truncated to 8 bits, e.g. 24 for pixel 40.
    if (stride == 4)
        for (size_t p = 0; p < count; ++p) out[p * 4 + 3] = uint8_t(p * 7);
    return out;
}

}  // namespace icc_test
