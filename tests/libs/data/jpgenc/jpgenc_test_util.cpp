// Implementation of the JPEG encoder test helpers.
#include "jpgenc_test_util.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace jpgenc_test {

// Deterministic for a given seed: an LCG adds noise in -8..7 to a sine/cosine red wave, a
// horizontal green ramp and a 12-pixel blue checkerboard of 40 and 200, each clamped to 0..255.
std::vector<uint8_t> MakePicture(int width, int height, uint32_t seed) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    uint32_t x = seed * 2654435761u + 12345;
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width; ++i) {
            x = x * 1103515245u + 12345u;
            int noise = static_cast<int>((x >> 16) & 15) - 8;
            double fx = i / 17.0, fy = y / 11.0;
            int r = static_cast<int>(128 + 90 * std::sin(fx) * std::cos(fy * 0.7)) + noise;
            // A width of 1 divides by 1 rather than 0; the ramp part reaches 255 × 0.6 = 153 at
            // the last column.
            int g = static_cast<int>(i * 255.0 / (width > 1 ? width - 1 : 1) * 0.6 + 40 * std::cos(fy)) + noise;
            int b = ((i / 12 + y / 12) & 1) ? 200 + noise : 40 + noise;
            size_t o = (static_cast<size_t>(y) * width + i) * 3;
            rgb[o] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
            rgb[o + 1] = static_cast<uint8_t>(g < 0 ? 0 : g > 255 ? 255 : g);
            rgb[o + 2] = static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
        }
    }
    return rgb;
}

// Binary P6 with maxval 255; rgb is written as given, so it must hold width × height × 3 bytes.
void WritePpm(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

namespace {

// pub comes first, so the cinfo->err pointer that libjpeg hands back can be cast to the whole
// ErrorManager.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
    int warnings;
};

// Fatal libjpeg errors jump back to the setjmp in DecodeInto or IccInto instead of exiting the
// process.
void OnError(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// libjpeg reports warnings with a negative level; those are counted, while trace messages are
// ignored.
void OnMessage(j_common_ptr cinfo, int level) {
    if (level < 0) ++reinterpret_cast<ErrorManager*>(cinfo->err)->warnings;
}

void SetUpErrors(jpeg_decompress_struct* cinfo, ErrorManager* err) {
    cinfo->err = jpeg_std_error(&err->pub);
    err->pub.error_exit = OnError;
    err->pub.emit_message = OnMessage;
    err->warnings = 0;
}

void StartReading(jpeg_decompress_struct* cinfo, const std::string& jpeg) {
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
}

// Runs the decompression; kept free of C++ objects with destructors between setjmp and longjmp.
bool DecodeInto(const std::string& jpeg, Decoded* out, std::vector<uint8_t>* pixels) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    SetUpErrors(&cinfo, &err);
    // A nonzero return means OnError jumped here: the decompressor is destroyed and the decode
    // reports failure.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    StartReading(&cinfo, jpeg);
    jpeg_read_header(&cinfo, TRUE);
    // Grey streams are read as one channel and everything else as RGB, matching the layouts Luma
    // and MakePicture produce.
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->components = cinfo.output_components;
    // The buffer holds the whole image; each call reads one scanline into the row at
    // output_scanline.
    size_t row = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    pixels->resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = pixels->data() + row * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    out->warnings = err.warnings;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// APP2 markers must be saved before jpeg_read_header so jpeg_read_icc_profile can find them. On
// success the profile is allocated by libjpeg and the caller frees it.
bool IccInto(const std::string& jpeg, JOCTET** icc, unsigned int* size) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    SetUpErrors(&cinfo, &err);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    StartReading(&cinfo, jpeg);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    const bool ok = jpeg_read_icc_profile(&cinfo, icc, size);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

}  // namespace

std::string ReadIccWithLibjpeg(const std::string& jpeg) {
    JOCTET* icc = nullptr;
    unsigned int size = 0;
    std::string out;
    // Yields an empty string when reading fails or there is no profile.
    if (IccInto(jpeg, &icc, &size) && icc != nullptr) out.assign(reinterpret_cast<char*>(icc), size);
    std::free(icc);
    return out;
}

Decoded Decode(const std::string& jpeg) {
    Decoded d;
    std::vector<uint8_t> pixels;
    d.ok = DecodeInto(jpeg, &d, &pixels);
    d.pixels = std::move(pixels);
    return d;
}

// Returns 0 for empty or mismatched buffers and 99 for identical ones. Example: a squared error
// averaging 1 per byte gives 10 × log10(65025) ≈ 48.1 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sse = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        sse += d * d;
    }
    if (sse == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * a.size() / sse);
}

std::vector<uint8_t> Luma(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> y(rgb.size() / 3);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = static_cast<uint8_t>((19595 * rgb[3 * i] + 38470 * rgb[3 * i + 1] + 7471 * rgb[3 * i + 2] + 32768) >> 16);
    return y;
}

// Starts after the two-byte SOI and reads a marker plus a big-endian length that counts itself, so
// the payload is len − 2 bytes. A DQT with length 67 yields 65 bytes: the table byte plus 64
// entries. Parsing stops after SOS.
std::vector<Segment> Segments(const std::string& jpeg, size_t* scan_bytes) {
    std::vector<Segment> out;
    size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        const int marker = static_cast<uint8_t>(jpeg[pos]) << 8 | static_cast<uint8_t>(jpeg[pos + 1]);
        const size_t len = static_cast<uint8_t>(jpeg[pos + 2]) << 8 | static_cast<uint8_t>(jpeg[pos + 3]);
        out.push_back({marker, jpeg.substr(pos + 4, len - 2)});
        pos += 2 + len;
        if (marker == 0xFFDA) {
            // Counts everything after the SOS header, stuffed zeros included, less the two-byte
            // EOI.
            if (scan_bytes != nullptr) *scan_bytes = jpeg.size() - 2 - pos;
            break;
        }
    }
    return out;
}

// Returns an empty string if the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace jpgenc_test
