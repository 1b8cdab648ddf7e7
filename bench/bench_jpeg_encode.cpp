// tavik-bench jpeg-encode: encodes pictures (PNG, PPM or JPEG input, decoded to RGB) with the
// project's JPEG encoder, or with libjpeg-turbo configured as cjpeg is (--peer libjpeg, or
// libjpeg-opt for cjpeg -optimize), and prints "name pixels out_bytes seconds" per file (plus
// the PSNR of the decoded result with --psnr) and a total line.
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "bench_common.h"
#include "jpgenc.h"

namespace bench {
namespace {

// Interleaved 8-bit RGB with three bytes per pixel and rows packed back to back; every loader
// fills it in this layout and both encoders read it.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// `pub` must stay the first member, because JpegErrorExit casts the jpeg_error_mgr pointer that
// libjpeg passes back into the whole JpegError to reach `jump`.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};
// Replaces libjpeg's default exit on fatal errors with a jump back to the caller's setjmp, which
// then destroys the codec and returns false.
void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
// Drops warnings and trace messages so that decoding prints nothing.
void JpegSilent(j_common_ptr, int) {}

bool DecodePng(const Bytes& in, Picture* p) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, in.data(), in.size())) return false;
    // Setting PNG_FORMAT_RGB after the header read makes libpng convert any PNG type to 3-byte
    // RGB, and PNG_IMAGE_SIZE uses that format: a 100×50 image gives 15000 bytes.
    image.format = PNG_FORMAT_RGB;
    p->width = static_cast<int>(image.width);
    p->height = static_cast<int>(image.height);
    p->rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for packed rows matching the buffer sized above.
    bool ok = png_image_finish_read(&image, nullptr, p->rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// Decodes with libjpeg into `out` (RGB, or grey when `grey`); no C++ objects live across setjmp.
bool DecodeJpegInto(const uint8_t* data, size_t size, bool want_grey, std::vector<uint8_t>* out, int* w, int* h) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegErrorExit;
    err.pub.emit_message = JpegSilent;
    // setjmp returns nonzero only when JpegErrorExit jumps back here, and then the partly set-up
    // decompressor is destroyed.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Set between the header read and the decompressor start so that libjpeg converts the colour
    // space on output: grey for the grey PSNR check and RGB otherwise.
    cinfo.out_color_space = want_grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    *w = static_cast<int>(cinfo.output_width);
    *h = static_cast<int>(cinfo.output_height);
    // Bytes per output row: output_components is 3 for RGB or 1 for grey, so a 640-wide image
    // gives 1920 or 640.
    size_t row = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    out->resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Each scanline is read straight into its place in `out`, at the row that libjpeg will
        // deliver next.
        JSAMPROW r = out->data() + row * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool DecodePpm(const Bytes& in, Picture* p) {
    // Only the first 64 bytes are parsed as text, so a longer header or one containing '#'
    // comments fails the sscanf below.
    std::string head(in.begin(), in.begin() + std::min<size_t>(in.size(), 64));
    int w = 0, h = 0, maxval = 0, consumed = 0;
    // %n stores how many characters the header used, and only a maxval of 255 (one byte per
    // sample) is accepted.
    if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &consumed) != 3 || maxval != 255) return false;
    // The +1 skips the single whitespace byte that ends a binary PPM header: "P6 2 2 255\n" uses
    // 10 characters, so the pixels start at byte 11 and need 2*2*3 = 12 bytes.
    size_t offset = static_cast<size_t>(consumed) + 1;
    size_t need = static_cast<size_t>(w) * h * 3;
    // Non-positive sizes and files shorter than the header plus the pixels are rejected before any
    // copying.
    if (w <= 0 || h <= 0 || in.size() < offset + need) return false;
    p->width = w;
    p->height = h;
    p->rgb.assign(in.begin() + offset, in.begin() + offset + need);
    return true;
}

bool LoadPicture(const std::string& path, Picture* p) {
    Bytes in;
    // Files under 8 bytes are rejected before the signature checks look at their first two bytes.
    if (!read_file(path, in) || in.size() < 8) return false;
    // PNG is recognised by its 0x89 'P' start and JPEG by the FF D8 start-of-image marker;
    // anything else is tried as PPM.
    if (in[0] == 0x89 && in[1] == 'P') return DecodePng(in, p);
    if (in[0] == 0xFF && in[1] == 0xD8) return DecodeJpegInto(in.data(), in.size(), false, &p->rgb, &p->width, &p->height);
    return DecodePpm(in, p);
}

