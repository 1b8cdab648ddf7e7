// tavik-bench for the level-based deflate library:
//   - the deflate engine "level:N" (raw DEFLATE at level N) for `tavik-bench deflate`;
//   - `tavik-bench level-table FILE.png...`: every level beside system zlib -1, -6 and -9 on the
//     raw pixels (decoded by libpng) and on the filtered rows (the inflated IDAT stream) of the
//     given PNG files; prints output sizes and MB/s (processor time of the fastest of several
//     runs per file) per engine as a tab-separated table.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench_common.h"
#include "level_deflate.h"

namespace bench {
namespace {

bool level_engine(const DeflateRequest& req, const Bytes& in, Bytes& out) {
    LevelCompressor* c = create_level_compressor(std::atoi(req.params.c_str()));
    if (c == nullptr) return false;
    out.resize(level_deflate_bound(c, in.size()));
    uint64_t n = level_deflate(c, in.data(), in.size(), out.data(), out.size());
    free_level_compressor(c);
    out.resize(n);
    return n != 0;
}
RegisterDeflateEngine reg_level("level", level_engine);

// ---- PNG inputs ----

struct MemoryReader {
    const Bytes* file;
    size_t position;
};

void read_from_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader->file->size() - reader->position) png_error(png, "truncated");
    std::memcpy(data, reader->file->data() + reader->position, length);
    reader->position += length;
}

void ignore_warning(png_structp, png_const_charp) {}

// The decoded rows at the image's own format (palette indices stay indices), or false.
bool decode_pixels(const Bytes& file, Bytes& pixels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{&file, 0};
    std::vector<png_bytep>* rows = new std::vector<png_bytep>;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        delete rows;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_from_memory);
    png_read_info(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    const size_t height = png_get_image_height(png, info);
    pixels.assign(row_bytes * height, 0);
    rows->resize(height);
    for (size_t y = 0; y < height; ++y) (*rows)[y] = pixels.data() + y * row_bytes;
    png_read_image(png, rows->data());
    delete rows;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The IDAT stream inflated: the rows as the file's encoder filtered them.
bool filtered_rows(const Bytes& file, Bytes& rows) {
    Bytes idat;
    for (size_t pos = 8; pos + 12 <= file.size();) {
        size_t length =
            (size_t(file[pos]) << 24) | (size_t(file[pos + 1]) << 16) | (size_t(file[pos + 2]) << 8) | file[pos + 3];
        if (length > file.size() - pos - 12) return false;
        if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), file.begin() + pos + 8, file.begin() + pos + 8 + length);
        pos += 12 + length;
    }
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = idat.data();
    zs.avail_in = static_cast<uInt>(idat.size());
    rows.clear();
    uint8_t chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        rows.insert(rows.end(), chunk, chunk + (sizeof(chunk) - zs.avail_out));
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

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
        Bytes file, pixels, filtered;
        if (!read_file(path, file) || !decode_pixels(file, pixels) || !filtered_rows(file, filtered)) {
            std::fprintf(stderr, "%s: not a readable PNG, skipped\n", path.c_str());
            continue;
        }
        raw.push_back(std::move(pixels));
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
