// Command-line parsing, finalising, the exit-code rule, the per-file record's initial values and
// the option rules, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_context.h"
#include "option_rules.h"
#include "run_options.h"

namespace {

// Builds an argv whose first entry is a program name, as in a real invocation, followed by the
// given arguments. The pointers come from c_str() of the by-value copy, which lives until
// parse_command_line returns, so they stay valid for the whole call.
command_line parse(std::vector<std::string> args, default_flags& flags) {
    std::vector<const char*> argv{"tavik"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), flags);
}

// Holds one row of arguments and the default_flags values expected after parsing them, in the
// order the table lists them.
struct ParseCase {
    std::vector<std::string> args;
    uint16_t quality, resize;
    uint8_t process_level, auto_quality, verbose, strip;
};

TEST(ParseCommandLine, NumbersTakeLow16BitsAndTheLastValueWins) {
    const uint16_t bad = number_out_of_range16;
    // Columns are quality, resize, process_level, auto_quality, verbose, strip. Defaults are
    // quality 90 with auto_quality 1, resize 0, process_level 4, verbose 1 and strip 1. Any -q=
    // clears auto_quality, even one whose value ends up as `bad`. Quality keeps 1..100 and resize
    // keeps 24..4096, both after taking the low 16 bits. A process level the parser rejects, such
    // as 5 or -1, is stored as 0xFF, while 65536 wraps to 0. For strip, -nostrip gives 0 and
    // -strip gives 2.
    const ParseCase cases[] = {
        {{}, 90, 0, 4, 1, 1, 1},
        {{"-q=100"}, 100, 0, 4, 0, 1, 1},
        {{"-q=0"}, bad, 0, 4, 0, 1, 1},
        {{"-q=101"}, bad, 0, 4, 0, 1, 1},
        {{"-q=abc"}, bad, 0, 4, 0, 1, 1},       // no digits read as 0
        {{"-q="}, bad, 0, 4, 0, 1, 1},
        {{"-q=+50"}, 50, 0, 4, 0, 1, 1},        // a sign is allowed
        {{"-q= 7x"}, 7, 0, 4, 0, 1, 1},         // leading space and trailing text as atoi reads them
        {{"-q=65636"}, 100, 0, 4, 0, 1, 1},     // 65636 & 0xFFFF = 100
        {{"-q=99999999999"}, bad, 0, 4, 0, 1, 1},  // beyond int: out of range
        {{"-q=500", "-q=80"}, 80, 0, 4, 0, 1, 1},
        {{"-q=80", "-q=500"}, bad, 0, 4, 0, 1, 1},
        {{"-resize=23"}, 90, bad, 4, 1, 1, 1},
        {{"-resize=24"}, 90, 24, 4, 1, 1, 1},
        {{"-resize=4096"}, 90, 4096, 4, 1, 1, 1},
        {{"-resize=4097"}, 90, bad, 4, 1, 1, 1},
        {{"-process=5"}, 90, 0, 0xFF, 1, 1, 1},
        {{"-process=-1"}, 90, 0, 0xFF, 1, 1, 1},
        {{"-process=65536"}, 90, 0, 0, 1, 1, 1},
        {{"-process=9", "-process=2"}, 90, 0, 2, 1, 1, 1},
        {{"-q"}, 90, 0, 4, 1, 0, 1},            // "-q" alone is the quiet switch
        {{"-quiet"}, 90, 0, 4, 1, 0, 1},
        {{"-strip", "-nostrip"}, 90, 0, 4, 1, 1, 0},
        {{"-nostrip", "-strip"}, 90, 0, 4, 1, 1, 2},
    };
    // Each row starts from fresh defaults, so no value carries over from the row before.
    for (const ParseCase& c : cases) {
        default_flags f;
        command_line cl = parse(c.args, f);
        // Builds a label for failure messages from the first one or two arguments.
        std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        // Every row still parses to run: an out-of-range number is stored as a marker, not turned
        // into a parse error.
        EXPECT_EQ(cl.outcome, parse_outcome::run) << name;
        EXPECT_EQ(f.quality, c.quality) << name;
        EXPECT_EQ(f.resize, c.resize) << name;
        EXPECT_EQ(f.process_level, c.process_level) << name;
        EXPECT_EQ(f.auto_quality, c.auto_quality) << name;
        EXPECT_EQ(f.verbose, c.verbose) << name;
        EXPECT_EQ(f.strip, c.strip) << name;
    }
}

