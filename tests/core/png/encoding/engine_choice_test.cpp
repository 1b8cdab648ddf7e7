// The engine and filter decisions as tables of cases: what each choice decides by the file's plan
// and image facts, what installing it puts into the codec state (the engine the one hook runs) and
// records in the file's context; and the plans of raised levels.
#include <gtest/gtest.h>

#include "file_context.h"
#include "png/encoding/deflate_engines.h"

namespace {

// The image and search facts the decisions read.
struct facts {
    // The defaults describe the plain case: level 4 RGBA with 100,000 pixels, 5,000 colours and 8
    // threads. Each row changes only the facts it tests, through with().
    uint8_t level = 4;
    bool raised = false;  // the plan of the level one higher, as the lossless search uses for palettes
    uint8_t color_type = 6;
    uint32_t pixels = 100000;
    uint8_t budget = 8;
    uint32_t colors = 5000;
    uint8_t few_colors = 0;
    uint8_t noisy = 0;
    uint8_t prefer_b = 0;
    // In the quick-engine rows, the "similar" figure in a name is translucent_pct plus equal_pct.
    // 10 + 61 makes the 71 that picks id 7, while equal_pct 70 alone stays at id 0.
    uint8_t translucent_pct = 0;
    uint64_t equal_pct = 0;
    uint64_t diff_right_pct = 0;
    uint8_t all_grey = 0;
    uint8_t alt_filter = 0;
};

// Builds a context from default flags, then overwrites each fact the choices read.
file_context context_of(const facts& f) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.png_level = f.level;
    // The plan comes from png_level, and raising replaces only the plan. png_level keeps the
    // original level, so a raised row tests the next level's plan under the lower level number.
    ctx.plan = png_plan_for_level(f.level);
    if (f.raised) ctx.plan = raised_png_plan(ctx.plan);
    ctx.color_type = f.color_type;
    ctx.pixel_count = f.pixels;
    ctx.thread_budget = f.budget;
    ctx.unique_colors = f.colors;
    ctx.few_colors = f.few_colors;
    ctx.noisy = f.noisy;
    ctx.prefer_trial_b = f.prefer_b;
    ctx.translucent_pct = f.translucent_pct;
    ctx.equal_pct = f.equal_pct;
    ctx.diff_right_pct = f.diff_right_pct;
    ctx.all_grey = f.all_grey;
    ctx.alt_filter = f.alt_filter;
    return ctx;
}

// What a choice decides and installs: a level-based engine by id (running the library level of
// the Part's id table), or the optimal-parse engine with its parameters (and the thread budget
// left for the rest of the file, 1 when the choice asks for one thread).
struct engine {
    bool optimal;
    uint8_t id;        // level-based engines
    // Checked only for level-based engines: the level the installed engine carries, derived from
    // the id by library_level_of.
    uint8_t library_level;
    // Used only for optimal engines: the installed parameters, and the thread budget the context
    // must show after installing.
    uint8_t level, iterations, threads, budget_after;
};
// The library level each engine id selects: ids 0, 7 to 13, 88 and 89 their own, all others 77.
uint8_t library_level_of(unsigned id) {
    return id == 0 || (id >= 7 && id <= 13) || id == 88 || id == 89 ? uint8_t(id) : 77;
}
// The optimal fields are zero; expect_engine never reads them for a level-based engine.
engine level_id(uint8_t id) { return {false, id, library_level_of(id), 0, 0, 0, 0}; }
// The id fields are zero; expect_engine does not read them for an optimal engine.
engine optimal(uint8_t level, uint8_t iterations, uint8_t threads, uint8_t budget_after) {
    return {true, 0, 0, level, iterations, threads, budget_after};
}

