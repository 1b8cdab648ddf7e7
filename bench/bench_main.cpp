// Entry of tavik-bench: dispatches to the registered subcommands and holds the shared helpers.
#include "bench_common.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace bench {

// Function-local statics are constructed on first use, so the static Register* objects in every
// bench_*.cpp can fill these tables during static initialisation whatever the file order.
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> table;
    return table;
}

std::map<std::string, DeflateEngine>& deflate_engines() {
    static std::map<std::string, DeflateEngine> table;
    return table;
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
}

// An argument longer than two characters that starts with "--" is an option, and "--" alone or
// anything else is positional. A value-taking option takes the next argument even if it starts
// with "--", and a repeated option keeps its last value: ["--to", "64", "a.png"] gives options
// {--to: 64} and positional [a.png].
Args parse_args(const std::vector<std::string>& args, const std::vector<std::string>& flags) {
    Args out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            bool is_flag = false;
            for (auto& f : flags) is_flag |= (f == a);
            // A value-taking option in last place has nothing to consume, so it is stored the same
            // way as a flag.
            if (is_flag || i + 1 == args.size()) {
                out.options[a] = std::string(1, '1');  // not "1": g++ 12 warns falsely (-Wrestrict)
            } else {
                out.options[a] = args[++i];
            }
        } else {
            out.positional.push_back(a);
        }
    }
    return out;
}

bool read_file(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Reads the whole file as bytes; only a file that cannot be opened or a hard read error
    // returns false.
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

bool write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string base_name(const std::string& path) {
    // Only '/' is treated as a separator.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

double time_repeated(const std::function<void()>& fn, double min_seconds) {
    using clock = std::chrono::steady_clock;
    int runs = 0;
    auto start = clock::now();
    double elapsed = 0;
    // The do-while makes at least one run even when min_seconds is 0, and the average covers all
    // runs: at 0.05 s per run with the 0.2 s default this makes about 4 runs and returns about
    // 0.05.
    do {
        fn();
        ++runs;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < min_seconds);
    return elapsed / runs;
}

}  // namespace bench

int main(int argc, char** argv) {
    auto& table = bench::commands();
    // A missing or unknown command prints the registered names and exits with 2.
    if (argc < 2 || table.find(argv[1]) == table.end()) {
        std::fprintf(stderr, "usage: tavik-bench COMMAND [OPTIONS] FILE...\ncommands:");
        for (auto& [name, fn] : table) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    // Subcommands see only the arguments that follow their own name.
    std::vector<std::string> args(argv + 2, argv + argc);
    return table[argv[1]](args);
}
