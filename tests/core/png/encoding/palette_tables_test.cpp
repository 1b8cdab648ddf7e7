// The palette-ordering presets and the lookups of the palette tuning tables.
#include <gtest/gtest.h>

#include "file_context.h"
#include "png/encoding/palette_tables.h"

namespace {

// Builds a context at the given png_level and sets the four tuning floats to the distinct values
// 0.5, 1.5, 2.5 and 3.5, so a check can tell that weight i came from float i and not from another
// index.
file_context context_at(uint8_t png_level) {
    default_flags flags;
    flags.png_level = png_level;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.palette_tuning_floats[0] = 0.5f;
    ctx.palette_tuning_floats[1] = 1.5f;
    ctx.palette_tuning_floats[2] = 2.5f;
    ctx.palette_tuning_floats[3] = 3.5f;
    return ctx;
}

// A record whose every field differs from what any preset writes, to see which fields a preset keeps.
zelkpng::PaletteOrderSettings marked() {
    // Every field gets a marker (7, 99 or 9.0) that a preset's own values are not expected to
    // equal, so any field still holding its marker afterwards was left alone by the preset.
    zelkpng::PaletteOrderSettings s;
    s.key_source = 7;
    s.start_from_largest = 7;
    s.key_kind = 7;
    s.strategy = 99;
    for (float& w : s.weights) w = 9.0f;
    return s;
}

// Equals the 7 that marked() puts in key_source, start_from_largest and key_kind, so an expected
// value of kept means the preset did not write that field.
constexpr int32_t kept = 7;
// A marker that is only compared with ==. The check loop swaps it for
// ctx.palette_tuning_floats[i], so it never reaches the record as a real weight.
constexpr float image = -1.0f;  // the weights come from the image's tuning floats
// Equals the 9.0 that marked() gives every weight, so it means the preset kept that weight.
constexpr float unchanged = 9.0f;

// Each field as written by the preset, or `kept`; weights 0-2 image or unchanged, weight 3 may be
// a refinement level.
struct preset_case {
    uint32_t preset;
    // The png_level handed to context_at; 0xFF and 5 sit beside the ordinary levels.
    uint8_t level;
    int32_t key_source, start_from_largest, key_kind, strategy;
    // weight_3 is image, unchanged or a literal; for presets 28 to 40 and 54 to 66 the table
    // expects 22 or 23 depending on level.
    float weights_0_to_2, weight_3;
};

}  // namespace

TEST(PalettePresets, FillTheFieldsTheTableNames) {
    // Worked rows: preset 40 writes weight 3 as 22 at levels 0 and 4 but 23 at 0xFF and 5. Presets
    // 67 and 200 both give strategy 3 with the weights unchanged, so every value past 66 here
    // shares one outcome.
    const preset_case cases[] = {
        {0, 4, kept, kept, kept, 0, image, image},
        {1, 4, kept, kept, kept, 4, image, image},
        {2, 4, kept, kept, kept, 2, image, image},
        {3, 4, kept, kept, kept, 5, image, image},
        {4, 4, kept, kept, kept, 6, image, image},
        {5, 4, kept, kept, kept, 7, image, image},
        {6, 4, kept, kept, kept, 8, image, image},
        {7, 4, kept, kept, kept, 9, image, image},
        {8, 4, 0, 0, 0, 1, image, image},
        {9, 4, kept, kept, kept, 2, image, image},
        {10, 4, 0, 1, 0, 3, image, image},
        {11, 4, 0, 0, 2, 3, image, image},
        {12, 4, 0, 1, 2, 3, image, image},
        {13, 4, 0, 0, 0, 3, image, image},
        {14, 4, 0, kept, kept, 3, image, image},
        {15, 4, 0, kept, kept, 10, image, image},
        {16, 4, 0, kept, kept, 11, unchanged, unchanged},
        {27, 4, 0, kept, kept, 22, unchanged, unchanged},
        {28, 4, 0, kept, kept, 10, unchanged, 22.0f},
        {40, 4, 0, kept, kept, 22, unchanged, 22.0f},
        {40, 0xFF, 0, kept, kept, 22, unchanged, 23.0f},
        {40, 0, 0, kept, kept, 22, unchanged, 22.0f},
        {40, 5, 0, kept, kept, 22, unchanged, 23.0f},  // level 4 raised for palette output
        {41, 4, 0, kept, kept, 23, unchanged, unchanged},
        {53, 4, 0, kept, kept, 35, unchanged, unchanged},
        {54, 4, 0, kept, kept, 23, unchanged, 22.0f},
        {66, 0xFF, 0, kept, kept, 35, unchanged, 23.0f},
        {67, 4, 0, kept, kept, 3, unchanged, unchanged},
        {200, 4, 0, kept, kept, 3, unchanged, unchanged},
    };
    for (const preset_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "preset " << c.preset << " level " << int(c.level));
        // A new context and a new marked record per case keep one preset's writes from leaking
        // into the next check.
        const file_context ctx = context_at(c.level);
        zelkpng::PaletteOrderSettings s = marked();
        load_palette_preset(c.preset, s, ctx);
        EXPECT_EQ(s.key_source, c.key_source);
        EXPECT_EQ(s.start_from_largest, c.start_from_largest);
        EXPECT_EQ(s.key_kind, c.key_kind);
        EXPECT_EQ(s.strategy, c.strategy);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(s.weights[i], c.weights_0_to_2 == image ? ctx.palette_tuning_floats[i] : c.weights_0_to_2);
        EXPECT_EQ(s.weights[3], c.weight_3 == image ? ctx.palette_tuning_floats[3] : c.weight_3);
    }
}

