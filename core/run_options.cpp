// The command line: defaults, parsing in a fixed order of tests, finalising the thread counts,
// and the exit code derived from what the run left behind.
#include "run_options.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

namespace {

// The number after an option's prefix the way atoi reads it (leading white space, an optional
// sign, digits; no digits give 0), cut to its low 16 bits. A value beyond the range of int, for
// which atoi has no defined result, is taken as out of range.
uint16_t option_number(const char* text, bool& overflow) {
    // Reset on entry; only the two early returns below set it to true.
    overflow = false;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    // Skips the characters isspace accepts in the C locale: the space, and tab through carriage
    // return.
    bool negative = false;
    // Takes a single sign, so "--5" stops at the second '-' with no digits read and gives 0.
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    // Kept in 64 bits so the magnitude can reach INT_MAX + 1, which a negative INT_MIN needs,
    // without wrapping.
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Stops as soon as the magnitude passes INT_MAX + 1, so a long digit string cannot
        // overflow value; "99999999999" stops at its tenth digit.
        if (value > int64_t(INT_MAX) + 1) {
            overflow = true;
            return 0;
        }
    }
    if (negative) value = -value;
    // Catches +2147483648, which passed the loop's bound but is not an int, while -2147483648 is
    // kept.
    if (value > INT_MAX || value < INT_MIN) {
        overflow = true;
        return 0;
    }
    // Keeps the low 16 bits of the two's-complement value, so 70000 becomes 4464 and -1 becomes
    // 65535.
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xFFFF);
}

// Stores the number of a prefixed option in `field` when it is in lo..hi, else `out_of_range`.
template <typename Field>
void store_number(const char* text, unsigned lo, unsigned hi, Field out_of_range, Field& field) {
    bool overflow;
    uint16_t n = option_number(text, overflow);
    // Both bounds are inclusive, and the number reaches field only after the test; a uint8_t Field
    // is only used with hi at most 255, so the cast drops no bits.
    field = (!overflow && n >= lo && n <= hi) ? static_cast<Field>(n) : out_of_range;
}

