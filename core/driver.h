// Job control: the input list built from the path arguments, the worker threads with their
// shared file counter and result word, and the per-file routine that filters a file, recognises
// its kind and hands it to the PNG or JPEG road.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "file_context.h"
#include "run_options.h"

// Files at or below this size are refused; no PNG or JPEG worth optimising is that small.
constexpr int64_t min_input_size = 37;
// Files this large or larger are refused: sizes travel as 32-bit values through the roads.
constexpr int64_t max_input_size = int64_t(1) << 32;

// Run-wide flags, set (never cleared) by any worker and read by main after the join.
extern std::atomic<bool> usage_error_flag;   // the single input reached a road and failed
extern std::atomic<bool> apng_preview_flag;  // an animated PNG met a preview option
// The conflicting option pairs (option_conflicts) that refused at least one file of the run.
extern std::atomic<uint8_t> conflict_refusals;

// The per-type roads process_file dispatches to; each returns and leaves its result in ctx.
struct file_pipelines {
    uint8_t (*png)(const char* path, file_context& ctx);
    uint8_t (*jpeg)(const char* path, file_context& ctx);
};
// optimize_png_file and optimize_jpeg_file.
const file_pipelines& default_pipelines();

// The input list and what main needs from building it.
struct input_list {
    std::vector<std::string> files;
    uint64_t directory_entries = 0;  // entries found by all directory walks
    uint32_t result = 0;             // 1 when a path was neither file nor directory, or a walk hit an unreadable entry
};
// A regular file is listed as given; a directory contributes every entry of a recursive walk
// (subdirectories included, in the walk's order). A file that several entries name (the same
// device and inode, also through symbolic links) is listed once, at its first entry.
input_list build_input_list(const std::vector<std::string>& paths);

// 1 (PNG), 2 (JPEG), 3 (WebP) from the first bytes; 0 for anything else or an unreadable file.
uint8_t detect_image_type(const char* path);
// 1 lossless WebP, or extended/lossy with an ICCP chunk at byte 30; 2 other extended or lossy;
// 0 not a WebP. Offered; the optimiser does not use it.
uint8_t detect_webp_kind(const char* path);

// Examines and optimises one file; returns its result.
uint8_t process_file(const char* path, const default_flags& flags);
// The same with the roads given (tests use stand-ins).
uint8_t process_file_with(const char* path, const default_flags& flags, const file_pipelines& roads);

// Worker thread entry: takes list indices from `next` until the list is exhausted and ORs each
// file's result into `result`.
void worker_thread(const std::vector<std::string>& files, std::atomic<uint64_t>* next,
                   const default_flags& flags, std::atomic<uint32_t>* result);

// Runs flags.worker_count workers over `files`; returns the OR of all results.
uint32_t run_workers(const std::vector<std::string>& files, const default_flags& flags);

// The whole program: parse, finalise, build the list, run the workers, return the exit code.
int tavik_main(int argc, const char* const* argv);
