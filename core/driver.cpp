// Job control: the input list, the worker threads over it, the per-file routine and the program
// flow that main runs.
#include "driver.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <unordered_set>

#include <boost/filesystem.hpp>

#include "jpg/jpeg_optimizer.h"
#include "option_rules.h"
#include "platform.h"
#include "png/still/png_optimizer.h"

std::atomic<bool> usage_error_flag{false};
std::atomic<bool> apng_preview_flag{false};
std::atomic<uint8_t> conflict_refusals{0};

namespace {

namespace fs = boost::filesystem;

const char* const accepted_extensions[] = {"PNG", "png", "jpg", "JPG", "JPEG", "jpeg", "webp", "WEBP"};

// The text after the last '.' of the whole path, or the whole path when it has no '.'; the
// comparison is exact, so "Png" or "jpe" do not pass.
bool has_accepted_extension(const char* path) {
    const char* dot = std::strrchr(path, '.');
    const char* ext = dot ? dot + 1 : path;
    for (const char* e : accepted_extensions)
        if (!std::strcmp(ext, e)) return true;
    return false;
}

// Reads up to `size` bytes from the start of a file; returns how many were read, or -1 when it
// cannot be opened.
long read_head(const char* path, uint8_t* head, std::size_t size) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    std::size_t n = std::fread(head, 1, size, f);
    std::fclose(f);
    return static_cast<long>(n);
}

// Appends every entry of a recursive walk of `dir` to `entries`. An entry whose directory
// cannot be read is listed but not entered; it marks the walk as failed, and the walk goes on.
bool walk_directory(const fs::path& dir, std::vector<std::string>& entries) {
    bool ok = true;
    boost::system::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    if (ec) return false;
    while (it != end) {
        const fs::path& p = it->path();
        entries.push_back(p.string());
        boost::system::error_code st_ec;
        fs::file_status st = it->symlink_status(st_ec);
        if (!st_ec && fs::is_directory(st)) {
            // Try the directory before the iterator descends into it, so that an unreadable one
            // is skipped rather than ending the walk.
            boost::system::error_code open_ec;
            fs::directory_iterator probe(p, open_ec);
            if (open_ec) {
                ok = false;
                it.disable_recursion_pending();
            }
        }
        it.increment(ec);
        if (ec) {
            // The walk cannot go on from here (the directory vanished or could not be read).
            ok = false;
            break;
        }
    }
    return ok;
}

struct identity_hash {
    std::size_t operator()(const file_identity& id) const {
        return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
    }
};

// Keeps only the first entry of a file that several entries name (a path given twice, a
// symbolic link beside its target, a hard link, a folder and a file in it), so that two workers
// never work on one file at once. An entry whose status cannot be taken stays; the per-file
// routine deals with it.
void drop_repeated_files(std::vector<std::string>& files) {
    std::unordered_set<file_identity, identity_hash> seen;
    seen.reserve(files.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        file_identity id;
        if (identify_file(files[i].c_str(), id) && !seen.insert(id).second) continue;
        if (kept != i) files[kept] = std::move(files[i]);
        ++kept;
    }
    files.resize(kept);
}

}  // namespace

const file_pipelines& default_pipelines() {
    static const file_pipelines roads{optimize_png_file, optimize_jpeg_file};
    return roads;
}

input_list build_input_list(const std::vector<std::string>& paths) {
    input_list list;
    for (const std::string& arg : paths) {
        fs::path p(arg);
        boost::system::error_code ec;
        fs::file_status st = fs::status(p, ec);
        if (!ec && fs::is_regular_file(st)) {
            list.files.push_back(arg);
        } else if (!ec && fs::is_directory(st)) {
            std::vector<std::string> entries;
            if (!walk_directory(p, entries)) list.result = 1;
            list.directory_entries += entries.size();
            for (std::string& e : entries) list.files.push_back(std::move(e));
        } else {
            list.result = 1;
        }
    }
    drop_repeated_files(list.files);
    return list;
}

