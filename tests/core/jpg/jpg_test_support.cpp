// Implementation of the JPEG test helpers.
#include "jpg_test_support.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <stdlib.h>
#include <unistd.h>

#include <jpeglib.h>

namespace jpg_test {

// Fixtures are looked up in the jpg folder of the test data directory.
std::string fixture(const std::string& name) {
    return tavik_test::data_dir() + "/jpg/" + name;
}

// Wraps the string in single quotes for the shell, turning each embedded quote into '\'' (close,
// escaped quote, reopen); for example a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Writes a binary P6 file with a maxval of 255 from pixels packed as 0xRRGGBB, three bytes per
// pixel, rows from top to bottom.
void write_ppm(const std::string& path, int width, int height, uint32_t (*pixel)(int x, int y)) {
    std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t p = pixel(x, y);
            bytes.push_back(uint8_t(p >> 16));
            bytes.push_back(uint8_t(p >> 8));
            bytes.push_back(uint8_t(p));
        }
    }
    tavik_test::write_all(path, bytes);
}

// True only when cjpeg exits with 0; the options are left unquoted so that they can carry several
// flags.
bool cjpeg(const std::string& options, const std::string& ppm, const std::string& jpeg) {
    return tavik_test::run_shell("cjpeg " + options + " -outfile " + quote(jpeg) + " " + quote(ppm)) == 0;
}

// The source PPM is written beside the output under the output's name plus .ppm, and is removed
// only after cjpeg succeeds.
void make_jpeg(const std::string& path, int width, int height, const std::string& options) {
    std::string ppm = path + ".ppm";
    write_ppm(ppm, width, height, [](int x, int y) {
        return uint32_t((x * 9 + y * 2) & 0xFF) << 16 | uint32_t((y * 7 + x / 3) & 0xFF) << 8 |
               uint32_t((x * y + 40) & 0xFF);
    });
    if (!cjpeg(options, ppm, path)) throw std::runtime_error("cjpeg failed for " + path);
    std::remove(ppm.c_str());
}

// Encodes through libjpeg directly: four components are declared CMYK and any other count
// JCS_UNKNOWN, and this is set before jpeg_set_defaults, whose defaults depend on the input colour
// space.
void make_jpeg_components(const std::string& path, int width, int height, int components) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = components;
    c.in_color_space = components == 4 ? JCS_CMYK : JCS_UNKNOWN;
    jpeg_set_defaults(&c);  // CMYK: the library writes its Adobe APP14
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(size_t(width) * size_t(components));
    // Writes one row per call; next_scanline advances after each write until the whole height is
    // done.
    while (c.next_scanline < c.image_height) {
        int y = int(c.next_scanline);
        for (int x = 0; x < width; ++x) {
            const JSAMPLE samples[4] = {JSAMPLE(x * 8), JSAMPLE(y * 8), JSAMPLE((x + y) * 4), JSAMPLE(x * y)};
            for (int k = 0; k < components; ++k) row[size_t(x) * size_t(components) + size_t(k)] = samples[k];
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

void make_cmyk_jpeg(const std::string& path, int width, int height) { make_jpeg_components(path, width, height, 4); }

// Returns the shell's exit status as it is, with jpegtran's error output thrown away.
int jpegtran(const std::string& options, const std::string& in, const std::string& out) {
    return tavik_test::run_shell("jpegtran " + options + " -outfile " + quote(out) + " " + quote(in) +
                                 " 2>/dev/null");
}

// Searches byte by byte, not segment by segment, and returns everything from the first FF DB pair
// to the end, or an empty vector if there is none.
std::vector<uint8_t> from_first_dqt(const std::vector<uint8_t>& jpeg) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return {jpeg.begin() + long(i), jpeg.end()};
    }
    return {};
}

std::vector<uint8_t> djpeg(const std::string& options, const std::string& jpeg) {
    // The decode goes to a fresh temporary file, never beside the input: inputs may be read-only
    // shared images, and a failed decode must leave nothing behind.
    char name[] = "/tmp/tavik-djpeg-XXXXXX";
    // mkstemp creates a unique file under the pattern; its descriptor is closed because djpeg
    // opens the output by name.
    int fd = mkstemp(name);
    if (fd < 0) return {};
    close(fd);
    const std::string out = name;
    const bool decoded = tavik_test::run_shell("djpeg " + options + " -outfile " + quote(out) + " " +
                                               quote(jpeg) + " 2>/dev/null") == 0;
    std::vector<uint8_t> pixels;
    // The output is read only after a successful decode, so an empty result means failure or empty
    // output.
    if (decoded) pixels = tavik_test::read_all(out);
    std::remove(out.c_str());
    return pixels;
}

std::string tavik_command() {
    // A sanitizer report makes the run exit with 86, which no result code can be.
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=86\" " + tavik_test::tavik_binary();
}

int tavik(const std::string& options, const std::string& path) {
    return tavik_test::run_shell(tavik_command() + " " + options + " " + quote(path) + " 2>/dev/null");
}

// Walks the segments that follow SOI, stopping at SOS, EOI, a byte other than FF or a truncated
// header, and returns the APPn and COM markers in file order.
std::vector<int> segment_markers(const std::vector<uint8_t>& jpeg) {
    std::vector<int> out;
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        int marker = jpeg[pos + 1];
        if (marker == 0xDA || marker == 0xD9) break;
        size_t length = size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) out.push_back(marker);
        pos += 2 + length;
    }
    return out;
}

namespace {

// Finds only SOF0 to SOF2; marker is left holding the last marker read, and 0 serves as "not
// found" because SOI takes position 0.
size_t find_frame(const std::vector<uint8_t>& jpeg, int& marker) {
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        marker = jpeg[pos + 1];
        if (marker >= 0xC0 && marker <= 0xC2) return pos;
        if (marker == 0xDA || marker == 0xD9) break;
        pos += 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    }
    return 0;
}

}  // namespace

int frame_components(const std::vector<uint8_t>& jpeg) {
    int marker = 0;
    size_t pos = find_frame(jpeg, marker);
    if (pos == 0 || pos + 9 >= jpeg.size()) return 0;
    // In a frame header, FF Cn, two length bytes, the precision and four bytes of size come first,
    // so the component count is the byte at offset 9.
    return jpeg[pos + 9];
}

bool is_progressive(const std::vector<uint8_t>& jpeg) {
    int marker = 0;
    // SOF2 is the frame marker for Huffman-coded progressive JPEG.
    return find_frame(jpeg, marker) != 0 && marker == 0xC2;
}

}  // namespace jpg_test