// Reads the installed engine back from the deflate settings. Both families must share the
// raw_deflate hook, so engines are told apart by these settings, not by which hook is installed.
void expect_engine(const zelkpng::State& state, const file_context& ctx, const engine& e) {
    const deflate_engine installed = deflate_engine_of(state.encoder_settings.deflate_settings);
    EXPECT_EQ(state.encoder_settings.deflate_settings.deflate_hook, raw_deflate);
    // A level-based engine is checked by family, id and library level only, and the check returns
    // early. Neither the optimal fields nor the thread budget are compared for it.
    if (!e.optimal) {
        EXPECT_EQ(ctx.engine_family, engine_family_level);
        EXPECT_EQ(ctx.engine_id, e.id);
        EXPECT_EQ(installed.family, engine_family_level);
        EXPECT_EQ(installed.level, e.library_level);
        return;
    }
    // ctx.engine_id is not compared here, because installing an optimal engine leaves the previous
    // id in place, as OptimalEngineAsked shows.
    EXPECT_EQ(ctx.engine_family, engine_family_optimal);
    EXPECT_EQ(installed.family, engine_family_optimal);
    EXPECT_EQ(installed.level, e.level);
    EXPECT_EQ(installed.iterations, e.iterations);
    EXPECT_EQ(installed.threads, e.threads);
    EXPECT_EQ(ctx.optimal_level, e.level);
    EXPECT_EQ(ctx.optimal_iterations, e.iterations);
    EXPECT_EQ(ctx.optimal_threads, e.threads);
    // In every optimal row of the tables, this budget equals the installed thread count.
    EXPECT_EQ(ctx.thread_budget, e.budget_after);
}

struct engine_case {
    const char* name;
    facts f;
    engine expected;
};

// Chooses, then applies the choice as the searches do: the thread budget first, then the engine.
void run_engine_cases(const std::vector<engine_case>& cases, engine_choice (*choose)(const file_context&)) {
    for (const engine_case& c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = context_of(c.f);
        // Saved before choosing, so one_thread can be compared with a change of budget.
        const uint8_t budget = ctx.thread_budget;
        zelkpng::State state;
        const engine_choice choice = choose(ctx);
        EXPECT_EQ(choice.optimal, c.expected.optimal);
        // one_thread is expected exactly when an optimal row's budget_after differs from the
        // starting budget. optimal(7, 2, 1, 1) against a budget of 8 must ask for one thread;
        // optimal(5, 8, 8, 8) must not.
        EXPECT_EQ(choice.one_thread, c.expected.optimal && c.expected.budget_after != budget);
        // The budget drops to 1 before installing, and the expected thread count of 1 in those
        // rows depends on this order.
        if (choice.one_thread) ctx.thread_budget = 1;
        install_engine(choice, state, ctx);
        expect_engine(state, ctx, c.expected);
    }
}

// The flag passed is true for the quick choice and false for the final one. Both wrappers match
// the function pointer that run_engine_cases takes.
engine_choice quick_engine(const file_context& ctx) { return choose_deflate_engine(true, ctx); }
engine_choice final_engine(const file_context& ctx) { return choose_deflate_engine(false, ctx); }

// Copies the facts and applies one change. The lambdas in the tables capture nothing, so each
// converts to the plain function pointer taken here.
facts with(facts f, void (*change)(facts&)) {
    change(f);
    return f;
}

}  // namespace

