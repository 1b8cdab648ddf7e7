// The run options: one `default_flags` record filled from the command line by `main`, finalised
// once, then copied read-only into every worker. Also the command-line parser and the exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Unset value of `png_level` and `jpeg_level`; the pipelines test for it themselves.
constexpr uint8_t level_unset = 0xFF;
// Values of `strip`, the metadata a file keeps: all of it ("-nostrip"), what the road keeps by
// default, none ("-strip").
constexpr uint8_t strip_keep = 0;
constexpr uint8_t strip_default = 1;
constexpr uint8_t strip_all = 2;
// Stored by a number option whose value was out of range; ends the run with exit code 2.
constexpr uint16_t number_out_of_range16 = 0xFFFF;
constexpr uint8_t number_out_of_range8 = 0xFF;
// Highest number of worker threads and of threads one file may use.
constexpr unsigned max_threads = 32;

struct default_flags {
    uint8_t process_png;       // 0 after "-no-png": PNG files are skipped
    uint8_t process_jpeg;      // 0 after "-no-jpeg": JPEG files are skipped
    uint8_t preview;           // "-preview": results go to the preview folder, the input stays
    uint8_t preview_original;  // "-preview-original": a display copy of the input is written
    uint8_t preview_check;     // "-preview-check": the pipelines stop before writing anything
    uint8_t verbose;           // 0 after "-quiet"/"-q": no title, raw exit code
    uint8_t thread_budget;     // threads the work on one file may use
    uint8_t worker_count;      // worker threads; set by finalize_flags
    uint8_t process_level;     // "-process=" 0..4
    uint8_t single_input;      // set by main once the input list is built
    uint8_t file_threads;      // threads one file may use without taking them from other files
    uint8_t keep_mtime;        // "-notime": a rewritten file gets its old modification time back
    uint8_t png_level;         // "-png-s0".."-png-s4", level_unset when not given
    uint8_t jpeg_level;        // "-jpg-s0".."-jpg-s4", level_unset when not given
    uint8_t lossless;          // "-lossless"/"-l"
    uint16_t quality;          // "-q=" 1..100
    uint8_t auto_quality;      // 0 once "-q=" was given
    uint8_t no_alpha;          // "-noalpha"
    uint8_t to_srgb;           // "-srgb": convert an embedded ICC profile to sRGB
    uint16_t resize;           // "-resize=" 24..4096 (longer side), 0 none
    uint8_t rotate;            // "-rotate": apply the Exif orientation (JPEG)
    uint8_t strip;             // metadata: strip_keep, strip_default or strip_all

    // Fills the defaults; thread_budget comes from the hardware thread count.
    default_flags();
};

// The default thread budget for a machine reporting `hardware_threads`: clamped to 2..32.
uint8_t default_thread_budget(unsigned hardware_threads);

// Outcome of reading the command line.
enum class parse_outcome {
    run,           // go on: options are in the flags, paths in the list
    help,          // "-help"/"-h" met: exit code 0
    unrecognised,  // an argument starting with "-" that is no option: exit code 2
};

struct command_line {
    parse_outcome outcome = parse_outcome::run;
    std::vector<std::string> paths;  // every argument not starting with "-", in order
    std::string bad_argument;        // the unrecognised argument
    // The argument that gave each number option its last value, and the last "-lossless" or
    // "-l" (for the error lines).
    std::string last_quality_arg, last_resize_arg, last_process_arg, last_lossless_arg;
};

// Examines argv[1..argc-1] from left to right into `flags`; stops at "-help"/"-h" or at an
// unrecognised argument.
command_line parse_command_line(int argc, const char* const* argv, default_flags& flags);

// Threads the work on one file may use without taking them from the other files of the run:
// the thread budget when the run has a single input, else the budget shared by the files
// worked on at once (the workers, or fewer files than workers), at least 1. Needs worker_count
// and thread_budget (finalize_flags).
uint8_t threads_per_file(const default_flags& flags, size_t file_count);

// Sets worker_count and thread_budget from the process level; returns true when the options
// conflict ("-lossless"/"-l" together with "-q=").
bool finalize_flags(default_flags& flags);

// True when the last value given for "-q=", "-resize=" or "-process=" was out of range.
bool number_option_out_of_range(const default_flags& flags);

// What the run left behind, for the exit code.
struct run_outcome {
    bool verbose = true;
    std::size_t path_argument_count = 0;
    uint32_t result_word = 0;
    bool usage_error = false;
    bool apng_preview = false;
};

int exit_code(const run_outcome& outcome);

// Short usage text printed by "-help"/"-h".
extern const char* const usage_text;
