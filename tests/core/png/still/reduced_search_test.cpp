// Decisions of the level-0 lossless search: which trials run for palette, noisy and truecolour
// images, the final engine, and the row filters of the filtered trial taken when it is not larger
// than the unfiltered one. Where a decision shows only in the bytes, the result is compared with
// an encode made here with the codec and the settings the search must end with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png/encoding/palette_tables.h"
#include "png/still/reduced_search.h"
#include "search_fixtures.h"

namespace {

using search_test::Bytes;
using search_test::search_input;

struct searched {
    file_context before;
    file_context after;
    Bytes out;
    uint8_t result = 0;
};

searched run_search(const Bytes& png, uint8_t thread_budget = 1, bool single_input = false) {
    search_input in;
    searched s;
    if (!search_test::prepare(png, 0, in, thread_budget, single_input)) {
        ADD_FAILURE() << "the road stops before its search";
        return s;
    }
    s.before = in.ctx;
    s.result = search_reduced_encoding(s.out, in.pixels, in.state, in.ctx);
    s.after = in.ctx;
    return s;
}

// The image encoded once from the road's state with a palette preset, a filter strategy and an
// engine id; `grey` forces grey output as the search does for grey content.
Bytes encode_with(const Bytes& png, uint8_t preset, uint8_t filter, uint8_t engine, bool grey) {
    search_input in;
    EXPECT_TRUE(search_test::prepare(png, 0, in));
    zelkpng::PaletteOrderSettings order;
    load_palette_preset(preset, order, in.ctx);
    set_filter_strategy(filter, in.state, in.ctx);
    set_deflate_engine(engine, in.state, in.ctx);
    if (grey) {
        in.state.encoder_settings.auto_color_mode = 0;
        in.state.png_info.color_mode.color_type = 0;
        in.state.png_info.color_mode.bit_depth = 8;
    }
    Bytes out;
    EXPECT_EQ(zelkpng::encode_png_to_vector(out, in.pixels, in.ctx.width, in.ctx.height, in.state, order), 0u);
    return out;
}

Bytes input_pixels(const Bytes& png) {
    tavik_test::ReferenceImage decoded;
    EXPECT_TRUE(tavik_test::libpng_decode(png, false, decoded));
    return decoded.pixels;
}

// An opaque image of `colors` random colours in horizontal runs of 1 to `longest_run` pixels.
Bytes colour_runs_image(uint32_t colors, uint32_t seed, uint32_t longest_run) {
    search_test::lcg random{seed};
    std::vector<std::array<uint8_t, 3>> palette(colors);
    for (auto& c : palette)
        for (auto& v : c) v = uint8_t(random.next());
    uint32_t run = 0, k = 0;
    return search_test::rgba_png(48, 40, [&](uint32_t, uint32_t, uint8_t* p) {
        if (run == 0) {
            run = 1 + random.next() % longest_run;
            k = random.next() % colors;
        }
        --run;
        p[0] = palette[k][0], p[1] = palette[k][1], p[2] = palette[k][2], p[3] = 255;
    });
}

// Random noise: grey, or opaque colour.
Bytes noise_image(bool grey) {
    search_test::lcg random{23};
    return search_test::rgba_png(96, 96, [&](uint32_t, uint32_t, uint8_t* p) {
        const uint32_t r = random.next();
        p[0] = uint8_t(r), p[1] = grey ? uint8_t(r) : uint8_t(r >> 8), p[2] = grey ? uint8_t(r) : uint8_t(r >> 16);
        p[3] = 255;
    });
}

}  // namespace