// libjpeg-turbo as cjpeg configures it: JFIF, islow DCT, quality Q, the given sampling.
bool LibjpegEncode(const Picture& p, int quality, bool optimize, int sampling, unsigned char** buf,
                   unsigned long* size) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegErrorExit;
    // This setjmp is reached again only through JpegErrorExit, and the encoder is then destroyed
    // and the encode reported as failed.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // jpeg_mem_dest allocates the output buffer and reports it and its size through `buf` and
    // `size`; the caller releases it with std::free.
    jpeg_mem_dest(&cinfo, buf, size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // jpeg_set_defaults needs the input colour space set first and resets the parameters, so the
    // overrides below must follow it.
    jpeg_set_defaults(&cinfo);
    if (sampling == 400) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    // The defaults give luma 2×2 sampling (4:2:0), and setting luma to 1×1 makes all components
    // full size (4:4:4); 420 keeps the defaults.
    if (sampling == 444) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    // TRUE forces baseline quantisation tables with 8-bit entries.
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = optimize ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    const size_t row = static_cast<size_t>(p.width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row pointer type is non-const, so const is cast away here; the rows are only
        // read.
        JSAMPROW r = const_cast<JSAMPROW>(p.rgb.data() + row * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Decodes the encoded JPEG again and compares it with the source pixels. In grey mode each source
// pixel becomes a rounded weighted grey value (the weights sum to 65536, so white stays 255) and
// is compared with the single decoded channel. It returns 0 when decoding fails or the size
// differs, and 99 for an exact match.
double Psnr(const Picture& p, const std::string& jpeg, bool grey) {
    std::vector<uint8_t> decoded;
    int w = 0, h = 0;
    if (!DecodeJpegInto(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), grey, &decoded, &w, &h) ||
        w != p.width || h != p.height)
        return 0;
    double sse = 0;
    const size_t n = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < n; ++i) {
        if (grey) {
            const uint8_t* s = &p.rgb[3 * i];
            double y = (19595.0 * s[0] + 38470.0 * s[1] + 7471.0 * s[2]) / 65536.0;
            double d = std::floor(y + 0.5) - decoded[i];
            sse += d * d;
        } else {
            for (int c = 0; c < 3; ++c) {
                double d = static_cast<double>(p.rgb[3 * i + c]) - decoded[3 * i + c];
                sse += d * d;
            }
        }
    }
    if (sse == 0) return 99;
    // Peak 255 over the mean squared error across all compared samples: an error of 1 in every
    // sample gives 10*log10(65025) ≈ 48.13 dB.
    return 10 * std::log10(255.0 * 255.0 * n * (grey ? 1 : 3) / sse);
}

int JpegEncodeCommand(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {"--psnr"});
    const float quality = static_cast<float>(std::atof(args.get("--quality", "75").c_str()));
    const int method = std::atoi(args.get("--method", "4").c_str());
    const std::string sampling_name = args.get("--sampling", "420");
    const std::string peer = args.get("--peer");
    // yuv_mode goes to jpgenc, while sampling is used by the libjpeg peer and by the grey PSNR
    // path. "sharp" and "auto" leave sampling at 420, and an unknown name leaves yuv_mode at -1
    // for the usage check.
    int yuv_mode = -1, sampling = 420;
    if (sampling_name == "420") yuv_mode = 1;
    if (sampling_name == "sharp") yuv_mode = 2;
    if (sampling_name == "444") yuv_mode = 3, sampling = 444;
    if (sampling_name == "400") yuv_mode = 4, sampling = 400;
    if (sampling_name == "auto") yuv_mode = 0;
    if (args.positional.empty() || yuv_mode < 0 || (!peer.empty() && peer != "libjpeg" && peer != "libjpeg-opt")) {
        std::fprintf(stderr, "usage: tavik-bench jpeg-encode [--quality Q] [--method 0..8] "
                             "[--sampling 420|444|400|sharp|auto] [--peer libjpeg|libjpeg-opt] [--psnr] "
                             "[--write OUT] IMAGE...\n");
        return 2;
    }
    uint64_t total_pixels = 0, total_bytes = 0;
    double total_seconds = 0, psnr_sum = 0;
    for (const std::string& path : args.positional) {
        Picture p;
        if (!LoadPicture(path, &p)) {
            std::fprintf(stderr, "cannot decode %s\n", path.c_str());
            return 1;
        }
        std::string out;
        bool ok = true;
        // Each timed run replaces `out`, so after timing it holds the last run's JPEG, and `ok`
        // stays false once any run fails.
        double seconds = time_repeated([&] {
            if (peer.empty()) {
                uint8_t* buf = nullptr;
                size_t n = jpgenc::EncodeToBuffer(p.rgb.data(), p.width, p.height, 3 * p.width, &buf, quality,
                                                  method, yuv_mode);
                // A zero size from jpgenc is treated as failure.
                ok = ok && n != 0;
                out.assign(reinterpret_cast<char*>(buf), n);
                jpgenc::FreeBuffer(buf);
            } else {
                unsigned char* buf = nullptr;
                unsigned long n = 0;
                // The peer gets the quality truncated to an integer, while jpgenc gets the float
                // as given.
                ok = LibjpegEncode(p, static_cast<int>(quality), peer == "libjpeg-opt", sampling, &buf, &n) && ok;
                out.assign(reinterpret_cast<char*>(buf), n);
                std::free(buf);
            }
        });
        if (!ok) {
            std::fprintf(stderr, "%s: encode failed\n", path.c_str());
            return 1;
        }
        const uint64_t pixels = static_cast<uint64_t>(p.width) * p.height;
        std::printf("%s\t%llu\t%zu\t%.6f", base_name(path).c_str(), static_cast<unsigned long long>(pixels),
                    out.size(), seconds);
        if (args.has("--psnr")) {
            // Only sampling 400 selects the grey comparison.
            double psnr = Psnr(p, out, sampling == 400);
            psnr_sum += psnr;
            std::printf("\t%.3f", psnr);
        }
        std::printf("\n");
        total_pixels += pixels;
        total_bytes += out.size();
        total_seconds += seconds;
        if (args.has("--write") && args.positional.size() == 1)
            write_file(args.get("--write"), Bytes(out.begin(), out.end()));
    }
    std::printf("total\t%llu\t%llu\t%.6f", static_cast<unsigned long long>(total_pixels),
                static_cast<unsigned long long>(total_bytes), total_seconds);
    // The mean divides by the file count, which equals the number of PSNR values, because any
    // failing file has already returned.
    if (args.has("--psnr")) std::printf("\t%.3f", psnr_sum / args.positional.size());
    std::printf("\n");
    return 0;
}
RegisterCommand reg_jpeg_encode("jpeg-encode", JpegEncodeCommand);

}  // namespace
}  // namespace bench
