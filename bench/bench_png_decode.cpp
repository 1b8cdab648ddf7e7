// tavik-bench png-decode: decodes PNG files with the project's codec (8-bit RGBA, or the file's
// own colour mode with --own-mode) or, with --engine libpng, with libpng and system zlib under
// the same output, and prints "name width height seconds" per file ("name error N seconds" for a
// file the decoder refuses) and a total line with the output rate in MB/s.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_common.h"
#include "zelkpng.h"

namespace bench {
namespace {

struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void read_memory(png_structp png, png_bytep out, png_size_t n) {
    MemoryReader* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (n > r->size - r->at) png_error(png, "truncated");
    std::memcpy(out, r->data + r->at, n);
    r->at += n;
}

void libpng_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void libpng_warning(png_structp, png_const_charp) {}

// libpng with the transforms that give 8-bit RGBA (expand, tRNS to alpha, strip 16, grey to
// RGB, filler), or none. Output in a malloc'd buffer; no C++ object lives across the jump.
bool libpng_decode(const uint8_t* data, size_t size, bool own_mode, uint8_t** out, size_t* out_size,
                   uint32_t* width, uint32_t* height) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, libpng_error, libpng_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    MemoryReader reader = {data, size, 0};
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(rows);
        std::free(pixels);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    if (!own_mode) {
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    size_t row_bytes = png_get_rowbytes(png, info);
    pixels = static_cast<uint8_t*>(std::malloc(row_bytes * *height + 1));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * *height));
    if (!pixels || !rows) png_error(png, "out of memory");
    for (uint32_t y = 0; y < *height; ++y) rows[y] = pixels + y * row_bytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    std::free(rows);
    *out = pixels;
    *out_size = row_bytes * *height;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

int png_decode_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {"--own-mode"});
    const bool own_mode = args.has("--own-mode");
    const std::string engine = args.get("--engine", "zelkpng");
    if (args.positional.empty() || (engine != "zelkpng" && engine != "libpng")) {
        std::fprintf(stderr, "usage: tavik-bench png-decode [--engine zelkpng|libpng] [--own-mode] "
                             "[--write-raw OUT] FILE...\n");
        return 2;
    }
    uint64_t total_bytes = 0;
    double total_seconds = 0;
    for (const std::string& path : args.positional) {
        Bytes png;
        if (!read_file(path, png)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        Bytes raw;
        uint32_t width = 0, height = 0, code = 0;
        auto run = [&] {
            raw.clear();
            if (engine == "libpng") {
                uint8_t* out = nullptr;
                size_t size = 0;
                code = libpng_decode(png.data(), png.size(), own_mode, &out, &size, &width, &height) ? 0 : 1;
                if (code == 0) raw.assign(out, out + size);
                std::free(out);
            } else {
                zelkpng::State state;
                state.decoder_settings.convert_to_raw = own_mode ? 0 : 1;
                code = zelkpng::decode_png_to_vector(raw, width, height, state, png);
            }
        };
        // Best of three timed series: the machine is shared, and the best figure is the one
        // least disturbed by other work.
        double seconds = time_repeated(run);
        for (int series = 1; series < 3; ++series) seconds = std::min(seconds, time_repeated(run));
        if (code != 0) {
            std::printf("%s\terror %u\t%.6f\n", base_name(path).c_str(), code, seconds);
            continue;
        }
        std::printf("%s\t%u\t%u\t%.6f\n", base_name(path).c_str(), width, height, seconds);
        total_bytes += raw.size();
        total_seconds += seconds;
        if (args.has("--write-raw") && args.positional.size() == 1 && !write_file(args.get("--write-raw"), raw))
            return 1;
    }
    std::printf("total\t%llu bytes\t%.6f s\t%.1f MB/s\n", (unsigned long long)total_bytes, total_seconds,
                total_seconds > 0 ? total_bytes / total_seconds / 1e6 : 0.0);
    return 0;
}
RegisterCommand reg_png_decode("png-decode", png_decode_command);

}  // namespace
}  // namespace bench
