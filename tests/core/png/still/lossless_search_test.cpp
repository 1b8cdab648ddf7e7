// Decisions of the lossless search (PNG levels 1 to 4 and the unset level), on small generated
// images that land just on one side of a rule: the unfiltered against the filtered trial by their
// size ratio (98 %, 96 % for palette output) and its vetoes, the palette-order selection with its
// own 96 % ratio and vetoes, the check that grey, RGB or RGBA output beats a palette, and the
// parallel trials, which give the same bytes on every run. Each case first checks that its image
// still lands where it is meant to (trial sizes, statistics, trial engine), then the decision as
// the search leaves it in the file's context and in the PNG it writes (decoded with libpng).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png/encoding/palette_tables.h"
#include "png/still/lossless_search.h"
#include "png/still/lossless_trials.h"
#include "png/still/still_encode.h"
#include "search_fixtures.h"
#include "still_test_support.h"

namespace {

using search_test::Bytes;
using search_test::search_input;

struct searched {
    file_context before;  // the context as the search got it
    file_context after;
    Bytes out;
    uint8_t result = 0;
};

searched run_search(const Bytes& png, uint8_t level, uint8_t thread_budget = 1, bool single_input = false) {
    search_input in;
    searched s;
    if (!search_test::prepare(png, level, in, thread_budget, single_input)) {
        ADD_FAILURE() << "the road stops before its search";
        return s;
    }
    s.before = in.ctx;
    s.result = search_lossless_encoding(s.out, in.pixels, in.state, in.ctx);
    s.after = in.ctx;
    return s;
}

// The input's pixels as libpng decodes them.
Bytes input_pixels(const Bytes& png) {
    tavik_test::ReferenceImage decoded;
    EXPECT_TRUE(tavik_test::libpng_decode(png, false, decoded));
    return decoded.pixels;
}

bool all_zero(const Bytes& v) { return !v.empty() && std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; }); }

// The search's result is a PNG that libpng decodes to the input's picture.
void expect_same_picture(const Bytes& input, const searched& s) {
    ASSERT_EQ(s.result, 0);
    EXPECT_TRUE(search_test::decodes_to(s.out, input_pixels(input), s.before.width, s.before.height));
}

double ratio_percent(uint32_t smaller, uint32_t larger) { return 100.0 * smaller / larger; }

// ---------------------------------------------------------------------------------------------
// The unfiltered against the filtered trial. The filtered trial wins when it is smaller, and
// also when it is larger by so little that the unfiltered size is above 98 % of it (96 % for
// palette output), unless the image has fewer than 97 colours, or is flat (equal neighbours above
// 70 %, pixels near the first one above 65 %) while its trials ran with an engine above id 5.
// A filtered win reuses the filtered trial's row filters in the final encode; otherwise every
// row is written unfiltered. Two images that differ by one colour, 97 and 96, pin the colour
// count where the veto begins.

// How an image's statistics stand to the vetoes.
enum class stats {
    plain,             // at least 97 colours, not flat
    few_colors,        // fewer than 97 colours
    flat_near_first,   // equal neighbours above 70 %, pixels near the first one above 65 %
    flat_far_first,    // equal neighbours above 70 %, pixels near the first one at most 65 %
};

struct ratio_case {
    const char* name;
    Bytes png;
    bool palette;          // palette output
    double low, high;      // the unfiltered trial's size in percent of the filtered one
    stats statistics;
    uint8_t quick_engine;  // the trials' engine id
    bool filtered_wins;
    uint32_t colors = 0;   // the exact colour count the case is about (0: not checked)
};