namespace {

// A context whose fingerprint gives `key` (one entry of that sum).
file_context keyed(uint32_t key, uint8_t level) {
    // One fingerprint entry whose sum is the key. color_type 6 is the starting value; a lookup
    // that changes it to 3 shows up as a difference.
    file_context ctx = context_at(level);
    ctx.palette_fingerprint_entries = 1;
    ctx.palette_fingerprint_sum = key;
    ctx.palette_fingerprinted = 1;
    ctx.color_type = 6;
    return ctx;
}

}  // namespace

TEST(PaletteTables, ExclusionClearsTheTablesForListedKeys) {
    for (uint32_t key : {22157781u, 30049200u, 51773415u}) {
        file_context ctx = keyed(key, 4);
        lookup_palette_exclusion(ctx);
        EXPECT_EQ(ctx.palette_tables_usable, 0) << key;
    }
    // 8355840 has a tuning row in the next test but is not in the exclusion list, so its flag
    // stays 1.
    file_context other = keyed(8355840, 4);
    lookup_palette_exclusion(other);
    EXPECT_EQ(other.palette_tables_usable, 1);
}

TEST(PaletteTables, TuningRowsByLevelBand) {
    // Example: key 8355840 gives preset 3 at every level listed, with filter 14 at levels 3, 4 and
    // 0xFF but filter 8 at 0 and 2. Key 33917040 has no row at level 2, which leaves color_type at
    // 6.
    const struct {
        uint32_t key;
        uint8_t level;
        uint8_t preset;
        uint8_t filter;
        float weights[4];
        uint8_t color_type;  // 6 = untouched
        uint8_t interlace;
    } cases[] = {
        {8355840, 4, 3, 14, {0.1f, 0.5f, 0.2f, 16.0f}, 3, 0},
        {8355840, 3, 3, 14, {0.1f, 0.5f, 0.2f, 16.0f}, 3, 0},
        {8355840, 0xFF, 3, 14, {0.1f, 0.5f, 0.2f, 16.0f}, 3, 0},
        {8355840, 2, 3, 8, {0.1f, 0.5f, 0.2f, 16.0f}, 3, 0},
        {8355840, 0, 3, 8, {0.1f, 0.5f, 0.2f, 16.0f}, 3, 0},
        {24349696, 1, 62, 8, {1, 1, 1, 1}, 3, 0},
        {24349696, 4, 62, 8, {1, 1, 1, 1}, 3, 0},
        {33917040, 3, 12, 14, {1, 1, 1, 0.9f}, 3, 0},
        {33917040, 4, 58, 14, {1, 1, 1, 0.9f}, 3, 0},
        {33917040, 2, table_preset_none, 0, {1, 1, 1, 1}, 6, 0},
        {33917040, 5, 58, 14, {1, 1, 1, 0.9f}, 3, 0},  // level 4 raised for palette output
        {37465856, 4, 2, 0, {1, 1, 1, 1}, 6, 1},
        {38834944, 3, 0, 0, {1, 1, 1, 1}, 3, 1},
        {12345, 4, table_preset_none, 0, {1, 1, 1, 1}, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " level " << int(c.level));
        file_context ctx = keyed(c.key, c.level);
        // Starting at 9 lets the rows that expect filter 0 show that the lookup writes 0 rather
        // than leaving the field alone.
        ctx.filter_id = 9;
        EXPECT_EQ(lookup_palette_tuning(ctx), c.preset);
        EXPECT_EQ(ctx.filter_id, c.filter);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(ctx.palette_tuning_floats[i], c.weights[i]);
        EXPECT_EQ(ctx.color_type, c.color_type);
        EXPECT_EQ(ctx.palette_interlace, c.interlace);
    }
}
