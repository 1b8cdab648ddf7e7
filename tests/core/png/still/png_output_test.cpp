// The output stage's carry-over on hand-built files: the three places, chunks that describe
// samples or palette entries dropped once they no longer fit, colour-space chunks dropped on
// request, an input chunk list that cannot be walked, damaged chunks kept or dropped (and what
// the stage then writes); and the colour space of a carried profile.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "png/still/png_output.h"
#include "png/still/profile_fit.h"
#include "still_test_support.h"
#include "test_support.h"

using namespace still_test;

namespace {

// A value-initialised context with strip level 0 and ICC keeping off. The tests that pass it
// expect ancillary, private and sample-describing chunks to be carried, and only
// GreySamplesNeedTheSameDepth turns keep_icc on so that iCCP is carried too.
file_context nostrip_context() {
    file_context ctx{};
    ctx.strip = 0;
    ctx.keep_icc = 0;
    return ctx;
}

// An 8 x 8 palette image whose 64 samples cycle through the entries. With three entries the
// indices run 0, 1, 2, 0, 1, 2 and so on. `plte` must hold at least one RGB triple, since the
// entry count is the divisor of the index.
png_recipe palette_image(const std::vector<uint8_t>& plte, uint8_t depth = 4) {
    png_recipe s;
    s.width = s.height = 8;
    s.color_type = 3;
    s.bit_depth = depth;
    s.plte = plte;
    for (int i = 0; i < 64; ++i) s.samples.push_back(uint16_t(i % (plte.size() / 3)));
    return s;
}

// Three RGB entries each, so palette_image uses indices 0 to 2. The sBIT, bKGD and hIST of an
// input built on palette_a describe exactly these entries.
const std::vector<uint8_t> palette_a = {0, 0, 0, 255, 0, 0, 0, 255, 0};
const std::vector<uint8_t> palette_b = {255, 0, 0, 0, 0, 0, 0, 255, 0};  // the same colours, reordered

// Requires the carried outcome and returns the new file's chunk types after carrying. `new_png` is
// taken by value, so the caller's bytes stay as they were and one output can be reused across
// rows.
std::vector<std::string> carried(const std::vector<uint8_t>& input, std::vector<uint8_t> new_png,
                                 const file_context& ctx, const png_output_switches& switches = {}) {
    EXPECT_EQ(carry_chunks_over(input, new_png, ctx, switches), carry_outcome::carried);
    return chunk_types(new_png);
}

bool contains(const std::vector<std::string>& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(CarryChunksOver, SampleDescribingChunksOnlyWhileTheyStillFit) {
    png_recipe in_recipe = palette_image(palette_a);
    // The third field of each extra chunk is its place: 0 before PLTE, 1 between PLTE and IDAT, 2
    // after IDAT, as PlacesFollowTheInput checks.
    in_recipe.chunks = {{"sBIT", {5, 5, 5}, 0}, {"bKGD", {1}, 1}, {"hIST", {0, 1, 0, 2, 0, 3}, 1}};
    const std::vector<uint8_t> input = build_png(in_recipe);
    const file_context ctx = nostrip_context();

    struct row {
        const char* name;
        std::vector<uint8_t> new_png;
        // Whether all three chunks survive. They are expected to be kept or dropped together,
        // never one alone.
        bool kept;
    } rows[] = {
        {"same palette and depth", build_png(palette_image(palette_a)), true},
        {"same palette at another depth", build_png(palette_image(palette_a, 8)), true},
        {"palette reordered", build_png(palette_image(palette_b)), false},
        {"RGB output", [] {
             // A truecolour file has no palette, so chunks that describe palette entries no longer
             // fit it.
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
        // Each type is checked on its own, so the trace names the one that broke the row.
        for (const char* type : {"sBIT", "bKGD", "hIST"}) EXPECT_EQ(contains(t, type), r.kept) << type;
    }
}

// A grey image's bKGD and sBIT are samples of its depth.
TEST(CarryChunksOver, GreySamplesNeedTheSameDepth) {
    // An 8 x 8 grey image of the given depth with every sample 1, so the same samples fit at depth
    // 4 and at depth 8.
    auto grey = [](uint8_t depth) {
        png_recipe s;
        s.width = s.height = 8;
        s.color_type = 0;
        s.bit_depth = depth;
        s.samples.assign(64, 1);
        return s;
    };
    png_recipe in_recipe = grey(4);
    // Two identical profiles in the input. Only one may be written, and only because keep_icc is
    // set below.
    in_recipe.chunks = {{"sBIT", {4}, 0}, {"bKGD", {0, 15}, 0}, {"iCCP", iccp_data(true), 0}, {"iCCP", iccp_data(true), 0}};
    const std::vector<uint8_t> input = build_png(in_recipe);
    file_context ctx = nostrip_context();
    ctx.keep_icc = 1;
    std::vector<std::string> same = carried(input, build_png(grey(4)), ctx);
    EXPECT_TRUE(contains(same, "sBIT") && contains(same, "bKGD"));
    EXPECT_EQ(std::count(same.begin(), same.end(), "iCCP"), 1) << "one profile is carried";
    // At depth 8 the 4-bit sBIT and bKGD values no longer describe the samples, so both are
    // dropped. The depth alone decides this for grey, unlike the palette case above.
    std::vector<std::string> wider = carried(input, build_png(grey(8)), ctx);
    EXPECT_FALSE(contains(wider, "sBIT") || contains(wider, "bKGD"));
}

TEST(CarryChunksOver, PlacesFollowTheInput) {
    png_recipe in_recipe = palette_image(palette_a);
    // Private types zzZz, yyYy and xxXx are carried by the place they were given, the same way as
    // the standard chunks beside them.
    in_recipe.chunks = {{"gAMA", {0, 0, 0xB1, 0x8F}, 0}, {"zzZz", {1}, 0},        {"pHYs", {0, 0, 0, 1, 0, 0, 0, 1, 0}, 1},
                      {"bKGD", {1}, 1},                 {"yyYy", {2}, 1},        {"xxXx", {3}, 2}};
    const std::vector<uint8_t> input = build_png(in_recipe);
    const std::vector<std::string> t = carried(input, build_png(palette_image(palette_a)), nostrip_context());
    // Place 0 lands after IHDR, place 1 after PLTE, place 2 after IDAT. The input's order within
    // each place is kept.
    const std::vector<std::string> expected = {"IHDR", "gAMA", "zzZz", "PLTE", "pHYs",
                                               "bKGD", "yyYy", "IDAT", "xxXx", "IEND"};
    EXPECT_EQ(t, expected);

    // Without a PLTE in the new file, places 0 and 1 both come before the IDAT.
    png_recipe grey;
    grey.width = grey.height = 8;
    grey.color_type = 0;
    grey.samples.assign(64, 7);
    const std::vector<std::string> u = carried(input, build_png(grey), nostrip_context());
    // bKGD is gone here because its single byte was a palette index, which a grey file cannot use.
    // pHYs and yyYy still follow the place-0 chunks.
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
    // All three chunks stand at place 0, pHYs first. pHYs is expected to end up behind tIME and
    // tEXt, which keep their input order.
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
    // gAMA, cHRM and sRGB all go with this switch, while tEXt at the same place is still carried
    // before PLTE.
    png_output_switches drop;
    drop.drop_color_space_chunks = true;
    const std::vector<std::string> t = carried(input, build_png(palette_image(palette_a)), nostrip_context(), drop);
    const std::vector<std::string> expected = {"IHDR", "tEXt", "PLTE", "IDAT", "IEND"};
    EXPECT_EQ(t, expected);
}

TEST(CarryChunksOver, InputThatCannotBeWalkedChangesNothing) {
    std::vector<uint8_t> input = build_png(palette_image(palette_a));
    // A zero-length chunk takes 12 bytes (length, type, CRC), so this cuts off exactly the IEND.
    input.resize(input.size() - 12);  // no IEND
    std::vector<uint8_t> new_png = build_png(palette_image(palette_b));
    // A snapshot of the new file, to prove the failed walk wrote nothing into it.
    const std::vector<uint8_t> before = new_png;
    EXPECT_EQ(carry_chunks_over(input, new_png, nostrip_context(), {}), carry_outcome::input_not_walked);
    EXPECT_EQ(new_png, before);
}

// ---------------------------------------------------------------------------------------------
// Damaged chunks: one the carry-over would write stops it; one it leaves out does not.

// Default strip level (the ICC profile kept), or "-nostrip".
file_context strip_context(uint8_t strip) {
    // Unlike nostrip_context, the ICC profile is always kept here, so the rows differ only in the
    // strip level they name.
    file_context ctx{};
    ctx.strip = strip;
    ctx.keep_icc = 1;
    return ctx;
}

// An 8 x 8 RGB image; `chunks` placed as extra_chunk says.
std::vector<uint8_t> small_rgb(const std::vector<extra_chunk>& chunks, uint16_t shade = 0) {
    png_recipe s;
    s.width = s.height = 8;
    s.color_type = 2;
    for (int i = 0; i < 64; ++i) s.samples.insert(s.samples.end(), {uint16_t(i * 4), shade, uint16_t(255 - i)});
    s.chunks = chunks;
    return build_png(s);
}

// Every chunk's CRC, as system zlib computes it, matches the stored one.
bool crcs_match(const std::vector<uint8_t>& png) {
    // The walk starts past the 8-byte signature. Each chunk is 4 bytes of length, 4 of type,
    // `length` bytes of data and 4 of CRC, and the CRC covers type plus data.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
        // The loop condition guarantees at + 12 <= size, so this subtraction cannot wrap. A length
        // that runs past the end fails before the stored CRC is read.
        if (length > png.size() - at - 12) return false;
        const uint8_t* stored = &png[at + 8 + length];
        const uint32_t crc = uint32_t(stored[0]) << 24 | uint32_t(stored[1]) << 16 | uint32_t(stored[2]) << 8 | stored[3];
        if (crc32(0, &png[at + 4], uInt(4 + length)) != crc) return false;
        at += 12 + size_t(length);
    }
    // Trailing bytes shorter than a chunk header fail the check. A file of only the signature
    // passes.
    return at == png.size();
}

// A one-byte keyword, a zero separator and a one-byte value.
const extra_chunk text_chunk = {"tEXt", {'k', 0, 'v'}, 0};

TEST(CarryChunksOver, DamagedChunkStopsItOnlyWhereItWouldBeWritten) {
    const extra_chunk profile = {"iCCP", iccp_data(false), 0};
    // Bytes appended after IEND lie outside the walked chunk list. Damage there is expected not to
    // stop the carry-over, even under strip_keep.
    std::vector<uint8_t> text_after_end = small_rgb({profile});
    const std::vector<uint8_t> late = chunk_bytes("tEXt", {'k', 0, 'v'});
    text_after_end.insert(text_after_end.end(), late.begin(), late.end());
    std::vector<uint8_t> profile_no_end = small_rgb({profile});
    profile_no_end.resize(profile_no_end.size() - 12);  // no IEND

    struct row {
        const char* name;
        uint8_t strip;
        std::vector<uint8_t> input;  // with one chunk's CRC flipped
        carry_outcome outcome;
        std::vector<std::string> types;  // of the new file when carried
    } rows[] = {
        {"profile", strip_default, damage_chunk(small_rgb({profile}), "iCCP", true), carry_outcome::damaged_chunk, {}},
        {"private chunk beside a sound profile", strip_default,
         damage_chunk(small_rgb({profile, {"npTc", {1, 2, 3, 4}, 1}}), "npTc", true), carry_outcome::damaged_chunk, {}},
        {"text under -nostrip", strip_keep, damage_chunk(small_rgb({text_chunk}), "tEXt", true),
         carry_outcome::damaged_chunk, {}},
        {"text at the default level", strip_default, damage_chunk(small_rgb({profile, text_chunk}), "tEXt", true),
         carry_outcome::carried, {"IHDR", "iCCP", "IDAT", "IEND"}},
        {"second profile", strip_default, damage_chunk(small_rgb({profile, profile}), "iCCP", true, 1),
         carry_outcome::carried, {"IHDR", "iCCP", "IDAT", "IEND"}},
        {"text after IEND under -nostrip", strip_keep, damage_chunk(text_after_end, "tEXt", true),
         carry_outcome::carried, {"IHDR", "iCCP", "IDAT", "IEND"}},
        {"profile, and no IEND", strip_default, damage_chunk(profile_no_end, "iCCP", true),
         carry_outcome::input_not_walked, {}},
    };
    // The fresh output each row starts from. Every outcome other than carried must leave its copy
    // byte for byte.
    const std::vector<uint8_t> result = small_rgb({}, 9);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> new_png = result;
        EXPECT_EQ(carry_chunks_over(r.input, new_png, strip_context(r.strip), {}), r.outcome);
        if (r.outcome != carry_outcome::carried) {
            EXPECT_EQ(new_png, result);
            continue;
        }
        EXPECT_EQ(chunk_types(new_png), r.types);
        // Even in the "second profile" row, the written iCCP equals the undamaged profile's data.
        // So the one carried profile is the sound first one, not the damaged copy.
        EXPECT_EQ(chunk_data(new_png, "iCCP"), profile.data);
        // The carried chunks must get CRCs that match zlib's, not the flipped ones of the input.
        EXPECT_TRUE(crcs_match(new_png));
    }
}

// The stage as a whole: a damaged kept chunk leaves the file with result 1; an input chunk list
// that cannot be walked leaves it with the result it had; the sound input is replaced.
TEST(FinalizePngOutput, DamagedKeptChunkFailsTheFile) {
    tavik_test::ScratchDir dir;
    const std::string path = dir.file("in.png");
    // The text chunk is left out at the default level: the new file is smaller.
    const std::vector<uint8_t> sound = small_rgb({{"iCCP", iccp_data(false), 0}, text_chunk});
    std::vector<uint8_t> cut = damage_chunk(sound, "iCCP", true);
    // A walk failure outranks damage. This row must keep its starting result and leave the file
    // alone, unlike the damaged profile with an IEND.
    cut.resize(cut.size() - 12);  // no IEND
    struct row {
        const char* name;
        std::vector<uint8_t> input;
        uint8_t result;
        bool replaced;
    } rows[] = {
        {"sound", sound, result_ok, true},
        {"damaged profile", damage_chunk(sound, "iCCP", true), result_failed, false},
        {"damaged profile, and no IEND", cut, result_ok, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The stage works on the file at `path`, so each row rewrites it with that row's input
        // first.
        tavik_test::write_all(path, r.input);
        std::vector<uint8_t> new_png = small_rgb({});
        std::vector<uint8_t> pixels(8 * 8 * 4, 0);
        file_context ctx = strip_context(strip_default);
        ctx.width = ctx.height = 8;
        // Starting from result_ok makes a change to result_failed visible, and proves the
        // unwalkable row leaves the result unchanged.
        ctx.result = result_ok;
        finalize_png_output(path.c_str(), r.input, new_png, pixels, ctx);
        EXPECT_EQ(int(ctx.result), int(r.result));
        const std::vector<uint8_t> after = tavik_test::read_all(path);
        if (!r.replaced) {
            EXPECT_EQ(after, r.input);
            continue;
        }
        // The replaced file is the new image with only the profile carried over.
        EXPECT_EQ(chunk_types(after), (std::vector<std::string>{"IHDR", "iCCP", "IDAT", "IEND"}));
        EXPECT_LT(after.size(), r.input.size());
        EXPECT_TRUE(crcs_match(after));
    }
}

TEST(ProfileSpace, ReadFromTheProfileHeader) {
    auto with_iccp = [](const std::vector<uint8_t>& data) {
        png_recipe s = palette_image(palette_a);
        s.chunks = {{"iCCP", data, 0}};
        return build_png(s);
    };
    // A file with no iCCP at all is `none`, not `unusable`.
    EXPECT_EQ(input_profile_space(build_png(palette_image(palette_a))), profile_space::none);
    EXPECT_EQ(input_profile_space(with_iccp(iccp_data(true))), profile_space::grey);
    EXPECT_EQ(input_profile_space(with_iccp(iccp_data(false))), profile_space::rgb);
    std::vector<uint8_t> no_name = {0, 0, 0x78, 0x9C};
    // Both short payloads carry an iCCP whose profile header cannot be read, which counts as
    // unusable rather than none.
    EXPECT_EQ(input_profile_space(with_iccp(no_name)), profile_space::unusable);
    std::vector<uint8_t> garbage = {'p', 0, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(input_profile_space(with_iccp(garbage)), profile_space::unusable);

    // A grey profile fits grey and grey-with-alpha but not palette. An RGB profile fits palette
    // but not grey, and an unusable one fits not even RGBA.
    EXPECT_TRUE(color_type_fits_profile(0, profile_space::grey));
    EXPECT_TRUE(color_type_fits_profile(4, profile_space::grey));
    EXPECT_FALSE(color_type_fits_profile(3, profile_space::grey));
    EXPECT_TRUE(color_type_fits_profile(3, profile_space::rgb));
    EXPECT_FALSE(color_type_fits_profile(0, profile_space::rgb));
    EXPECT_FALSE(color_type_fits_profile(6, profile_space::unusable));
}

}  // namespace