TEST(ParseCommandLine, SwitchesAndPaths) {
    default_flags f;
    // Any argument that does not start with a dash becomes a path, and paths keep their order.
    // "-l" sets lossless. "-notime" sets keep_mtime to 1. "-jpg-s0" stores an explicit level of 0.
    command_line cl = parse({"a.png", "-preview", "-preview-original", "-preview-check", "-png-s3", "-jpg-s0",
                             "-l", "", "-srgb", "-rotate", "-noalpha", "-notime", "-no-png", "-no-jpeg",
                             "-no-apng", "-no-webp", "dir"},
                            f);
    EXPECT_EQ(cl.outcome, parse_outcome::run);
    EXPECT_EQ(cl.paths, (std::vector<std::string>{"a.png", "", "dir"}));  // an empty argument is a path
    EXPECT_EQ(f.preview, 1);
    EXPECT_EQ(f.preview_original, 1);
    EXPECT_EQ(f.preview_check, 1);
    EXPECT_EQ(f.png_level, 3);
    EXPECT_EQ(f.jpeg_level, 0);
    EXPECT_EQ(f.lossless, 1);
    EXPECT_EQ(f.to_srgb, 1);
    EXPECT_EQ(f.rotate, 1);
    EXPECT_EQ(f.no_alpha, 1);
    EXPECT_EQ(f.keep_mtime, 1);
    EXPECT_EQ(f.process_png, 0);
    EXPECT_EQ(f.process_jpeg, 0);

    // Both levels default to level_unset, so an explicit "-jpg-s0" above stays distinct from no
    // option at all.
    default_flags d;
    EXPECT_EQ(d.png_level, level_unset);
    EXPECT_EQ(d.jpeg_level, level_unset);
}

TEST(ParseCommandLine, StopsAtHelpOrAtAnUnknownArgument) {
    default_flags f;
    // "-h" wins here although "-x" follows it, so parsing stops at the help switch.
    EXPECT_EQ(parse({"a.png", "-h", "-x"}, f).outcome, parse_outcome::help);
    EXPECT_EQ(parse({"-help"}, f).outcome, parse_outcome::help);
    // Each bad token comes before "-h", so the first decisive argument decides the outcome. The
    // checks show that matching is exact and case-sensitive, that a lone dash is not a path, and
    // that a level beyond the accepted set is rejected.
    for (const char* bad : {"-", "-x", "-png-s5", "-Q=5", "-lossless2", "--help"}) {
        default_flags g;
        command_line cl = parse({"a.png", bad, "-h"}, g);
        EXPECT_EQ(cl.outcome, parse_outcome::unrecognised) << bad;
        // bad_argument echoes the offending argument exactly as it was given.
        EXPECT_EQ(cl.bad_argument, bad);
    }
}

TEST(FinalizeFlags, WorkersAndThreadBudgetByProcessLevel) {
    struct Case {
        uint8_t level, budget_in, workers, budget;
    };
    // Columns are process level, budget in, workers expected and budget expected. Level 4 gives
    // one worker per budget thread and level 3 gives two workers. Level 2 gives one worker with
    // the whole budget. Levels 1 and 0 give one worker and one thread. The 0xFF marker behaves
    // like level 4.
    const Case cases[] = {
        {4, 8, 8, 8}, {3, 8, 2, 8}, {2, 8, 1, 8}, {1, 8, 1, 1}, {0, 8, 1, 1}, {0xFF, 8, 8, 8}, {4, 32, 32, 32},
    };
    for (const Case& c : cases) {
        default_flags f;
        f.process_level = c.level;
        f.thread_budget = c.budget_in;
        // A false return means no conflict was found.
        EXPECT_FALSE(finalize_flags(f));
        EXPECT_EQ(f.worker_count, c.workers) << int(c.level);
        EXPECT_EQ(f.thread_budget, c.budget) << int(c.level);
    }
    // The default budget is its argument held between 2 and 32: 0 and 1 become 2, 5 stays 5, and
    // 64 becomes 32.
    EXPECT_EQ(default_thread_budget(0), 2);
    EXPECT_EQ(default_thread_budget(1), 2);
    EXPECT_EQ(default_thread_budget(5), 5);
    EXPECT_EQ(default_thread_budget(64), 32);
}

