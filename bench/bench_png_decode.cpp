// tavik-bench png-decode: decodes PNG files with the project's codec (8-bit RGBA, or the file's
// own colour mode with --own-mode) or, with --engine libpng, with libpng and system zlib under
// the same output, and prints "name width height seconds" per file ("name error N seconds" for a
// file the decoder refuses) and a total line with the output rate in MB/s.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_common.h"
#include "reference_codecs.h"
#include "zelkpng.h"

namespace bench {
namespace {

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
                tavik_test::ReferenceImage image;
                code = tavik_test::libpng_decode(png, own_mode, image, 0) ? 0 : 1;
                width = image.width;
                height = image.height;
                raw = std::move(image.pixels);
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