TEST(EngineChoice, QuickEngine) {
    const facts rgb;  // level 4, RGBA, 100,000 pixels, 5,000 colours, 8 threads
    // Quick choices: a palette gets id 7 and plain RGBA id 0. Few colours bring the optimal engine
    // with 8 iterations at level 4 or unset and 2 at level 3; at level 2 they give id 11, or id 7
    // when also noisy.
    const std::vector<engine_case> cases = {
        {"palette", with(rgb, [](facts& f) { f.color_type = 3; }), level_id(7)},
        {"plain RGBA", rgb, level_id(0)},
        {"similar 71, differing 21", with(rgb, [](facts& f) { f.translucent_pct = 10, f.equal_pct = 61, f.diff_right_pct = 21; }), level_id(7)},
        {"similar 70, differing 21", with(rgb, [](facts& f) { f.equal_pct = 70, f.diff_right_pct = 21; }), level_id(0)},
        {"similar 91, differing 7, 4095 colours", with(rgb, [](facts& f) { f.equal_pct = 91, f.diff_right_pct = 7, f.colors = 4095; }), level_id(7)},
        {"similar 91, differing 7, 4096 colours", with(rgb, [](facts& f) { f.equal_pct = 91, f.diff_right_pct = 7, f.colors = 4096; }), level_id(0)},
        {"similar 91, differing 8", with(rgb, [](facts& f) { f.equal_pct = 91, f.diff_right_pct = 8, f.colors = 100; }), level_id(0)},
        {"10 colours, level 4", with(rgb, [](facts& f) { f.few_colors = 1, f.colors = 10; }), optimal(5, 8, 8, 8)},
        {"10 colours, unset level", with(rgb, [](facts& f) { f.few_colors = 1, f.level = 0xFF; }), optimal(5, 8, 8, 8)},
        {"10 colours, level 3", with(rgb, [](facts& f) { f.few_colors = 1, f.level = 3; }), optimal(5, 2, 8, 8)},
        {"10 colours, level 2", with(rgb, [](facts& f) { f.few_colors = 1, f.level = 2; }), level_id(11)},
        {"10 noisy colours, level 2", with(rgb, [](facts& f) { f.few_colors = 1, f.noisy = 1, f.level = 2; }), level_id(7)},
        {"noisy, level 2", with(rgb, [](facts& f) { f.noisy = 1, f.level = 2; }), level_id(7)},
        {"noisy, level 3, 147,455 px", with(rgb, [](facts& f) { f.noisy = 1, f.level = 3, f.pixels = 147455; }), level_id(11)},
        {"noisy, level 3, 147,456 px", with(rgb, [](facts& f) { f.noisy = 1, f.level = 3, f.pixels = 147456; }), level_id(10)},
        {"noisy, level 3, 3,686,400 px", with(rgb, [](facts& f) { f.noisy = 1, f.level = 3, f.pixels = 3686400; }), level_id(10)},
        {"noisy, level 3, 3,686,401 px", with(rgb, [](facts& f) { f.noisy = 1, f.level = 3, f.pixels = 3686401; }), level_id(9)},
        {"noisy, level 3, 10,061,584 px", with(rgb, [](facts& f) { f.noisy = 1, f.level = 3, f.pixels = 10061584; }), level_id(9)},
        {"noisy, level 3, 10,061,585 px", with(rgb, [](facts& f) { f.noisy = 1, f.level = 3, f.pixels = 10061585; }), level_id(8)},
        {"noisy, level 4, 10,061,584 px", with(rgb, [](facts& f) { f.noisy = 1, f.pixels = 10061584; }), level_id(8)},
        {"noisy, level 4, 10,061,585 px, 4 threads", with(rgb, [](facts& f) { f.noisy = 1, f.pixels = 10061585, f.budget = 4; }), optimal(5, 1, 4, 4)},
        {"noisy, level 4, 10,061,585 px, 3 threads", with(rgb, [](facts& f) { f.noisy = 1, f.pixels = 10061585, f.budget = 3; }), level_id(9)},
        {"10 colours, level 2 raised", with(rgb, [](facts& f) { f.few_colors = 1, f.level = 2, f.raised = true; }), optimal(5, 2, 8, 8)},
        {"noisy, level 2 raised, 3,686,401 px", with(rgb, [](facts& f) { f.noisy = 1, f.level = 2, f.raised = true, f.pixels = 3686401; }), level_id(9)},
        {"10 colours, level 3 raised", with(rgb, [](facts& f) { f.few_colors = 1, f.level = 3, f.raised = true; }), optimal(5, 8, 8, 8)},
    };
    // Noisy rows at level 3 step through pixel boundaries: below 147,456 id 11, up to 3,686,400 id
    // 10, up to 10,061,584 id 9, and id 8 above that. At level 4, above 10,061,584 pixels the
    // optimal engine needs at least 4 threads; with 3 the choice falls back to id 9.
    run_engine_cases(cases, quick_engine);
}