// Also true when arg equals prefix, so a bare "-q=" reads its number from an empty string, gets 0
// and stores the out-of-range marker.
bool starts_with(const char* arg, const char* prefix) {
    return std::strncmp(arg, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

const char* const usage_text =
    "usage: tavik [OPTIONS] PATH...\n"
    "Optimises PNG (also animated) and JPEG files in place; a file is rewritten only when a\n"
    "smaller encoding is found. Directories are searched recursively.\n"
    "\n"
    "  -lossless, -l         keep every pixel exactly (no colour reduction, no JPEG re-encode)\n"
    "  -q=N                  target quality 1..100 (default: automatic, 90)\n"
    "  -png-s0 .. -png-s4    PNG effort level (default: highest lossless search; posterised\n"
    "                        and quantised output compressed as at -png-s3)\n"
    "  -jpg-s0 .. -jpg-s4    JPEG effort level\n"
    "  -resize=N             scale down so the longer side is N pixels (24..4096)\n"
    "  -srgb                 convert an embedded ICC profile to sRGB\n"
    "  -rotate               apply the Exif orientation to JPEG pixels\n"
    "  -noalpha              accepted; a PNG keeps its transparency\n"
    "  -strip, -nostrip      remove all metadata / keep all metadata\n"
    "  -notime               keep the modification time of rewritten files\n"
    "  -no-png, -no-jpeg     leave PNG / JPEG files alone\n"
    "  -no-apng, -no-webp    accepted, no effect\n"
    "  -process=N            0 background priority, one thread .. 4 all threads (default)\n"
    "  -preview              write results to the preview folder, leave inputs alone\n"
    "  -preview-original     write a display copy of the input to the preview folder\n"
    "  -preview-check        examine only, write nothing\n"
    "  -quiet, -q            no terminal title; the exit code is the raw OR of file results\n"
    "  -help, -h             this text\n";

// hardware_concurrency may report 0 when unknown; 0 or 1 still gives 2, 8 gives 8 and 64 is capped
// to 32.
uint8_t default_thread_budget(unsigned hardware_threads) {
    if (hardware_threads < 2) return 2;
    if (hardware_threads > max_threads) return max_threads;
    return static_cast<uint8_t>(hardware_threads);
}

// png_level and jpeg_level start at level_unset so the pipelines can tell a missing option, and
// quality 90 stands with auto_quality 1 until "-q=" is seen.
default_flags::default_flags()
    : process_png(1),
      process_jpeg(1),
      preview(0),
      preview_original(0),
      preview_check(0),
      verbose(1),
      thread_budget(default_thread_budget(std::thread::hardware_concurrency())),
      worker_count(0),
      process_level(4),
      single_input(0),
      file_threads(1),
      keep_mtime(0),
      png_level(level_unset),
      jpeg_level(level_unset),
      lossless(0),
      quality(90),
      auto_quality(1),
      no_alpha(0),
      to_srgb(0),
      resize(0),
      rotate(0),
      strip(strip_default) {}

// Options may repeat; each later one overwrites its field, and the last_*_arg strings keep the
// argument that set the final value.
command_line parse_command_line(int argc, const char* const* argv, default_flags& flags) {
    static const char* const png_levels[] = {"-png-s0", "-png-s1", "-png-s2", "-png-s3", "-png-s4"};
    static const char* const jpeg_levels[] = {"-jpg-s0", "-jpg-s1", "-jpg-s2", "-jpg-s3", "-jpg-s4"};
    command_line cl;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // An empty argument counts as a path, while a lone "-" matches nothing below and ends as
        // unrecognised.
        if (a[0] != '-') {
            cl.paths.emplace_back(a);
            continue;
        }
        bool matched = true;
        // Preview and effort-level options are tested first; matched tells whether the second
        // chain must run.
        if (!std::strcmp(a, "-preview")) {
            flags.preview = 1;
        } else if (!std::strcmp(a, "-preview-original")) {
            flags.preview_original = 1;
        } else if (!std::strcmp(a, "-preview-check")) {
            flags.preview_check = 1;
        } else {
            matched = false;
            // The !matched in both loop conditions ends the search at the first hit, so the JPEG
            // loop does nothing once a PNG level matched.
            for (uint8_t level = 0; level < 5 && !matched; ++level) {
                if (!std::strcmp(a, png_levels[level])) {
                    flags.png_level = level;
                    matched = true;
                }
            }
            for (uint8_t level = 0; level < 5 && !matched; ++level) {
                if (!std::strcmp(a, jpeg_levels[level])) {
                    flags.jpeg_level = level;
                    matched = true;
                }
            }
        }
        if (matched) continue;

        // Exact options use strcmp, so "-lossless2" is unrecognised, whereas prefix options accept
        // any tail after the digits: "-resize=100px" reads 100.
        if (!std::strcmp(a, "-lossless") || !std::strcmp(a, "-l")) {
            flags.lossless = 1;
            cl.last_lossless_arg = a;
        } else if (starts_with(a, "-q=")) {
            // Cleared even when the number is out of range, so finalize_flags still sees that
            // "-q=" was given.
            flags.auto_quality = 0;
            store_number<uint16_t>(a + 3, 1, 100, number_out_of_range16, flags.quality);
            cl.last_quality_arg = a;
        } else if (starts_with(a, "-resize=")) {
            store_number<uint16_t>(a + 8, 24, 4096, number_out_of_range16, flags.resize);
            cl.last_resize_arg = a;
        } else if (!std::strcmp(a, "-srgb")) {
            flags.to_srgb = 1;
        } else if (!std::strcmp(a, "-rotate")) {
            flags.rotate = 1;
        } else if (!std::strcmp(a, "-strip")) {
            flags.strip = strip_all;
        } else if (starts_with(a, "-process=")) {
            store_number<uint8_t>(a + 9, 0, 4, number_out_of_range8, flags.process_level);
            cl.last_process_arg = a;
        } else if (!std::strcmp(a, "-nostrip")) {
            flags.strip = strip_keep;
        } else if (!std::strcmp(a, "-noalpha")) {
            flags.no_alpha = 1;
        } else if (!std::strcmp(a, "-notime")) {
            flags.keep_mtime = 1;
        } else if (!std::strcmp(a, "-no-png")) {
            flags.process_png = 0;
        } else if (!std::strcmp(a, "-no-jpeg")) {
            flags.process_jpeg = 0;
        } else if (!std::strcmp(a, "-no-apng") || !std::strcmp(a, "-no-webp")) {
            // Accepted for compatibility; they change nothing.
        } else if (!std::strcmp(a, "-quiet") || !std::strcmp(a, "-q")) {
            flags.verbose = 0;
        } else if (!std::strcmp(a, "-help") || !std::strcmp(a, "-h")) {
            // Returns at once: arguments after "-help" are not examined, so a later bad option
            // does not change the outcome.
            cl.outcome = parse_outcome::help;
            return cl;
        } else {
            cl.outcome = parse_outcome::unrecognised;
            cl.bad_argument = a;
            return cl;
        }
    }
    return cl;
}

uint8_t threads_per_file(const default_flags& flags, size_t file_count) {
    // A zero budget counts as 1, so the single-input return also gives at least one thread.
    const size_t budget = flags.thread_budget < 1 ? 1 : flags.thread_budget;
    if (flags.single_input) return static_cast<uint8_t>(budget);
    // The files worked on at once share the budget.
    const size_t workers = flags.worker_count < 1 ? 1 : flags.worker_count;
    // For example, budget 16 with 8 workers: 3 files make busy 3 and 5 threads each, 20 files make
    // busy 8 and 2 threads each.
    const size_t busy = std::min(workers, std::max<size_t>(file_count, 1));
    // The floor of 1 covers a budget below busy: budget 2 with 8 busy files gives 1 rather than 0.
    return static_cast<uint8_t>(std::max<size_t>(budget / busy, 1));
}

bool finalize_flags(default_flags& flags) {
    // Level 4 and any unlisted value, including the out-of-range marker, keep this worker count of
    // the budget capped at max_threads.
    flags.worker_count = static_cast<uint8_t>(flags.thread_budget < max_threads ? flags.thread_budget : max_threads);
    switch (flags.process_level) {
    case 3:
        flags.worker_count = 2;
        break;
    case 2:
        flags.worker_count = 1;
        break;
    // Levels 1 and 0 also cut the budget to 1, so threads_per_file then gives every file one
    // thread.
    case 1:
    case 0:
        flags.worker_count = 1;
        flags.thread_budget = 1;
        break;
    default:
        break;
    }
    // Only reports the conflict; flags.lossless and flags.quality are left as they are.
    return flags.lossless == 1 && flags.auto_quality == 0;
}

bool number_option_out_of_range(const default_flags& flags) {
    // Relies on the markers lying outside every accepted range: 0xFFFF is above 100 and 4096, 0xFF
    // above 4.
    return flags.quality == number_out_of_range16 || flags.resize == number_out_of_range16 ||
           flags.process_level == number_out_of_range8;
}

int exit_code(const run_outcome& o) {
    // A quiet run skips every check below, so a missing path or a usage error changes nothing
    // here; an animated-PNG preview still gives 22.
    if (!o.verbose) return o.apng_preview ? 22 : static_cast<int>(o.result_word);
    // The order sets precedence: no path beats a usage error, and a nonzero result word gives 1
    // before the preview code 22 is looked at.
    if (o.path_argument_count == 0) return 1;
    if (o.usage_error) return 2;
    if (o.result_word != 0) return 1;
    if (o.apng_preview) return 22;
    return 0;
}