uint8_t detect_image_type(const char* path) {
    uint8_t head[12];
    long n = read_head(path, head, sizeof head);
    if (n < 3) return kind_unknown;
    if (head[0] == 0x89 && head[1] == 0x50 && head[2] == 0x4E) return kind_png;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return kind_jpeg;
    if (head[0] == 0x52 && head[1] == 0x49 && head[2] == 0x46) return kind_webp;
    return kind_unknown;
}

uint8_t detect_webp_kind(const char* path) {
    uint8_t head[34];
    long n = read_head(path, head, sizeof head);
    if (n < 16 || std::memcmp(head + 8, "WEBPVP8", 7) != 0) return 0;
    if (head[15] == 'L') return 1;
    if (head[15] == 'X' || head[15] == ' ') return (n >= 34 && std::memcmp(head + 30, "ICCP", 4) == 0) ? 1 : 2;
    return 0;
}

uint8_t process_file(const char* path, const default_flags& flags) {
    return process_file_with(path, flags, default_pipelines());
}

namespace {

uint8_t examine_and_optimize(const char* path, const default_flags& flags, const file_pipelines& roads) {
    if (!has_accepted_extension(path)) return result_ok;

    // Sizes are 64-bit here: a file of 4 GiB or more must not pass as its low 32 bits.
    int64_t size = file_size(path);
    if (size <= min_input_size || size >= max_input_size) return result_failed;
    const uint32_t s = static_cast<uint32_t>(size);
    if (!file_writable(path)) return result_failed;

    const uint8_t kind = detect_image_type(path);
    if (kind == kind_unknown) return result_failed;

    file_context ctx;
    init_file_context(&ctx, flags, s);
    uint8_t r = result_ok;
    file_time saved_mtime;

    if (kind == kind_png && flags.process_png) {
        check_conflicts(ctx, kind_png);
        if (ctx.result == result_ok) {
            if (flags.keep_mtime) saved_mtime = file_mtime(path);
            roads.png(path, ctx);
            r = ctx.result;
        } else {
            conflict_refusals.fetch_or(option_conflicts(ctx, kind_png));
        }
    }
    if (kind == kind_jpeg && flags.process_jpeg) {
        check_conflicts(ctx, kind_jpeg);
        if (ctx.result != result_ok) {
            conflict_refusals.fetch_or(option_conflicts(ctx, kind_jpeg));
            if (ctx.preview_refused) apng_preview_flag = true;
            if (ctx.single_input) usage_error_flag = true;
            return r;
        }
        if (flags.keep_mtime) saved_mtime = file_mtime(path);
        roads.jpeg(path, ctx);
        r = ctx.result;
    }
    if (ctx.preview_refused) apng_preview_flag = true;
    if (ctx.result != result_ok) {
        if (ctx.single_input) usage_error_flag = true;
        return r;
    }
    const bool road_ran = (kind == kind_png && flags.process_png) || (kind == kind_jpeg && flags.process_jpeg);
    if (flags.keep_mtime && road_ran && file_exists(path)) {
        int64_t now = file_size(path);
        if (now >= 0 && now < size) set_file_times(path, saved_mtime);
    }
    return r;
}

// The one line that says which conflicting options left files unchanged.
std::string conflict_line(uint8_t conflicts, const command_line& cl) {
    const std::string lossless = "\"" + cl.last_lossless_arg + "\"", resize = "\"" + cl.last_resize_arg + "\"";
    std::string pairs;
    auto add = [&pairs](const std::string& pair) { pairs += (pairs.empty() ? "" : ", ") + pair; };
    if (conflicts & conflict_lossless_srgb) add(lossless + " and \"-srgb\"");
    if (conflicts & conflict_lossless_resize) add(lossless + " and " + resize);
    if (conflicts & conflict_noalpha_resize) add("\"-noalpha\" and " + resize + " (PNG files)");
    return "tavik: conflicting options " + pairs + ": the files they concern were left unchanged\n";
}

}  // namespace