TEST(LosslessSearch, FilteredTrialWinsByTheSizeRatioUnlessVetoed) {
    using search_test::palette_pool_image;
    using search_test::rgba_pool_image;
    const std::vector<ratio_case> cases = {
        {"RGBA, filtered 1.9 % larger", rgba_pool_image(241), false, 98.0, 98.5, stats::plain, 7, true},
        {"RGBA, filtered 2.2 % larger", rgba_pool_image(240), false, 97.5, 98.0, stats::plain, 7, false},
        {"RGBA, flat, engine 7", rgba_pool_image(157, 48), false, 98.0, 99.0, stats::flat_near_first, 7, false},
        {"RGBA, flat, engine 0", rgba_pool_image(101, 52), false, 98.0, 99.0, stats::flat_near_first, 0, true},
        {"RGBA, flat far from the first pixel", rgba_pool_image(120, 48, false), false, 98.0, 99.0,
         stats::flat_far_first, 7, true},
        {"palette, filtered 3.0 % larger", palette_pool_image(97, 48, 85), true, 96.0, 97.5, stats::plain, 7, true},
        {"palette, filtered 4.2 % larger", palette_pool_image(97, 48, 80), true, 95.5, 96.0, stats::plain, 7, false},
        {"palette of 72 colours", palette_pool_image(48, 48, 80), true, 96.0, 98.0, stats::few_colors, 7, false},
        {"palette, flat", palette_pool_image(97, 48, 374, 46), true, 96.0, 98.0, stats::flat_near_first, 7, false},
        // The colour-count veto at its boundary: 97 colours against 96, as RGBA.
        {"RGBA of 97 colours, filtered 0.7 % larger", search_test::translucent_ramp_pool_image(97), false, 98.0, 99.5,
         stats::plain, 7, true, 97},
        {"RGBA of 96 colours, filtered 0.7 % larger", search_test::translucent_ramp_pool_image(96), false, 98.0, 99.5,
         stats::few_colors, 7, false, 96},
    };
    for (const ratio_case& c : cases) {
        SCOPED_TRACE(c.name);
        const searched s = run_search(c.png, 1);
        // The image lands where the case means it to.
        ASSERT_LT(s.after.trial_size_a, s.after.trial_size_b);
        const double ratio = ratio_percent(s.after.trial_size_a, s.after.trial_size_b);
        ASSERT_GT(ratio, c.low);
        ASSERT_LE(ratio, c.high);
        ASSERT_EQ(search_test::quick_engine_id(s.before), c.quick_engine);
        ASSERT_EQ(s.after.color_type == 3, c.palette) << int(s.after.color_type);
        ASSERT_EQ(s.before.unique_colors < 97, c.statistics == stats::few_colors);
        if (c.colors != 0) {
            ASSERT_EQ(s.before.unique_colors, c.colors);
        }
        const bool flat = s.before.equal_pct > 70, near_first = s.before.near_first_pct > 65;
        ASSERT_EQ(flat, c.statistics == stats::flat_near_first || c.statistics == stats::flat_far_first);
        if (flat) {
            ASSERT_EQ(near_first, c.statistics == stats::flat_near_first);
        }

        EXPECT_EQ(s.after.prefer_trial_b, c.filtered_wins ? 1 : 0);
        const Bytes filters = search_test::row_filter_types(s.out);
        EXPECT_EQ(all_zero(filters), !c.filtered_wins) << "row filters of the result";
        if (!c.palette) {
            EXPECT_EQ(s.after.filter_id, c.filtered_wins ? zelkpng::kFilterCallerRows : zelkpng::kFilterNone);
        }
        expect_same_picture(c.png, s);
    }
}

// ---------------------------------------------------------------------------------------------
// Palette output: the palette-order trials. When the filtered trial lost, an ordering trial that
// is the smallest of the three and not larger than the filtered trial is flagged; when even it is
// larger than the best size, the filtered orderings are still preferred while the best size is
// above 96 % of it, unless the image has at most 96 colours or is flat (equal neighbours above
// 70 %, pixels near the first one above 65 %) -- whatever engine the trials ran with. Preferred,
// the final encode takes the flagged ordering (its palette and the entropy filter); otherwise it
// falls back to an unfiltered sorted palette.

