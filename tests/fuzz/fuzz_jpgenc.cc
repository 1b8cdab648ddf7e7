// libFuzzer harness for the JPEG encoder library. The first 8 bytes are settings (picture size,
// sampling mode, Huffman mode, adaptive quantisation, trellis, quality, bias, a short size or
// quality search, stride padding); the rest is both a JPEG stream for the table and size readers
// and the pixel data (repeated to fill the picture, kept in a block of exactly stride x height
// bytes). A successful encode must decode with libjpeg to the requested size.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "fuzz_support.h"
#include "jpgenc.h"

using fuzz_support::check;

namespace {

struct JumpError {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void jump_on_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<JumpError*>(cinfo->err)->jump, 1); }
void ignore_message(j_common_ptr, int) {}

// Decodes with libjpeg; false on any error. Picture size and component count are returned.
bool libjpeg_decodes(const std::string& jpeg, int& width, int& height, int& components) {
    jpeg_decompress_struct cinfo;
    JumpError err;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = jump_on_error;
    err.base.emit_message = ignore_message;
    std::vector<uint8_t> row;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    row.resize(size_t(cinfo.output_width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    width = cinfo.output_width;
    height = cinfo.output_height;
    components = cinfo.num_components;
    bool clean = err.base.num_warnings == 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint8_t* c = data;
    const uint8_t* rest = data + 8;
    const size_t rest_size = size - 8;

    // The readers of existing streams take arbitrary bytes.
    uint8_t tables[2][64];
    int ids = jpgenc::ReadQuantTables(rest, rest_size, tables);
    check(ids >= 0 && ids <= 4, "table count");
    int rw = 0, rh = 0, yuv420 = 0;
    jpgenc::ReadJpegDimensions(rest, rest_size, &rw, &rh, &yuv420);
    if (ids > 0) jpgenc::EstimateQuality(tables[0], 0);

    int width = 1 + c[0] % 97 + (c[1] & 0x80 ? (c[1] & 0x7F) * 5 : 0);
    int height = 1 + c[1] % 61 + (c[2] & 0x80 ? (c[2] & 0x7F) * 3 : 0);
    jpgenc::EncodeSettings settings(float(c[3] % 101));
    settings.yuv_mode = c[2] % 5;
    settings.huffman_mode = (c[4] >> 0) % 3;
    settings.adaptive_quantization = c[4] & 4;
    settings.use_trellis = c[4] & 8;
    settings.quantization_bias = (c[5] & 0x7F) * 2;
    settings.luma_max_increase = c[5] >> 4;
    if (c[4] & 16) {
        settings.passes = 2 + (c[6] & 3);
        settings.target_mode = (c[6] >> 2) & 1;
        settings.target_value = settings.target_mode == 1 ? float(200 + c[6] * 40) : float(25 + (c[6] >> 3));
        settings.qmin = float(c[7] % 50);
        settings.qmax = float(50 + c[7] % 51);
    }
    if (c[4] & 32) settings.LockMinimumMatrices(true, c[7] % 101);
    if ((c[4] & 0x80) && (c[6] & 0x80)) {
        // Settings outside their ranges: the encoder must clamp or refuse them, never misbehave.
        settings.SetQuality(float(int8_t(c[3])) * 3);
        settings.quantization_bias = int8_t(c[5]) * 4;
        settings.luma_max_increase = int8_t(c[7]);
        settings.chroma_max_increase = int8_t(c[6]) / 4;
        settings.passes = int8_t(c[7]) / 4;
        settings.tolerance = float(int8_t(c[5])) / 8;
        settings.qmin = float(int8_t(c[6]) * 2);
        settings.qmax = float(int8_t(c[3]));
        settings.huffman_mode = c[5];
        settings.yuv_mode = int8_t(c[2]) / 16;
    }
    int stride = 3 * width + (c[4] & 64 ? c[7] % 7 : 0);

    std::vector<uint8_t> pixels(size_t(stride) * height);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = rest_size ? rest[i % rest_size] : static_cast<uint8_t>(i * 7);
    // A block of exactly stride x height bytes: reading past the last row is caught.
    uint8_t* rgb = static_cast<uint8_t*>(malloc(pixels.size()));
    std::copy(pixels.begin(), pixels.end(), rgb);
    std::string out;
    bool ok = jpgenc::EncodeToString(rgb, width, height, stride, settings, &out);
    free(rgb);
    if (!ok) {
        check((c[4] & 0x80) && (c[6] & 0x80), "encode failed");
        return 0;
    }
    int dw = 0, dh = 0, components = 0;
    check(libjpeg_decodes(out, dw, dh, components), "libjpeg cannot decode the output");
    check(dw == width && dh == height, "decoded size differs");
    int qw = 0, qh = 0;
    check(jpgenc::ReadJpegDimensions(reinterpret_cast<const uint8_t*>(out.data()), out.size(), &qw, &qh, nullptr) &&
              qw == width && qh == height, "size reader disagrees with the encoder");
    return 0;
}
