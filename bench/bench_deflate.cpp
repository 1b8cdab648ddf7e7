// tavik-bench deflate / inflate: compress or decompress files with one engine and print
// "name in_bytes out_bytes seconds" per file and a total line. Engines register by prefix
// ("system-zlib", and those of the project's own deflate libraries).
#include "bench_common.h"
#include "reference_codecs.h"

#include <cstdio>
#include <cstdlib>
#include <zlib.h>

namespace bench {
namespace {

// System zlib, raw DEFLATE at "system-zlib:LEVEL", with --strategy filtered|huffman|rle|fixed.
bool system_zlib_deflate(const DeflateRequest& req, const Bytes& in, Bytes& out) {
    // An empty PARAMS (engine given as plain "system-zlib") means level 6, and text that atoi
    // cannot read gives level 0.
    int level = req.params.empty() ? 6 : std::atoi(req.params.c_str());
    int strategy = Z_DEFAULT_STRATEGY;
    // Each known --strategy name overrides the default; an empty or unknown name leaves
    // Z_DEFAULT_STRATEGY in place.
    if (req.strategy == "filtered") strategy = Z_FILTERED;
    if (req.strategy == "huffman") strategy = Z_HUFFMAN_ONLY;
    if (req.strategy == "rle") strategy = Z_RLE;
    if (req.strategy == "fixed") strategy = Z_FIXED;
    z_stream zs{};
    // Window bits of -15 make zlib write raw DEFLATE with no header or checksum, and 9 is the
    // largest memory level.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) return false;
    // The buffer is sized from deflateBound for the whole input, plus slack, so that the single
    // Z_FINISH call below can finish the stream in one pass.
    out.resize(deflateBound(&zs, in.size()) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // One call gets all the input and all the output space, so any result other than Z_STREAM_END
    // counts as failure.
    int rc = deflate(&zs, Z_FINISH);
    // The output is trimmed to the bytes produced before deflateEnd frees the stream state.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}
RegisterDeflateEngine reg_system_zlib("system-zlib", system_zlib_deflate);

// Splits ENGINE:PARAMS at the first colon: "system-zlib:9" gives prefix "system-zlib" and params
// "9", and "level" alone gives prefix "level" with empty params. For an unknown prefix it prints
// the registered prefixes and fails without setting `engine`.
bool find_engine(const std::string& engine_arg, DeflateEngine& engine, DeflateRequest& req) {
    size_t colon = engine_arg.find(':');
    std::string prefix = engine_arg.substr(0, colon);
    req.params = colon == std::string::npos ? "" : engine_arg.substr(colon + 1);
    auto it = deflate_engines().find(prefix);
    if (it == deflate_engines().end()) {
        std::fprintf(stderr, "unknown engine %s; known:", prefix.c_str());
        for (auto& [name, fn] : deflate_engines()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return false;
    }
    engine = it->second;
    return true;
}

int deflate_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {});
    DeflateEngine engine;
    DeflateRequest req;
    req.strategy = args.get("--strategy");
    req.threads = std::atoi(args.get("--threads", "0").c_str());
    // The same usage text covers both a missing FILE and an unknown engine, and in the second case
    // it follows find_engine's list.
    if (args.positional.empty() || !find_engine(args.get("--engine", "system-zlib:6"), engine, req)) {
        std::fprintf(stderr, "usage: tavik-bench deflate --engine ENGINE:PARAMS [--strategy S] "
                             "[--threads N] [--write OUT] FILE...\n");
        return 2;
    }
    uint64_t total_in = 0, total_out = 0;
    double total_seconds = 0;
    for (auto& path : args.positional) {
        Bytes in, out;
        if (!read_file(path, in)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        bool ok = true;
        // Every repeated run overwrites `out`, and `ok` stays false once any run fails, so one
        // failure anywhere in the timing loop fails the whole command.
        double seconds = time_repeated([&] { ok = engine(req, in, out) && ok; });
        if (!ok) {
            std::fprintf(stderr, "%s: engine failed\n", path.c_str());
            return 1;
        }
        std::printf("%s\t%zu\t%zu\t%.6f\n", base_name(path).c_str(), in.size(), out.size(), seconds);
        total_in += in.size();
        total_out += out.size();
        total_seconds += seconds;
        // --write applies only when there is exactly one input, so OUT holds that file's
        // compressed output from the last timed run.
        if (args.has("--write") && args.positional.size() == 1) write_file(args.get("--write"), out);
    }
    std::printf("total\t%llu\t%llu\t%.6f\n", (unsigned long long)total_in, (unsigned long long)total_out,
                total_seconds);
    return 0;
}
RegisterCommand reg_deflate("deflate", deflate_command);

// Inflate engines: "system-zlib" here; the project's own inflate registers "zlib-interface".
bool system_zlib_inflate(const Bytes& in, bool raw, Bytes& out) {
    // Passes -15 for raw DEFLATE or 15 for a zlib container, following zlib's window-bits
    // convention where the sign selects the container.
    return tavik_test::zlib_inflate(in, raw ? -15 : 15, out);
}

}  // namespace

// A function-local static is built on its first call, so RegisterInflateEngine objects in other
// files can add to it during static initialisation in any order. "system-zlib" is present from the
// start, and a later registration under the same name replaces it.
std::map<std::string, InflateEngine>& inflate_engines() {
    static std::map<std::string, InflateEngine> table{{"system-zlib", system_zlib_inflate}};
    return table;
}

namespace {

int inflate_command(const std::vector<std::string>& argv) {
    // --raw is listed as a flag, so it never takes the next argument as its value.
    Args args = parse_args(argv, {"--raw"});
    // Without --engine this picks "zlib-interface", which is found only if another file registered
    // it; otherwise the usage text is printed.
    auto it = inflate_engines().find(args.get("--engine", "zlib-interface"));
    if (args.positional.empty() || it == inflate_engines().end()) {
        std::fprintf(stderr, "usage: tavik-bench inflate [--raw] [--engine system-zlib|zlib-interface] "
                             "[--write OUT] FILE...\n");
        return 2;
    }
    bool raw = args.has("--raw");
    uint64_t total_in = 0, total_out = 0;
    double total_seconds = 0;
    for (auto& path : args.positional) {
        Bytes in, out;
        if (!read_file(path, in)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        bool ok = true;
        // As with deflate, any failing run marks the file as failed, and `out` keeps the last
        // run's result.
        double seconds = time_repeated([&] { ok = it->second(in, raw, out) && ok; });
        if (!ok) {
            std::fprintf(stderr, "%s: inflate failed\n", path.c_str());
            return 1;
        }
        std::printf("%s\t%zu\t%zu\t%.6f\n", base_name(path).c_str(), in.size(), out.size(), seconds);
        total_in += in.size();
        total_out += out.size();
        total_seconds += seconds;
        if (args.has("--write") && args.positional.size() == 1) write_file(args.get("--write"), out);
    }
    std::printf("total\t%llu\t%llu\t%.6f\n", (unsigned long long)total_in, (unsigned long long)total_out,
                total_seconds);
    return 0;
}
RegisterCommand reg_inflate("inflate", inflate_command);

}  // namespace
}  // namespace bench