// The PLTE of the image encoded as the palette-order trial with `preset` encodes it (entropy
// filter, engine id 7, PNG level `level`), and the size of that PNG.
std::pair<Bytes, size_t> ordering_trial(const Bytes& png, uint8_t level, uint8_t preset) {
    search_input in;
    EXPECT_TRUE(search_test::prepare(png, level, in));
    zelkpng::PaletteOrderSettings order;
    load_palette_preset(preset, order, in.ctx);
    set_filter_strategy(zelkpng::kFilterEntropy, in.state, in.ctx);
    set_deflate_engine(engine_level7, in.state, in.ctx);
    Bytes out;
    EXPECT_EQ(zelkpng::encode_png_to_vector(out, in.pixels, in.ctx.width, in.ctx.height, in.state, order), 0u);
    return {search_test::chunk_data(out, "PLTE"), out.size()};
}

// The PLTE of the image encoded with `preset` and no filter, as the fallback encodes it.
Bytes fallback_palette(const Bytes& png, uint8_t preset) {
    search_input in;
    EXPECT_TRUE(search_test::prepare(png, 1, in));
    zelkpng::PaletteOrderSettings order;
    load_palette_preset(preset, order, in.ctx);
    set_filter_strategy(zelkpng::kFilterNone, in.state, in.ctx);
    Bytes out;
    EXPECT_EQ(zelkpng::encode_png_to_vector(out, in.pixels, in.ctx.width, in.ctx.height, in.state, order), 0u);
    return search_test::chunk_data(out, "PLTE");
}

