// Shared pieces of tavik-bench: the subcommand and deflate-engine registries, argument helpers,
// file reading and timing. Each bench_*.cpp registers what it adds with a static Register* object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// A subcommand gets its arguments (without the subcommand's own name) and returns the exit code.
using Command = std::function<int(const std::vector<std::string>& args)>;
std::map<std::string, Command>& commands();
struct RegisterCommand {
    RegisterCommand(const std::string& name, Command fn) { commands()[name] = std::move(fn); }
};

// A deflate engine compresses `in` into `out` (raw DEFLATE unless the engine says otherwise).
// `params` is what follows the engine's prefix in "--engine PREFIX:PARAMS" and `threads` the
// value of --threads (0 when absent). Returns false on failure.
struct DeflateRequest {
    std::string params;
    std::string strategy;  // --strategy, "" when absent
    int threads = 0;
};
using DeflateEngine = std::function<bool(const DeflateRequest& req, const Bytes& in, Bytes& out)>;
std::map<std::string, DeflateEngine>& deflate_engines();
struct RegisterDeflateEngine {
    RegisterDeflateEngine(const std::string& prefix, DeflateEngine fn) {
        deflate_engines()[prefix] = std::move(fn);
    }
};

// An inflate engine decodes `in` (zlib container, or raw DEFLATE when `raw`) into `out`.
using InflateEngine = std::function<bool(const Bytes& in, bool raw, Bytes& out)>;
std::map<std::string, InflateEngine>& inflate_engines();
struct RegisterInflateEngine {
    RegisterInflateEngine(const std::string& name, InflateEngine fn) { inflate_engines()[name] = std::move(fn); }
};

// Command-line helpers: "--name value" options and the remaining positional arguments.
struct Args {
    std::map<std::string, std::string> options;  // "--write" -> "out.bin"; flags map to "1"
    std::vector<std::string> positional;
    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const;
};
// `flags` lists the options that take no value.
Args parse_args(const std::vector<std::string>& args, const std::vector<std::string>& flags);

bool read_file(const std::string& path, Bytes& out);
bool write_file(const std::string& path, const Bytes& bytes);
std::string base_name(const std::string& path);

// Runs `fn` enough times to take at least `min_seconds` (at least once) and returns the
// average seconds per run.
double time_repeated(const std::function<void()>& fn, double min_seconds = 0.2);

}  // namespace bench