TEST(FinalizeFlags, LosslessWithExplicitQualityConflicts) {
    // Lossless together with an explicit -q conflicts whichever comes first.
    for (auto args : std::vector<std::vector<std::string>>{{"-l", "-q=80"}, {"-q=80", "-lossless"}}) {
        default_flags f;
        parse(args, f);
        EXPECT_TRUE(finalize_flags(f));
    }
    // Lossless alone leaves the default quality and automatic quality untouched and reports no
    // conflict.
    default_flags f;
    parse({"-l"}, f);
    EXPECT_FALSE(finalize_flags(f));
    EXPECT_EQ(f.quality, 90);
    EXPECT_EQ(f.auto_quality, 1);
}

TEST(ExitCode, TableOfRunOutcomes) {
    struct Case {
        bool verbose;
        std::size_t paths;
        uint32_t word;
        bool usage, apng;
        int expected;
    };
    // Fields are verbose, path count, result word, usage error, APNG preview and expected code. In
    // verbose runs, no paths exits 1, and a usage error with an APNG preview exits 2. An APNG
    // preview without a usage error gives 22 for two paths, and a quiet usage error with an APNG
    // preview also gives 22. A quiet usage error without it returns the result word, here 5.
    const Case cases[] = {
        {true, 0, 0, false, false, 1},  {true, 1, 1, true, true, 2},   {true, 1, 1, false, true, 1},
        {true, 2, 0, false, true, 22},  {true, 2, 0, false, false, 0}, {false, 0, 0, false, false, 0},
        {false, 1, 5, true, false, 5},  {false, 1, 1, true, true, 22}, {false, 3, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        run_outcome o;
        o.verbose = c.verbose;
        o.path_argument_count = c.paths;
        o.result_word = c.word;
        o.usage_error = c.usage;
        o.apng_preview = c.apng;
        EXPECT_EQ(exit_code(o), c.expected) << c.verbose << c.paths << c.word << c.usage << c.apng;
    }
}

TEST(InitFileContext, StoresEveryFieldFromOptionsAndConstants) {
    default_flags f;
    // argc is 8, which matches the array, including the program name.
    const char* argv[] = {"tavik", "-q=100", "-srgb", "-resize=300", "-rotate", "-strip", "-png-s2", "-noalpha"};
    parse_command_line(8, argv, f);
    // Thread budget and single input are set directly rather than through switches.
    f.thread_budget = 6;
    f.single_input = 1;
    file_context ctx;
    std::memset(&ctx, 0xAB, sizeof ctx);  // nothing may be left from what was there before
    // The call returns the same pointer it was handed.
    EXPECT_EQ(init_file_context(&ctx, f, 12345), &ctx);
    EXPECT_EQ(ctx.quality, 100);
    EXPECT_EQ(ctx.auto_quality, 0);
    EXPECT_EQ(ctx.mode, mode_undecided);
    EXPECT_EQ(ctx.to_srgb, 1);
    EXPECT_EQ(ctx.resize, 300);
    EXPECT_EQ(ctx.rotate, 1);
    // 2 comes from "-strip".
    EXPECT_EQ(ctx.strip, 2);
    EXPECT_EQ(ctx.png_level, 2);
    EXPECT_EQ(ctx.jpeg_level, level_unset);
    EXPECT_EQ(ctx.no_alpha, 1);
    EXPECT_EQ(ctx.thread_budget, 6);
    // optimal_threads starts equal to the thread budget.
    EXPECT_EQ(ctx.optimal_threads, 6);
    EXPECT_EQ(ctx.single_input, 1);
    // Output size starts equal to the original size, so a file that is never rewritten shows no
    // change.
    EXPECT_EQ(ctx.original_size, 12345u);
    EXPECT_EQ(ctx.output_size, 12345u);
    EXPECT_EQ(ctx.result, result_ok);
    // From here on the values do not come from the options: they are fixed starting values every
    // file begins with.
    EXPECT_EQ(ctx.color_type, 6);
    EXPECT_EQ(ctx.palette_size, 256);
    EXPECT_EQ(ctx.table_preset, table_preset_none);
    EXPECT_EQ(ctx.optimal_level, 5);
    EXPECT_EQ(ctx.pixel_threshold, 409600u);
    EXPECT_EQ(ctx.color_limit, 8192u);
    EXPECT_EQ(ctx.jpeg_scale, 1);
    EXPECT_EQ(ctx.orientation, 1);
    EXPECT_EQ(ctx.all_grey, 1);
    EXPECT_EQ(ctx.keep_alpha, 1);
    EXPECT_EQ(ctx.single_alpha, 1);
    EXPECT_EQ(ctx.small_opaque, 1);
    EXPECT_EQ(ctx.keep_icc, 1);
    EXPECT_EQ(ctx.keep_exif, 1);
    EXPECT_EQ(ctx.translucent_count, 0u);
    EXPECT_EQ(ctx.palette_tuning_floats[3], 0.0f);
    EXPECT_EQ(ctx.jpeg_prepass, 0);
    EXPECT_EQ(ctx.background[0], 255);
    EXPECT_EQ(ctx.background[1], 255);
    EXPECT_EQ(ctx.background[2], 255);

    // The same record is reused without clearing, so these checks also show that initialising
    // overwrites quality and auto_quality.
    default_flags plain;
    init_file_context(&ctx, plain, 100);
    EXPECT_EQ(ctx.quality, 90);
    EXPECT_EQ(ctx.auto_quality, 1);
    // Only lossless moves mode away from mode_undecided at initialisation.
    const char* lossless[] = {"tavik", "-l"};
    default_flags l;
    parse_command_line(2, lossless, l);
    init_file_context(&ctx, l, 100);
    EXPECT_EQ(ctx.mode, mode_lossless);
}

TEST(OptionRules, CheckConflicts) {
    struct Case {
        uint8_t kind, lossless, srgb, no_alpha;
        uint16_t resize;
        uint8_t expected;
    };
    // Columns are kind, lossless, srgb, no_alpha, resize and the expected result, where 1 is a
    // conflict. Lossless conflicts with -srgb or with a resize for either kind. For PNG alone,
    // -noalpha with a resize also conflicts. The other combinations pass.
    const Case cases[] = {
        {kind_png, 0, 0, 1, 100, 1}, {kind_jpeg, 0, 0, 1, 100, 0}, {kind_png, 1, 1, 0, 0, 1},
        {kind_jpeg, 1, 1, 0, 0, 1},  {kind_png, 1, 0, 0, 100, 1},  {kind_jpeg, 1, 0, 0, 100, 1},
        {kind_png, 0, 1, 1, 0, 0},   {kind_jpeg, 0, 1, 0, 100, 0}, {kind_png, 1, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        default_flags f;
        f.lossless = c.lossless;
        f.to_srgb = c.srgb;
        f.no_alpha = c.no_alpha;
        f.resize = c.resize;
        file_context ctx;
        // Re-initialising for each row gives the result a clean start before check_conflicts sets
        // it.
        init_file_context(&ctx, f, 1000);
        check_conflicts(ctx, c.kind);
        EXPECT_EQ(ctx.result, c.expected) << int(c.kind) << int(c.lossless) << int(c.srgb) << int(c.no_alpha) << c.resize;
    }
}

TEST(OptionRules, DecideKeepAlpha) {
    struct Case {
        uint64_t translucent;
        uint16_t trns;
        uint8_t no_alpha, keep_before, expected;
    };
    // Columns are translucent count, tRNS length, no_alpha, keep_alpha before and expected.
    // no_alpha always clears keep_alpha. A non-empty tRNS sets it even from 0. Translucent pixels
    // alone keep whatever value it already had. With neither, it is cleared.
    const Case cases[] = {
        {0, 0, 0, 1, 0}, {0, 3, 0, 1, 1}, {0, 3, 1, 1, 0}, {0, 3, 0, 0, 1},
        {5, 0, 1, 1, 0}, {5, 2, 0, 0, 1}, {5, 0, 0, 1, 1}, {5, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        file_context ctx;
        init_file_context(&ctx, default_flags(), 1000);
        ctx.translucent_count = c.translucent;
        ctx.trns_length = c.trns;
        ctx.no_alpha = c.no_alpha;
        ctx.keep_alpha = c.keep_before;
        decide_keep_alpha(ctx);
        EXPECT_EQ(ctx.keep_alpha, c.expected) << c.translucent << " " << c.trns << int(c.no_alpha) << int(c.keep_before);
    }
}

TEST(OptionRules, ReconcileFlags) {
    struct Case {
        uint8_t has_icc, to_srgb, strip, grey;
        uint64_t translucent;
        uint8_t want_srgb, want_keep_icc, want_has_icc, want_single_alpha;
    };
    const Case cases[] = {
        {0, 1, 1, 0, 0, 0, 0, 0, 0},  // no profile: nothing to convert or carry
        {1, 1, 1, 0, 3, 1, 0, 1, 1},  // converted, so not carried
        {1, 0, 1, 0, 3, 0, 1, 1, 1},  // carried
        {1, 0, 2, 0, 3, 0, 0, 1, 1},  // "-strip"
        {1, 0, 1, 1, 0, 0, 1, 0, 0},  // grey: no conversion, the profile is still carried
        {1, 1, 1, 1, 0, 0, 1, 0, 0},  // grey with "-srgb": not converted, so the profile is carried
        {1, 1, 2, 1, 0, 0, 0, 0, 0},  // grey with "-srgb" and "-strip": neither
    };
    for (const Case& c : cases) {
        file_context ctx;
        // Starting each row from an initialised record means keep_icc and single_alpha begin at 1
        // and their cleared values come from reconcile_flags.
        init_file_context(&ctx, default_flags(), 1000);
        ctx.has_icc = c.has_icc;
        ctx.to_srgb = c.to_srgb;
        ctx.strip = c.strip;
        ctx.all_grey = c.grey;
        ctx.translucent_count = c.translucent;
        reconcile_flags(ctx);
        EXPECT_EQ(ctx.to_srgb, c.want_srgb);
        EXPECT_EQ(ctx.keep_icc, c.want_keep_icc);
        EXPECT_EQ(ctx.has_icc, c.want_has_icc);
        // In these rows single_alpha stays 1 exactly when translucent_count is non-zero.
        EXPECT_EQ(ctx.single_alpha, c.want_single_alpha);
    }
}

}  // namespace

TEST(ThreadsPerFile, WhatTheOtherFilesLeave) {
    struct Case {
        uint8_t process_level, single_input;
        size_t files;
        uint8_t threads;
    };
    // The budget is 8 throughout. Level 4 has 8 workers, so 3 files get 8 / 3 = 2 threads each by
    // integer division. Level 3 has two workers, so 5 files get 8 / 2 = 4 threads each. A single
    // input or a single worker gets the whole budget, except at level 1, which is held to one
    // thread.
    const Case cases[] = {
        {4, 1, 1, 8},   // one input: the whole budget
        {4, 0, 1, 8},   // one file found in a folder: every worker's thread
        {4, 0, 3, 2},   // fewer files than workers: an equal share
        {4, 0, 8, 1},   // as many files as workers or more: one thread each
        {4, 0, 100, 1},
        {3, 0, 1, 8},   // two workers, one file: the other worker has nothing to do
        {3, 0, 5, 4},   // two files at a time share the budget
        {2, 0, 5, 8},   // one file at a time: all of it
        {1, 0, 5, 1},   // one file, one thread
        {1, 1, 1, 1},   // a background run keeps to one thread
    };
    for (const Case& c : cases) {
        default_flags f;
        f.process_level = c.process_level;
        f.thread_budget = 8;
        // finalize_flags must run first to derive the worker count and budget that
        // threads_per_file divides. single_input is set afterwards.
        finalize_flags(f);
        f.single_input = c.single_input;
        EXPECT_EQ(threads_per_file(f, c.files), c.threads)
            << int(c.process_level) << " " << int(c.single_input) << " " << c.files;
    }
}