TEST(EngineChoice, FinalEngine) {
    const facts rgb;
    // Level 0 gives id 8, or id 9 for a palette of more than 96 colours. Level 1 steps from id 11
    // to 10 at 147,456 pixels and to 9 above 3,686,400. RGB at 16,777,216 pixels takes id 89 and
    // one pixel more takes id 88, while a palette stays at 9.
    const std::vector<engine_case> cases = {
        {"level 0, RGBA", with(rgb, [](facts& f) { f.level = 0; }), level_id(8)},
        {"level 0, palette of 97 colours", with(rgb, [](facts& f) { f.level = 0, f.color_type = 3, f.colors = 97; }), level_id(9)},
        {"level 0, palette of 96 colours", with(rgb, [](facts& f) { f.level = 0, f.color_type = 3, f.colors = 96; }), level_id(8)},
        {"level 1, 147,455 px", with(rgb, [](facts& f) { f.level = 1, f.pixels = 147455; }), level_id(11)},
        {"level 1, 147,456 px", with(rgb, [](facts& f) { f.level = 1, f.pixels = 147456; }), level_id(10)},
        {"level 1, 3,686,401 px", with(rgb, [](facts& f) { f.level = 1, f.pixels = 3686401; }), level_id(9)},
        {"level 1, RGB 16,777,216 px", with(rgb, [](facts& f) { f.level = 1, f.color_type = 2, f.pixels = 16777216; }), level_id(89)},
        {"level 1, RGB 16,777,217 px", with(rgb, [](facts& f) { f.level = 1, f.color_type = 2, f.pixels = 16777217; }), level_id(88)},
        {"level 1, palette 16,777,216 px", with(rgb, [](facts& f) { f.level = 1, f.color_type = 3, f.pixels = 16777216; }), level_id(9)},
        {"level 1, palette 16,777,217 px", with(rgb, [](facts& f) { f.level = 1, f.color_type = 3, f.pixels = 16777217; }), level_id(9)},
        {"level 2, 147,455 px", with(rgb, [](facts& f) { f.level = 2, f.pixels = 147455; }), level_id(13)},
        {"level 2, 10,061,584 px", with(rgb, [](facts& f) { f.level = 2, f.pixels = 10061584; }), level_id(12)},
        {"level 2, 10,061,585 px, 3 threads", with(rgb, [](facts& f) { f.level = 2, f.pixels = 10061585, f.budget = 3; }), level_id(10)},
        {"level 2, 10,061,585 px, 4 threads", with(rgb, [](facts& f) { f.level = 2, f.pixels = 10061585, f.budget = 4; }), optimal(5, 2, 4, 4)},
        {"level 3, RGBA, filtered won, 65,536 px", with(rgb, [](facts& f) { f.level = 3, f.prefer_b = 1, f.pixels = 65536; }), optimal(5, 10, 8, 8)},
        {"level 4, RGBA, filtered won, 65,536 px", with(rgb, [](facts& f) { f.prefer_b = 1, f.pixels = 65536; }), optimal(5, 14, 8, 8)},
        {"level 3, RGBA, filtered won, 65,537 px", with(rgb, [](facts& f) { f.level = 3, f.prefer_b = 1, f.pixels = 65537; }), optimal(5, 4, 8, 8)},
        {"unset, RGBA, filtered won, 65,537 px", with(rgb, [](facts& f) { f.level = 0xFF, f.prefer_b = 1, f.pixels = 65537; }), optimal(5, 8, 8, 8)},
        {"level 3, palette, filtered won", with(rgb, [](facts& f) { f.level = 3, f.color_type = 3, f.prefer_b = 1, f.pixels = 900000; }), optimal(7, 2, 1, 1)},
        {"level 4, grey, filtered won", with(rgb, [](facts& f) { f.color_type = 0, f.prefer_b = 1, f.pixels = 900000; }), optimal(7, 4, 1, 1)},
        {"level 3, RGB", with(rgb, [](facts& f) { f.level = 3, f.color_type = 2; }), optimal(5, 2, 8, 8)},
        {"level 4, RGB", with(rgb, [](facts& f) { f.color_type = 2; }), optimal(5, 4, 8, 8)},
        {"level 3, palette, 639,999 px", with(rgb, [](facts& f) { f.level = 3, f.color_type = 3, f.pixels = 639999; }), optimal(7, 2, 1, 1)},
        {"unset, palette, 639,999 px", with(rgb, [](facts& f) { f.level = 0xFF, f.color_type = 3, f.pixels = 639999; }), optimal(7, 4, 1, 1)},
        {"unset, palette, 640,000 px", with(rgb, [](facts& f) { f.level = 0xFF, f.color_type = 3, f.pixels = 640000; }), optimal(7, 8, 8, 8)},
        {"level 3, grey, 640,000 px", with(rgb, [](facts& f) { f.level = 3, f.color_type = 0, f.pixels = 640000; }), optimal(7, 4, 8, 8)},
        // Palette output searches with the plan of the level one higher.
        {"level 0 raised, palette of 97 colours", with(rgb, [](facts& f) { f.level = 0, f.raised = true, f.color_type = 3, f.colors = 97, f.pixels = 147456; }), level_id(10)},
        {"level 1 raised, palette 10,061,585 px, 4 threads", with(rgb, [](facts& f) { f.level = 1, f.raised = true, f.color_type = 3, f.pixels = 10061585, f.budget = 4; }), optimal(5, 2, 4, 4)},
        {"level 2 raised, palette 900,000 px", with(rgb, [](facts& f) { f.level = 2, f.raised = true, f.color_type = 3, f.pixels = 900000; }), optimal(7, 4, 8, 8)},
        {"level 3 raised, palette 639,999 px", with(rgb, [](facts& f) { f.level = 3, f.raised = true, f.color_type = 3, f.pixels = 639999; }), optimal(7, 4, 1, 1)},
        {"level 4 raised, palette 640,000 px", with(rgb, [](facts& f) { f.raised = true, f.color_type = 3, f.pixels = 640000; }), optimal(7, 8, 8, 8)},
        {"unset raised, palette 639,999 px", with(rgb, [](facts& f) { f.level = 0xFF, f.raised = true, f.color_type = 3, f.pixels = 639999; }), optimal(7, 4, 1, 1)},
    };
    // Level 2 gives id 13 for small images and 12 up to 10,061,584 pixels; above that it needs 4
    // threads for optimal(5, 2), or falls back to id 10 with 3. RGBA rows with prefer_b get 10 or
    // 14 iterations up to 65,536 pixels. Palette rows without prefer_b switch from one thread to
    // the full budget at 640,000 pixels, and level 4 raised at 640,000 matches the unset row.
    run_engine_cases(cases, final_engine);
}

