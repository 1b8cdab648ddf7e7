// The output stage's carry-over on hand-built files: the three places, chunks that describe
// samples or palette entries dropped once they no longer fit, colour-space chunks dropped on
// request, an input chunk list that cannot be walked; and the colour space of a carried profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "png/still/png_output.h"
#include "png/still/profile_fit.h"
#include "still_test_support.h"

using namespace still_test;

namespace {

file_context nostrip_context() {
    file_context ctx{};
    ctx.strip = 0;
    ctx.keep_icc = 0;
    return ctx;
}

png_recipe palette_image(const std::vector<uint8_t>& plte, uint8_t depth = 4) {
    png_recipe s;
    s.width = s.height = 8;
    s.color_type = 3;
    s.bit_depth = depth;
    s.plte = plte;
    for (int i = 0; i < 64; ++i) s.samples.push_back(uint16_t(i % (plte.size() / 3)));
    return s;
}

const std::vector<uint8_t> palette_a = {0, 0, 0, 255, 0, 0, 0, 255, 0};
const std::vector<uint8_t> palette_b = {255, 0, 0, 0, 0, 0, 0, 255, 0};  // the same colours, reordered

std::vector<std::string> carried(const std::vector<uint8_t>& input, std::vector<uint8_t> new_png,
                                 const file_context& ctx, const png_output_switches& switches = {}) {
    EXPECT_TRUE(carry_chunks_over(input, new_png, ctx, switches));
    return chunk_types(new_png);
}

bool contains(const std::vector<std::string>& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(CarryChunksOver, SampleDescribingChunksOnlyWhileTheyStillFit) {
    png_recipe in_recipe = palette_image(palette_a);
    in_recipe.chunks = {{"sBIT", {5, 5, 5}, 0}, {"bKGD", {1}, 1}, {"hIST", {0, 1, 0, 2, 0, 3}, 1}};
    const std::vector<uint8_t> input = build_png(in_recipe);
    const file_context ctx = nostrip_context();

    struct row {
        const char* name;
        std::vector<uint8_t> new_png;
        bool kept;
    } rows[] = {
        {"same palette and depth", build_png(palette_image(palette_a)), true},
        {"same palette at another depth", build_png(palette_image(palette_a, 8)), true},
        {"palette reordered", build_png(palette_image(palette_b)), false},
        {"RGB output", [] {
             png_recipe s;
             s.width = s.height = 8;
             s.color_type = 2;
             s.samples.assign(8 * 8 * 3, 0);
             return build_png(s);
         }(), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<std::string> t = carried(input, r.new_png, ctx);
        for (const char* type : {"sBIT", "bKGD", "hIST"}) EXPECT_EQ(contains(t, type), r.kept) << type;
    }
}

// A grey image's bKGD and sBIT are samples of its depth.
TEST(CarryChunksOver, GreySamplesNeedTheSameDepth) {
    auto grey = [](uint8_t depth) {
        png_recipe s;
        s.width = s.height = 8;
        s.color_type = 0;
        s.bit_depth = depth;
        s.samples.assign(64, 1);
        return s;
    };
    png_recipe in_recipe = grey(4);
    in_recipe.chunks = {{"sBIT", {4}, 0}, {"bKGD", {0, 15}, 0}, {"iCCP", iccp_data(true), 0}, {"iCCP", iccp_data(true), 0}};
    const std::vector<uint8_t> input = build_png(in_recipe);
    file_context ctx = nostrip_context();
    ctx.keep_icc = 1;
    std::vector<std::string> same = carried(input, build_png(grey(4)), ctx);
    EXPECT_TRUE(contains(same, "sBIT") && contains(same, "bKGD"));
    EXPECT_EQ(std::count(same.begin(), same.end(), "iCCP"), 1) << "one profile is carried";
    std::vector<std::string> wider = carried(input, build_png(grey(8)), ctx);
    EXPECT_FALSE(contains(wider, "sBIT") || contains(wider, "bKGD"));
}

TEST(CarryChunksOver, PlacesFollowTheInput) {
    png_recipe in_recipe = palette_image(palette_a);
    in_recipe.chunks = {{"gAMA", {0, 0, 0xB1, 0x8F}, 0}, {"zzZz", {1}, 0},        {"pHYs", {0, 0, 0, 1, 0, 0, 0, 1, 0}, 1},
                      {"bKGD", {1}, 1},                 {"yyYy", {2}, 1},        {"xxXx", {3}, 2}};
    const std::vector<uint8_t> input = build_png(in_recipe);
    const std::vector<std::string> t = carried(input, build_png(palette_image(palette_a)), nostrip_context());
    const std::vector<std::string> expected = {"IHDR", "gAMA", "zzZz", "PLTE", "pHYs",
                                               "bKGD", "yyYy", "IDAT", "xxXx", "IEND"};
    EXPECT_EQ(t, expected);

    // Without a PLTE in the new file, places 0 and 1 both come before the IDAT.
    png_recipe grey;
    grey.width = grey.height = 8;
    grey.color_type = 0;
    grey.samples.assign(64, 7);
    const std::vector<std::string> u = carried(input, build_png(grey), nostrip_context());
    const std::vector<std::string> expected_grey = {"IHDR", "gAMA", "zzZz", "pHYs", "yyYy", "IDAT", "xxXx", "IEND"};
    EXPECT_EQ(u, expected_grey);
}

// The places are kept by kind, not by position: a pHYs that stood before tIME and tEXt in a file
// without PLTE goes to the place after the palette, behind them.
TEST(CarryChunksOver, PhysicalSizeMovesBehindTimeAndText) {
    png_recipe grey;
    grey.width = grey.height = 8;
    grey.color_type = 0;
    grey.samples.assign(64, 7);
    png_recipe in_recipe = grey;
    in_recipe.chunks = {{"pHYs", {0, 0, 0, 1, 0, 0, 0, 1, 0}, 0}, {"tIME", {7, 233, 1, 2, 3, 4, 5}, 0},
                        {"tEXt", {'a', 0, 'b'}, 0}};
    const std::vector<std::string> t = carried(build_png(in_recipe), build_png(grey), nostrip_context());
    const std::vector<std::string> expected = {"IHDR", "tIME", "tEXt", "pHYs", "IDAT", "IEND"};
    EXPECT_EQ(t, expected);
}

TEST(CarryChunksOver, ColourSpaceChunksDroppedOnRequest) {
    png_recipe in_recipe = palette_image(palette_a);
    in_recipe.chunks = {{"gAMA", {0, 0, 0xB1, 0x8F}, 0}, {"cHRM", std::vector<uint8_t>(32, 1), 0}, {"sRGB", {0}, 0},
                      {"tEXt", {'a', 0, 'b'}, 0}};
    const std::vector<uint8_t> input = build_png(in_recipe);
    png_output_switches drop;
    drop.drop_color_space_chunks = true;
    const std::vector<std::string> t = carried(input, build_png(palette_image(palette_a)), nostrip_context(), drop);
    const std::vector<std::string> expected = {"IHDR", "tEXt", "PLTE", "IDAT", "IEND"};
    EXPECT_EQ(t, expected);
}

TEST(CarryChunksOver, InputThatCannotBeWalkedChangesNothing) {
    std::vector<uint8_t> input = build_png(palette_image(palette_a));
    input.resize(input.size() - 12);  // no IEND
    std::vector<uint8_t> new_png = build_png(palette_image(palette_b));
    const std::vector<uint8_t> before = new_png;
    EXPECT_FALSE(carry_chunks_over(input, new_png, nostrip_context(), {}));
    EXPECT_EQ(new_png, before);
}

TEST(ProfileSpace, ReadFromTheProfileHeader) {
    auto with_iccp = [](const std::vector<uint8_t>& data) {
        png_recipe s = palette_image(palette_a);
        s.chunks = {{"iCCP", data, 0}};
        return build_png(s);
    };
    EXPECT_EQ(input_profile_space(build_png(palette_image(palette_a))), profile_space::none);
    EXPECT_EQ(input_profile_space(with_iccp(iccp_data(true))), profile_space::grey);
    EXPECT_EQ(input_profile_space(with_iccp(iccp_data(false))), profile_space::rgb);
    std::vector<uint8_t> no_name = {0, 0, 0x78, 0x9C};
    EXPECT_EQ(input_profile_space(with_iccp(no_name)), profile_space::unusable);
    std::vector<uint8_t> garbage = {'p', 0, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(input_profile_space(with_iccp(garbage)), profile_space::unusable);

    EXPECT_TRUE(color_type_fits_profile(0, profile_space::grey));
    EXPECT_TRUE(color_type_fits_profile(4, profile_space::grey));
    EXPECT_FALSE(color_type_fits_profile(3, profile_space::grey));
    EXPECT_TRUE(color_type_fits_profile(3, profile_space::rgb));
    EXPECT_FALSE(color_type_fits_profile(0, profile_space::rgb));
    EXPECT_FALSE(color_type_fits_profile(6, profile_space::unusable));
}

}  // namespace