TEST(LosslessSearch, PaletteOrderingPreferredAboveNinetySixPercentUnlessVetoed) {
    struct Case {
        const char* name;
        Bytes png;
        double low, high;  // the unfiltered trial's size in percent of the smallest flagged ordering's
        bool preferred;
    } cases[] = {
        {"ordering 4.1 % larger", search_test::palette_rings_image(2317), 96.0, 96.5, true},
        {"ordering 4.3 % larger", search_test::palette_rings_image(2322), 95.5, 96.0, false},
        {"flat grey, trials with engine 0", search_test::grey_keyed_image(2600), 96.0, 99.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const searched s = run_search(c.png, 1);
        ASSERT_EQ(s.after.color_type, 3);
        ASSERT_EQ(search_test::color_type_of(s.out), 3);
        // The unfiltered trial's size against the size the orderings are measured by.
        const double ratio = ratio_percent(s.after.trial_size_a, s.after.trial_size_b);
        ASSERT_GT(ratio, c.low);
        ASSERT_LE(ratio, c.high);
        ASSERT_GE(s.before.unique_colors, 97u);

        EXPECT_EQ(s.after.prefer_trial_b, c.preferred ? 1 : 0);
        EXPECT_EQ(all_zero(search_test::row_filter_types(s.out)), !c.preferred);
        expect_same_picture(c.png, s);
    }

    // The palettes: the flagged ordering's, or the fallback's (entries sorted by the nearest-colour
    // chain, since the image has more differing than equal neighbours).
    const Bytes preferred = search_test::palette_rings_image(2317);
    const searched taken = run_search(preferred, 1);
    std::pair<Bytes, size_t> trials[3] = {ordering_trial(preferred, 2, 55), ordering_trial(preferred, 2, 57),
                                          ordering_trial(preferred, 2, 58)};
    const auto smallest = std::min_element(std::begin(trials), std::end(trials),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(search_test::chunk_data(taken.out, "PLTE"), smallest->first);

    const Bytes fallback = search_test::palette_rings_image(2322);
    const searched fell_back = run_search(fallback, 1);
    ASSERT_LT(fell_back.before.equal_pct, fell_back.before.diff_right_pct);
    EXPECT_EQ(search_test::chunk_data(fell_back.out, "PLTE"), fallback_palette(fallback, 2));
}

// The flat grey image of the case above takes the vetoed branch only through its flatness: its
// trials ran with engine 0, and it has more than 96 colours.
TEST(LosslessSearch, OrderingVetoOfAFlatImageIgnoresTheTrialEngine) {
    const Bytes png = search_test::grey_keyed_image(2600);
    const searched s = run_search(png, 1);
    ASSERT_EQ(search_test::quick_engine_id(s.before), 0);
    ASSERT_GT(s.before.equal_pct, 70u);
    ASSERT_GT(s.before.near_first_pct, 65u);
    ASSERT_EQ(s.before.all_grey, 1);
    EXPECT_EQ(s.after.prefer_trial_b, 0);
}

// ---------------------------------------------------------------------------------------------
// Palette output may lose to another colour type: an opaque grey image whose unfiltered trial won
// with a full palette of 256 entries is written as grey; one with fewer entries as grey when that
// encode is smaller; an opaque colour image whose filtered trial won as RGB when that is smaller;
// a translucent image of at most 16,384 pixels whose best PNG is below 4,096 bytes as RGBA when
// that is smaller.

TEST(LosslessSearch, TruecolourCheckOfPaletteOutput) {
    const int any = -1;
    struct Case {
        const char* name;
        Bytes png;
        int filtered_won;    // the trials' outcome the case needs, or any
        uint8_t color_type;  // of the result
    } cases[] = {
        {"grey, 256 levels, unfiltered won", search_test::grey_blocks_image(128, 4, 4), 0, 0},
        {"grey, 128 levels", search_test::grey_blocks_image(64, 8, 4), any, 0},
        {"colour bands, filtered won", search_test::colour_bands_image(), 1, 2},
        {"translucent, 64 pixels", search_test::translucent_colors_image(20, 8), any, 6},
        {"translucent, 144 pixels, RGBA larger", search_test::translucent_colors_image(20, 12), any, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const searched s = run_search(c.png, 1);
        ASSERT_LE(s.before.unique_colors, 256u);
        if (c.filtered_won != any) {
            ASSERT_EQ(s.after.trial_size_b < s.after.trial_size_a, c.filtered_won == 1);
        }
        EXPECT_EQ(s.after.color_type, c.color_type);
        EXPECT_EQ(search_test::color_type_of(s.out), c.color_type);
        if (c.color_type == 6) {
            EXPECT_EQ(s.after.prefer_trial_b, 0);
        }
        expect_same_picture(c.png, s);
    }
}

// ---------------------------------------------------------------------------------------------
// The parallel trials (a single input, a thread budget of at least 2, 16,385 to 16,777,216
// pixels, not grey; palettes from 90,000 pixels) give the same bytes on every run. At level 4 the
// colourful image also runs the third, strategy-11 filter trial as a section (many colours, trials
// with engine 0); the palette image runs the palette-order trials as sections.

TEST(LosslessSearch, ParallelTrialsGiveTheSameBytesOnEveryRun) {
    const Bytes colourful = search_test::parallel_bands_image();
    search_test::lcg random{17};
    std::vector<std::array<uint8_t, 3>> colours(200);
    for (auto& c : colours)
        for (auto& v : c) v = uint8_t(random.next());
    const Bytes palette = search_test::rgba_png(320, 300, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const auto& c = colours[((x / 3) * 7 + (y / 5) * 13 + (x * y) / 97) % 200];
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    });
    struct Case {
        const char* name;
        const Bytes& png;
        uint8_t level;
    } cases[] = {
        {"RGBA, 16,456 pixels, level 4", colourful, 4},
        {"palette, 96,000 pixels, level 2", palette, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const searched first = run_search(c.png, c.level, 4, true);
        ASSERT_EQ(first.after.parallel_trials, 1);
        if (c.level == 4) {
            ASSERT_EQ(search_test::quick_engine_id(first.before), 0);
            ASSERT_GT(first.before.unique_colors, 1280u);
        }
        expect_same_picture(c.png, first);
        for (int run = 0; run < 2; ++run) EXPECT_EQ(run_search(c.png, c.level, 4, true).out, first.out);
    }
}

// The third parallel trial: the filtered trial with strategy 11 runs beside the other two and
// takes the filtered trial's place when it is smaller. Its size and trial B's are measured here
// by the trial encodes themselves, from the pixels and quick engine the search's trials start
// with; the search must end with the smaller one as its filtered size.
TEST(LosslessSearch, ThirdParallelTrialReplacesTheFilteredOneWhenSmaller) {
    const Bytes png = search_test::parallel_bands_image();
    search_input in;
    ASSERT_TRUE(search_test::prepare(png, 4, in, 4, true));
    ASSERT_LT(in.ctx.pixel_count, in.ctx.pixel_threshold);
    ASSERT_GT(in.ctx.unique_colors, 1280u);
    ASSERT_EQ(in.ctx.keep_alpha, 0);  // no transparent-pixel step before the trials
    install_engine(choose_deflate_engine(true, in.ctx), in.state, in.ctx);
    ASSERT_EQ(in.ctx.engine_id, 0);
    uint64_t filtered_size[2];  // strategy of the level, strategy 11
    for (int strategy_11 = 0; strategy_11 < 2; ++strategy_11) {
        zelkpng::State state;
        ASSERT_TRUE(copy_codec_state(state, in.state));
        Bytes pixels = in.pixels, trial;
        file_context ctx = in.ctx;
        filtered_size[strategy_11] = encode_trial(state, pixels, trial, true, strategy_11 == 1, ctx);
    }
    ASSERT_LT(filtered_size[1], filtered_size[0]);

    const searched s = run_search(png, 4, 4, true);
    ASSERT_EQ(s.after.parallel_trials, 1);
    EXPECT_EQ(s.after.trial_size_b, filtered_size[1]);
    EXPECT_EQ(s.after.pixel_threshold, 0u);  // no further strategy-11 trial for this file
    EXPECT_EQ(s.after.prefer_trial_b, 1);
    expect_same_picture(png, s);
}

// ---------------------------------------------------------------------------------------------
// Images of 5 to 16 colours at level 3 and above are encoded twice: at the packed depth the
// encoder chooses, then with the same palette at 8 bits per sample; the 8-bit encoding is kept
// unless the packed one is strictly smaller. The two encodes are made here with the codec as the
// search makes them (no filter, the quick engine, the packed file decoded back and widened), and
// the search must return the bytes of the one the rule picks, a tie included.

TEST(LosslessSearch, FewColoursKeepEightBitsUnlessThePackedDepthIsStrictlySmaller) {
    struct Case {
        const char* name;
        uint32_t noise;  // pixels of random colours, from the first
        int compare;     // sign of packed - 8-bit size
    } cases[] = {
        {"packed smaller", 0, -1},
        {"equal sizes", 80, 0},
        {"8 bits smaller", 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = search_test::few_colours_image(16, 12, c.noise);
        search_input in;
        ASSERT_TRUE(search_test::prepare(png, 3, in));
        ASSERT_EQ(in.ctx.unique_colors, 12u);
        ASSERT_EQ(in.ctx.few_colors, 1);
        zelkpng::PaletteOrderSettings no_order;
        load_palette_preset(0, no_order, in.ctx);
        set_filter_strategy(zelkpng::kFilterNone, in.state, in.ctx);
        install_engine(choose_deflate_engine(true, in.ctx), in.state, in.ctx);
        Bytes packed, eight_bits;
        ASSERT_EQ(encode_into(packed, in.pixels, in.state, no_order, in.ctx), zelkpng::kOk);
        ASSERT_EQ(search_test::chunk_data(packed, "IHDR")[8], 4);
        ASSERT_EQ(decode_back(in.pixels, in.state, packed, in.ctx), zelkpng::kOk);
        in.state.encoder_settings.auto_color_mode = 0;
        in.state.raw_mode.bit_depth = 8;
        widen_output_mode_to_8_bits(in.state);
        ASSERT_EQ(encode_into(eight_bits, in.pixels, in.state, no_order, in.ctx), zelkpng::kOk);
        const int64_t difference = int64_t(packed.size()) - int64_t(eight_bits.size());
        ASSERT_EQ((difference > 0) - (difference < 0), c.compare) << packed.size() << " " << eight_bits.size();

        const searched s = run_search(png, 3);
        EXPECT_EQ(s.out, c.compare < 0 ? packed : eight_bits);
        EXPECT_EQ(s.after.best_size, s.out.size());
        expect_same_picture(png, s);
    }
}

}  // namespace