TEST(EngineChoice, LossyEngine) {
    // Every lossy row chooses a level-based engine. Noise changes the id except at level 4, where
    // both rows give 12. Level 1 noisy gives id 6, which library_level_of maps to 77.
    const facts plain;
    const std::vector<engine_case> cases = {
        {"level 0, noisy", with(plain, [](facts& f) { f.level = 0, f.noisy = 1; }), level_id(77)},
        {"level 0", with(plain, [](facts& f) { f.level = 0; }), level_id(8)},
        {"level 1, noisy", with(plain, [](facts& f) { f.level = 1, f.noisy = 1; }), level_id(6)},
        {"level 1", with(plain, [](facts& f) { f.level = 1; }), level_id(88)},
        {"level 2, noisy", with(plain, [](facts& f) { f.level = 2, f.noisy = 1; }), level_id(8)},
        {"level 2", with(plain, [](facts& f) { f.level = 2; }), level_id(9)},
        {"level 3, noisy", with(plain, [](facts& f) { f.level = 3, f.noisy = 1; }), level_id(9)},
        {"level 3", with(plain, [](facts& f) { f.level = 3; }), level_id(10)},
        {"level 4, noisy", with(plain, [](facts& f) { f.noisy = 1; }), level_id(12)},
        {"level 4", plain, level_id(12)},
        {"unset, noisy", with(plain, [](facts& f) { f.level = 0xFF, f.noisy = 1; }), level_id(9)},
        {"unset", with(plain, [](facts& f) { f.level = 0xFF; }), level_id(10)},
    };
    run_engine_cases(cases, choose_lossy_deflate_engine);
}

