// tavik-bench analyse, resize, posterize and quantize: the image analysis and pixel transforms
// on PNG files decoded to 8-bit RGBA with the project's codec. Each prints
// "name width height seconds" per file (the size is the input's) and a total line with the
// rate; with a single input, --write OUT.png writes the transformed image (not for analyse) as an
// 8-bit RGBA PNG (through libpng) so that any tool can compare it.
//   analyse FILE...                 the five statistics (alpha, grey, colours, neighbours, mode)
//   resize --to N FILE...           the "-resize=N" downscale (transparent pixels prepared)
//   posterize [--quality Q] FILE... posterisation (quality 80 when not given)
//   quantize --colors N FILE...     the palette quantiser to at most N colours
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_common.h"
#include "file_context.h"
#include "png/analysis/image_stats.h"
#include "png/analysis/palette_quantizer.h"
#include "png/analysis/posterize.h"
#include "resize_image.h"
#include "run_options.h"
#include "zelkpng.h"

namespace bench {
namespace {

struct rgba_image {
    uint32_t width = 0, height = 0;
    Bytes pixels;
};

bool decode_rgba(const std::string& path, rgba_image& img) {
    Bytes file;
    if (!read_file(path, file)) return false;
    zelkpng::State state;
    return zelkpng::decode_png_to_vector(img.pixels, img.width, img.height, state, file) == 0;
}

void silent_warning(png_structp, png_const_charp) {}

// Writes 8-bit RGBA rows with libpng; no C++ object lives across the jump.
bool write_rgba_png(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, silent_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<uint8_t*>(pixels) + size_t{4} * width * y);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

file_context context_for(const rgba_image& img) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 0);
    ctx.width = img.width;
    ctx.height = img.height;
    ctx.pixel_count = img.width * img.height;
    ctx.channels = 4;
    return ctx;
}

// The transform of one subcommand: runs on `work` (a fresh copy of the decoded pixels) and
// leaves the image to write in `out` with its size; false on failure.
using transform = std::function<bool(const rgba_image& in, Bytes& work, rgba_image& out)>;

// `in_place` transforms change the pixels, so each timed run starts from a fresh copy (the copy
// is timed too; it costs a fraction of a nanosecond per pixel); the analysis reads them as they are.
int run_transform(const Args& args, bool in_place, const transform& fn, const char* rate_unit) {
    uint64_t total_pixels = 0;
    double total_seconds = 0;
    for (const std::string& path : args.positional) {
        rgba_image img;
        if (!decode_rgba(path, img)) {
            std::fprintf(stderr, "cannot decode %s\n", path.c_str());
            return 1;
        }
        Bytes work;
        rgba_image out;
        bool ok = true;
        if (!in_place) work = img.pixels;
        auto once = [&] {
            if (in_place) work = img.pixels;
            ok = fn(img, work, out);
        };
        // Best of three timed series: the machine is shared.
        double seconds = time_repeated(once);
        for (int series = 1; series < 3; ++series) seconds = std::min(seconds, time_repeated(once));
        if (!ok) {
            std::printf("%s\tfailed\n", base_name(path).c_str());
            continue;
        }
        std::printf("%s\t%u\t%u\t%.6f\n", base_name(path).c_str(), img.width, img.height, seconds);
        total_pixels += uint64_t{img.width} * img.height;
        total_seconds += seconds;
        if (args.has("--write") && args.positional.size() == 1 && out.width != 0 &&
            !write_rgba_png(args.get("--write").c_str(), out.pixels.data(), out.width, out.height)) {
            std::fprintf(stderr, "cannot write %s\n", args.get("--write").c_str());
            return 1;
        }
    }
    if (std::string(rate_unit) == "ns/pixel") {
        std::printf("total\t%llu pixels\t%.6f s\t%.2f ns/pixel\n", (unsigned long long)total_pixels, total_seconds,
                    total_pixels ? total_seconds * 1e9 / total_pixels : 0.0);
    } else {
        std::printf("total\t%llu pixels\t%.6f s\t%.1f MP/s\n", (unsigned long long)total_pixels, total_seconds,
                    total_seconds > 0 ? total_pixels / total_seconds / 1e6 : 0.0);
    }
    return 0;
}

int usage(const char* text) {
    std::fprintf(stderr, "usage: tavik-bench %s\n", text);
    return 2;
}

int analyse_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {});
    if (args.positional.empty()) return usage("analyse FILE...");
    return run_transform(args, false, [](const rgba_image& in, Bytes& work, rgba_image& out) {
        file_context ctx = context_for(in);
        analyse_alpha(work.data(), ctx);
        test_greyscale(work.data(), ctx);
        if (count_colors(work.data(), ctx) != result_ok) return false;
        analyse_neighbours(work.data(), ctx);
        choose_reduction(work.data(), ctx);
        (void)out;
        return true;
    }, "ns/pixel");
}

int resize_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {});
    const int to = std::atoi(args.get("--to", "0").c_str());
    if (args.positional.empty() || to < 24 || to > 4096) return usage("resize --to 24..4096 [--write OUT.png] FILE...");
    return run_transform(args, true, [to](const rgba_image& in, Bytes& work, rgba_image& out) {
        file_context ctx = context_for(in);
        ctx.resize = static_cast<uint16_t>(to);
        if (resize_image(work.data(), ctx) != result_ok) return false;
        out.width = ctx.width;
        out.height = ctx.height;
        work.resize(size_t{4} * ctx.pixel_count);
        out.pixels.swap(work);
        return true;
    }, "MP/s");
}

int posterize_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {});
    const int quality = std::atoi(args.get("--quality", "0").c_str());
    if (args.positional.empty() || quality < 0 || quality > 100)
        return usage("posterize [--quality 1..100] [--write OUT.png] FILE...");
    return run_transform(args, true, [quality](const rgba_image& in, Bytes& work, rgba_image& out) {
        file_context ctx = context_for(in);
        analyse_alpha(work.data(), ctx);
        ctx.auto_quality = quality == 0 ? 1 : 0;
        ctx.quality = static_cast<uint8_t>(quality);
        if (posterize_dither(work.data(), ctx) != result_ok) return false;
        out.width = in.width;
        out.height = in.height;
        out.pixels.swap(work);
        return true;
    }, "MP/s");
}

int quantize_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {});
    const int colors = std::atoi(args.get("--colors", "256").c_str());
    if (args.positional.empty() || colors < 1 || colors > 256)
        return usage("quantize --colors 1..256 [--write OUT.png] FILE...");
    return run_transform(args, true, [colors](const rgba_image& in, Bytes& work, rgba_image& out) {
        Bytes indices, palette(4 * size_t(colors));
        if (quantize_to_palette(work.data(), indices, palette.data(), in.width, in.height,
                                static_cast<uint16_t>(colors)) == 0)
            return false;
        out.width = in.width;
        out.height = in.height;
        for (size_t i = 0; i < indices.size(); ++i) std::memcpy(work.data() + 4 * i, palette.data() + 4 * indices[i], 4);
        out.pixels.swap(work);
        return true;
    }, "MP/s");
}

RegisterCommand reg_analyse("analyse", analyse_command);
RegisterCommand reg_resize("resize", resize_command);
RegisterCommand reg_posterize("posterize", posterize_command);
RegisterCommand reg_quantize("quantize", quantize_command);

}  // namespace
}  // namespace bench