uint8_t process_file_with(const char* path, const default_flags& flags, const file_pipelines& roads) {
    // Memory that runs out where a road does not check for it fails this file alone: every
    // write over the input is a rename, so the file is as it was or wholly replaced.
    try {
        return examine_and_optimize(path, flags, roads);
    } catch (const std::bad_alloc&) {
        if (flags.single_input) usage_error_flag = true;
        return result_failed;
    }
}

void worker_thread(const std::vector<std::string>& files, std::atomic<uint64_t>* next,
                   const default_flags& flags, std::atomic<uint32_t>* result) {
    set_default_float_mode();
    for (;;) {
        uint64_t i = next->fetch_add(1);
        if (i >= files.size()) return;
        result->fetch_or(process_file(files[i].c_str(), flags));
    }
}

uint32_t run_workers(const std::vector<std::string>& files, const default_flags& flags) {
    std::atomic<uint64_t> next{0};
    std::atomic<uint32_t> result{0};
    unsigned count = flags.worker_count ? flags.worker_count : 1;
    std::vector<std::thread> workers;
    workers.reserve(count);
    // The workers share the input list, which nobody changes while they run; each gets its own
    // copy of the options.
    for (unsigned w = 0; w < count; ++w)
        workers.emplace_back(worker_thread, std::cref(files), &next, flags, &result);
    for (std::thread& t : workers) t.join();
    return result.load();
}

int tavik_main(int argc, const char* const* argv) {
    if (argc <= 1) return 0;
    platform_startup();

    default_flags flags;
    command_line cl = parse_command_line(argc, argv, flags);
    if (cl.outcome == parse_outcome::help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (cl.outcome == parse_outcome::unrecognised) {
        std::fprintf(stderr, "tavik: unrecognised option \"%s\"\n", cl.bad_argument.c_str());
        return 2;
    }
    const bool conflict = finalize_flags(flags);
    if (number_option_out_of_range(flags)) {
        const std::string& bad = flags.quality == number_out_of_range16  ? cl.last_quality_arg
                                 : flags.resize == number_out_of_range16 ? cl.last_resize_arg
                                                                         : cl.last_process_arg;
        std::fprintf(stderr, "tavik: number out of range in \"%s\"\n", bad.c_str());
        return 2;
    }
    if (conflict) {
        std::fprintf(stderr, "tavik: conflicting options \"%s\" and \"%s\"\n", cl.last_lossless_arg.c_str(),
                     cl.last_quality_arg.c_str());
        return 2;
    }
    if (flags.process_level == 0) lower_process_priority();

    // Options alone: a verbose run ends with exit code 1 and says why.
    if (cl.paths.empty() && flags.verbose == 1) std::fputs("tavik: no file or folder given\n", stderr);

    input_list list = build_input_list(cl.paths);
    flags.single_input = (cl.paths.size() == 1 && list.directory_entries == 0) ? 1 : 0;
    flags.file_threads = threads_per_file(flags, list.files.size());
    std::atomic<uint32_t> run_result{list.result};
    if (flags.verbose == 1 && run_result.load() == 0) set_console_title("(0%) - tavik");

    run_result.fetch_or(run_workers(list.files, flags));
    // Printed here, after the join, so that a run says it once however many files and workers
    // met the conflict.
    if (const uint8_t conflicts = conflict_refusals.load()) std::fputs(conflict_line(conflicts, cl).c_str(), stderr);

    run_outcome outcome;
    outcome.verbose = flags.verbose == 1;
    outcome.path_argument_count = cl.paths.size();
    outcome.result_word = run_result.load();
    outcome.usage_error = usage_error_flag.load();
    outcome.apng_preview = apng_preview_flag.load();
    return exit_code(outcome);
}