TEST(EngineChoice, EngineIdsInstallTheirHooks) {
    // The list mixes ids with their own library level and ids mapped to 77 (1, 6, 14, 80, 200).
    // Each one must install a level-based engine and be kept as given in ctx.engine_id.
    for (unsigned id : {0u, 1u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 77u, 80u, 88u, 89u, 200u}) {
        SCOPED_TRACE(id);
        file_context ctx = context_of({});
        zelkpng::State state;
        set_deflate_engine(uint8_t(id), state, ctx);
        expect_engine(state, ctx, level_id(uint8_t(id)));
    }
}

TEST(EngineChoice, OptimalEngineAsked) {
    // With a budget of 3, the optimal engine takes all 3 threads and leaves the budget at 3.
    file_context ctx = context_of(with({}, [](facts& f) { f.budget = 3; }));
    zelkpng::State state;
    set_deflate_engine(9, state, ctx);
    // Set after a level-based id, so the test checks that the optimal engine replaces it in the
    // state while ctx.engine_id stays 9.
    set_optimal_engine(6, 3, state, ctx);
    expect_engine(state, ctx, optimal(6, 3, 3, 3));
    EXPECT_EQ(ctx.engine_id, 9);  // the optimal engine has no id; the last one stays
}

TEST(EngineChoice, DefaultEngineOfANewState) {
    file_context ctx = context_of({});
    zelkpng::State state;
    // A new state must get id 0, whose library level is 0.
    install_default_engine(state, ctx);
    expect_engine(state, ctx, level_id(0));
}

// The skip-seed-costs switch belongs to one image size only, and leaves with the next image.
TEST(EngineChoice, SkipSeedCostsForOneImageSize) {
    const struct {
        uint32_t pixels;
        uint8_t skip;
    } cases[] = {{14999105, 1}, {14999106, 0}, {14999104, 0}};
    zelkpng::State state;  // one state for several images: nothing carries over
    // The second row runs on the same state and expects 0 right after a 1, so installing must
    // clear the switch, not only set it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixels);
        // RGB at the default level 4 gets an optimal engine, as in the final-engine table;
        // pixel_count is then overwritten for the row.
        file_context ctx = context_of(with({}, [](facts& f) { f.color_type = 2; }));
        ctx.pixel_count = c.pixels;
        install_engine(choose_deflate_engine(false, ctx), state, ctx);
        const deflate_engine installed = deflate_engine_of(state.encoder_settings.deflate_settings);
        ASSERT_EQ(installed.family, engine_family_optimal);
        EXPECT_EQ(installed.skip_seed_costs, c.skip);
    }
}

