// tavik-bench for the level-based deflate library:
//   - the deflate engine "level:N" (raw DEFLATE at level N) for `tavik-bench deflate`;
//   - `tavik-bench level-table FILE.png...`: every level beside system zlib -1, -6 and -9 on the
//     raw pixels (decoded by libpng, rows without padding) and on the filtered rows (the inflated IDAT stream) of the
//     given PNG files; prints output sizes and MB/s (processor time of the fastest of several
//     runs per file) per engine as a tab-separated table.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench_common.h"
#include "level_deflate.h"
#include "reference_codecs.h"

namespace bench {
namespace {

bool level_engine(const DeflateRequest& req, const Bytes& in, Bytes& out) {
    level_lib::LevelCompressor* c = level_lib::create_level_compressor(std::atoi(req.params.c_str()));
    if (c == nullptr) return false;
    out.resize(level_lib::level_deflate_bound(c, in.size()));
    uint64_t n = level_lib::level_deflate(c, in.data(), in.size(), out.data(), out.size());
    level_lib::free_level_compressor(c);
    out.resize(n);
    return n != 0;
}
RegisterDeflateEngine reg_level("level", level_engine);

struct Totals {
    uint64_t in = 0;
    uint64_t out = 0;
    double seconds = 0;
};

// Processor seconds of the fastest of at least three runs (and of as many as fit in
// min_seconds): on a shared, busy machine this is far steadier than the mean wall time.
double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double fastest_run(const std::function<void()>& fn, double min_seconds) {
    double best = 1e30, total = 0;
    for (int runs = 0; runs < 3 || total < min_seconds; ++runs) {
        double start = cpu_seconds();
        fn();
        double seconds = cpu_seconds() - start;
        best = std::min(best, seconds);
        total += seconds;
    }
    return best;
}

bool measure(const DeflateEngine& engine, const DeflateRequest& req, const std::vector<Bytes>& inputs,
             double min_seconds, Totals& totals) {
    for (const Bytes& in : inputs) {
        Bytes out;
        bool ok = true;
        totals.seconds += fastest_run([&] { ok = engine(req, in, out) && ok; }, min_seconds);
        if (!ok) return false;
        totals.in += in.size();
        totals.out += out.size();
    }
    return true;
}

int level_table_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {});
    if (args.positional.empty()) {
        std::fprintf(stderr, "usage: tavik-bench level-table [--min-seconds S] FILE.png...\n");
        return 2;
    }
    const double min_seconds = std::atof(args.get("--min-seconds", "0.1").c_str());
    std::vector<Bytes> raw, rows;
    for (const std::string& path : args.positional) {
        Bytes file;
        tavik_test::ReferenceImage pixels;
        if (!read_file(path, file) || !tavik_test::libpng_decode(file, true, pixels, 0)) {
            std::fprintf(stderr, "%s: not a readable PNG, skipped\n", path.c_str());
            continue;
        }
        Bytes filtered = tavik_test::png_filtered_rows(file);
        if (filtered.empty()) {
            std::fprintf(stderr, "%s: not a readable PNG, skipped\n", path.c_str());
            continue;
        }
        raw.push_back(std::move(pixels.pixels));
        rows.push_back(std::move(filtered));
    }
    struct Row {
        std::string label, prefix, params;
    };
    std::vector<Row> engines;
    for (const char* z : {"1", "6", "9"}) engines.push_back({std::string("zlib -") + z, "system-zlib", z});
    for (int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89})
        engines.push_back({"level " + std::to_string(level), "level", std::to_string(level)});

    std::printf("files\t%zu\nengine\traw_in\traw_out\traw_%%\traw_MB/s\trows_in\trows_out\trows_%%\trows_MB/s\n",
                raw.size());
    for (const Row& row : engines) {
        auto it = deflate_engines().find(row.prefix);
        if (it == deflate_engines().end()) return 1;
        DeflateRequest req;
        req.params = row.params;
        Totals a, b;
        if (!measure(it->second, req, raw, min_seconds, a) || !measure(it->second, req, rows, min_seconds, b)) {
            std::fprintf(stderr, "%s failed\n", row.label.c_str());
            return 1;
        }
        std::printf("%s\t%llu\t%llu\t%.2f\t%.1f\t%llu\t%llu\t%.2f\t%.1f\n", row.label.c_str(), (unsigned long long)a.in,
                    (unsigned long long)a.out, 100.0 * a.out / a.in, a.in / a.seconds / 1e6, (unsigned long long)b.in,
                    (unsigned long long)b.out, 100.0 * b.out / b.in, b.in / b.seconds / 1e6);
        std::fflush(stdout);
    }
    return 0;
}
RegisterCommand reg_level_table("level-table", level_table_command);

}  // namespace
}  // namespace bench