// Palette and noisy images make no trial: palette output is encoded without filters for at most
// 96 colours (else with the entropy filter when more neighbours differ than are equal) by engine
// id 8, or 9 above 96 colours; noisy images take the entropy filter and the literal-only engine
// (id 77), grey ones as grey output. Truecolour images run both trials and end with engine id 8;
// so does opaque grey content, which is written as grey even where a palette would hold it.
TEST(ReducedSearch, TrialsAndFinalEngineByImage) {
    struct Case {
        const char* name;
        Bytes png;
        bool trials;
        uint8_t engine;
        uint8_t filter;       // the final encode's strategy (for the cases without trials)
        uint8_t preset;       // and its palette preset
        uint8_t color_type;   // of the result
    } cases[] = {
        {"palette, 50 colours", colour_runs_image(50, 3, 4), false, 8, zelkpng::kFilterNone, 0, 3},
        {"palette, 150 colours", colour_runs_image(150, 4, 1), false, 9, zelkpng::kFilterEntropy, 8, 3},
        {"noisy grey", noise_image(true), false, 77, zelkpng::kFilterEntropy, 8, 0},
        {"noisy colour", noise_image(false), false, 77, zelkpng::kFilterEntropy, 0, 2},
        {"truecolour RGBA", search_test::rgba_pool_image(241), true, 8, 0, 0, 6},
        {"opaque grey, 128 levels", search_test::grey_blocks_image(64, 8, 4), true, 8, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const searched s = run_search(c.png);
        ASSERT_EQ(s.result, 0);
        if (std::string(c.name).rfind("palette", 0) == 0) {
            ASSERT_EQ(s.before.color_type, 3);
            ASSERT_EQ(s.before.unique_colors > 96, c.engine == 9);
            if (c.filter == zelkpng::kFilterEntropy) {
                ASSERT_LT(s.before.equal_pct, s.before.diff_right_pct);
            }
        }
        if (std::string(c.name).rfind("noisy", 0) == 0) {
            ASSERT_EQ(s.before.noisy, 1);
        }
        if (std::string(c.name).rfind("opaque grey", 0) == 0) {
            ASSERT_EQ(s.before.all_grey, 1);
            ASSERT_EQ(s.before.translucent_pct, 0u);
            ASSERT_EQ(s.before.noisy, 0);
            ASSERT_LE(s.before.unique_colors, 256u);  // a palette could hold it
        }

        EXPECT_EQ(s.after.trial_size_a != 0 && s.after.trial_size_b != 0, c.trials);
        EXPECT_EQ(s.after.engine_family, engine_family_level);
        EXPECT_EQ(s.after.engine_id, c.engine);
        EXPECT_EQ(search_test::color_type_of(s.out), c.color_type);
        EXPECT_TRUE(search_test::decodes_to(s.out, input_pixels(c.png), s.before.width, s.before.height));
        if (c.trials) {
            const bool filtered_kept = s.after.trial_size_b <= s.after.trial_size_a;
            EXPECT_EQ(s.after.filter_id, filtered_kept ? zelkpng::kFilterCallerRows : zelkpng::kFilterNone);
        } else {
            EXPECT_EQ(s.after.filter_id, c.filter);
            EXPECT_EQ(s.out, encode_with(c.png, c.preset, c.filter, c.engine, c.color_type == 0));
        }
    }
}

// The filtered trial's row filters are reused when it is not larger than the unfiltered one (also
// on equal sizes); a smaller unfiltered trial leaves every row unfiltered. The trials use engine
// id 0; the filtered one has the entropy filter.
TEST(ReducedSearch, FilteredRowsKeptUnlessTheUnfilteredTrialIsSmaller) {
    struct Case {
        const char* name;
        uint32_t gradient;
        int compare;  // sign of unfiltered - filtered size
    } cases[] = {
        {"unfiltered 5 bytes smaller", 305, -1},
        {"equal sizes", 306, 0},
        {"filtered smaller", 307, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = search_test::rgba_pool_image(c.gradient);
        const searched s = run_search(png);
        const int64_t difference = int64_t(s.after.trial_size_a) - int64_t(s.after.trial_size_b);
        ASSERT_EQ((difference > 0) - (difference < 0), c.compare) << s.after.trial_size_a << " " << s.after.trial_size_b;
        ASSERT_EQ(s.result, 0);
        EXPECT_TRUE(search_test::decodes_to(s.out, input_pixels(png), s.before.width, s.before.height));
        const Bytes rows = search_test::row_filter_types(s.out);
        if (c.compare < 0) {
            EXPECT_EQ(s.after.filter_id, zelkpng::kFilterNone);
            EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](uint8_t t) { return t == 0; }));
        } else {
            EXPECT_EQ(s.after.filter_id, zelkpng::kFilterCallerRows);
            const Bytes filtered = encode_with(png, 0, zelkpng::kFilterEntropy, engine_level0, false);
            ASSERT_EQ(filtered.size(), s.after.trial_size_b);
            EXPECT_EQ(rows, search_test::row_filter_types(filtered));
        }
    }
}

// The parallel trials of a single input give the same bytes on every run.
TEST(ReducedSearch, ParallelTrialsGiveTheSameBytesOnEveryRun) {
    const Bytes png = search_test::parallel_bands_image();
    const searched first = run_search(png, 4, true);
    ASSERT_EQ(first.after.parallel_trials, 1);
    ASSERT_NE(first.after.trial_size_a, 0u);
    ASSERT_NE(first.after.trial_size_b, 0u);
    EXPECT_TRUE(search_test::decodes_to(first.out, input_pixels(png), first.before.width, first.before.height));
    for (int run = 0; run < 2; ++run) EXPECT_EQ(run_search(png, 4, true).out, first.out);
}