TEST(FilterChoice, ByLevelTypeSizeAndColours) {
    // Level 0, and level 1 with RGB, give 8. Level 2 gives 7 for grey; for RGB it gives 9 above
    // 1,280 colours or with grey content, and 8 otherwise. A raised level 1 behaves like level 2.
    const struct {
        const char* name;
        facts f;
        uint8_t strategy;
    } cases[] = {
        {"level 0", with({}, [](facts& f) { f.level = 0; }), 8},
        {"level 1, RGB", with({}, [](facts& f) { f.level = 1, f.color_type = 2; }), 8},
        {"level 2, grey", with({}, [](facts& f) { f.level = 2, f.color_type = 0; }), 7},
        {"level 2, RGB, 1,281 colours", with({}, [](facts& f) { f.level = 2, f.color_type = 2, f.colors = 1281; }), 9},
        {"level 2, RGB, 1,280 colours", with({}, [](facts& f) { f.level = 2, f.color_type = 2, f.colors = 1280; }), 8},
        {"level 2, RGB, 1,280 colours, grey content", with({}, [](facts& f) { f.level = 2, f.color_type = 2, f.colors = 1280, f.all_grey = 1; }), 9},
        {"level 1 raised, RGB, 1,281 colours", with({}, [](facts& f) { f.level = 1, f.raised = true, f.color_type = 2, f.colors = 1281; }), 9},
        {"level 4, grey with alpha", with({}, [](facts& f) { f.color_type = 4; }), 8},
        {"level 4, palette", with({}, [](facts& f) { f.color_type = 3; }), 8},
        {"level 4, RGBA 2,795,584 px", with({}, [](facts& f) { f.pixels = 2795584; }), 9},
        {"level 4, RGBA 3,000,000 px, 5,000 colours", with({}, [](facts& f) { f.pixels = 3000000; }), 12},
        {"level 4, RGBA 3,000,000 px, 1,000 colours", with({}, [](facts& f) { f.pixels = 3000000, f.colors = 1000; }), 8},
        {"level 4, RGBA 3,000,000 px, grey content", with({}, [](facts& f) { f.pixels = 3000000, f.colors = 1000, f.all_grey = 1; }), 12},
        {"unset, RGBA 67,108,863 px", with({}, [](facts& f) { f.level = 0xFF, f.pixels = 67108863; }), 12},
        {"unset, RGBA 67,108,864 px", with({}, [](facts& f) { f.level = 0xFF, f.pixels = 67108864; }), 8},
        {"alternative filter, RGBA below the threshold", with({}, [](facts& f) { f.alt_filter = 1, f.pixels = 409599; }), 11},
        {"alternative filter, RGB below the threshold, level 0", with({}, [](facts& f) { f.alt_filter = 1, f.level = 0, f.color_type = 2; }), 11},
        {"alternative filter, RGBA at the threshold", with({}, [](facts& f) { f.alt_filter = 1, f.pixels = 409600; }), 8},
        {"alternative filter, grey with alpha", with({}, [](facts& f) { f.alt_filter = 1, f.color_type = 4; }), 8},
        {"alternative filter, grey", with({}, [](facts& f) { f.alt_filter = 1, f.color_type = 0; }), 8},
    };
    // RGBA at level 4 gives 9 at 2,795,584 pixels. At 3,000,000 pixels it gives 12 with 5,000
    // colours or grey content and 8 with 1,000 colours, and unset gives 12 below 67,108,864
    // pixels. The alternative filter, 11, applies to RGB and RGBA below 409,600 pixels at levels 0
    // and 4; grey types keep 8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = context_of(c.f);
        zelkpng::State state;
        // The strategy lands both in the codec settings and in ctx.filter_id, and the two must
        // agree for every row.
        choose_filter_strategy(state, ctx);
        EXPECT_EQ(state.encoder_settings.filter_strategy, c.strategy);
        EXPECT_EQ(ctx.filter_id, c.strategy);
    }
}

TEST(FilterChoice, SetFilterStrategyKeepsOnlyThreeToFourteen) {
    const struct {
        uint8_t id;
        uint32_t strategy;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {5, 5}, {8, 8}, {14, 14}, {15, 0}, {255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.id));
        file_context ctx = context_of({});
        zelkpng::State state;
        set_filter_strategy(c.id, state, ctx);
        EXPECT_EQ(state.encoder_settings.filter_strategy, c.strategy);
        EXPECT_EQ(ctx.filter_id, c.id);
    }
}

// The lossless search raises the plan for palette output: each level takes the next one's plan,
// level 4 that of the unset level (the most thorough), and the unset level stays as it is.
TEST(PngPlan, RaisedPlans) {
    // Levels 0 to 3 raised must equal the next level's plan field for field, the level field
    // included.
    for (uint8_t level = 0; level < 4; ++level) {
        SCOPED_TRACE(int(level));
        EXPECT_EQ(raised_png_plan(png_plan_for_level(level)), png_plan_for_level(uint8_t(level + 1)));
    }
    // Level 4 has no next numbered level, so its raised plan is compared with the unset plan
    // instead.
    png_plan raised_4 = raised_png_plan(png_plan_for_level(4));
    EXPECT_NE(raised_4, png_plan_for_level(4));
    raised_4.level = level_unset;  // the level it was made for is all that differs
    EXPECT_EQ(raised_4, png_plan_for_level(level_unset));
    // Raising the unset plan changes nothing.
    EXPECT_EQ(raised_png_plan(png_plan_for_level(level_unset)), png_plan_for_level(level_unset));
}
