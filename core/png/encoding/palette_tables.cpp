// Palette-ordering presets and the per-palette tuning tables.
#include "png/encoding/palette_tables.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr int32_t keep = -1;  // in a preset row: the field keeps its value

struct preset_row {
    int32_t key_source;
    int32_t start_from_largest;
    int32_t key_kind;
    int32_t strategy;
};

// Presets 0 to 15: the fields they write; the weights come from the image's tuning floats.
constexpr preset_row image_presets[16] = {
    {keep, keep, keep, 0},  {keep, keep, keep, 4},  {keep, keep, keep, 2},  {keep, keep, keep, 5},
    {keep, keep, keep, 6},  {keep, keep, keep, 7},  {keep, keep, keep, 8},  {keep, keep, keep, 9},
    {0, 0, 0, 1},           {keep, keep, keep, 2},  {0, 1, 0, 3},           {0, 0, 2, 3},
    {0, 1, 2, 3},           {0, 0, 0, 3},           {0, keep, keep, 3},     {0, keep, keep, 10},
};

void put(int32_t& field, int32_t value) {
    if (value != keep) field = value;
}


// Palette keys whose images the tuning tables make worse.
constexpr uint32_t excluded_keys[] = {22157781, 30049200, 51773415};

// A row's bands: one bit per tuning_band.
uint8_t band_bit(tuning_band band) { return uint8_t(1u << static_cast<uint8_t>(band)); }

struct tuning_row {
    uint32_t key;
    uint8_t bands;         // bit per band the row applies to (band_bit)
    uint8_t preset;
    uint8_t filter;        // FilterStrategy
    uint8_t weights[4];    // tenths
    bool sets_color_type;  // color_type := 3 on a hit
    bool interlace;        // palette_interlace := 1 on a hit
};

constexpr uint8_t bands_all = 0b111, bands_3 = 0b010, bands_high = 0b100, bands_3_high = 0b110, bands_low = 0b001;

// Rows of the tuning table, by key and then by band. Rows whose strategy is not 8 do not apply at
// levels 0 to 2, where every row uses strategy 8.
constexpr tuning_row tuning_rows[] = {
    {8355840, bands_low, 3, 8, {1, 5, 2, 160}, true, false},
    {8355840, bands_3_high, 3, 14, {1, 5, 2, 160}, true, false},
    {24349696, bands_all, 62, 8, {10, 10, 10, 10}, true, false},
    {33917040, bands_3, 12, 14, {10, 10, 10, 9}, true, false},
    {33917040, bands_high, 58, 14, {10, 10, 10, 9}, true, false},
    {37465856, bands_3_high, 2, 0, {10, 10, 10, 10}, false, true},
    {38834944, bands_3_high, 0, 0, {10, 10, 10, 10}, true, true},
};

}  // namespace

void load_palette_preset(uint32_t preset, zelkpng::PaletteOrderSettings& settings, const file_context& ctx) {
    if (preset < 16) {
        const preset_row& row = image_presets[preset];
        put(settings.key_source, row.key_source);
        put(settings.start_from_largest, row.start_from_largest);
        put(settings.key_kind, row.key_kind);
        settings.strategy = row.strategy;
        std::copy(std::begin(ctx.palette_tuning_floats), std::end(ctx.palette_tuning_floats), settings.weights);
        return;
    }
    settings.key_source = 0;
    if (preset <= 27) {
        settings.strategy = int32_t(preset) - 5;  // 11 to 22
    } else if (preset <= 40) {
        settings.strategy = int32_t(preset) - 18;  // 10 to 22
        settings.weights[3] = ctx.plan.adjacency_refinement;
    } else if (preset <= 53) {
        settings.strategy = int32_t(preset) - 18;  // 23 to 35
    } else if (preset <= 66) {
        settings.strategy = int32_t(preset) - 31;  // 23 to 35
        settings.weights[3] = ctx.plan.adjacency_refinement;
    } else {
        settings.strategy = 3;
    }
}

uint32_t palette_key(const file_context& ctx) {
    return uint32_t(ctx.palette_fingerprint_entries) * ctx.palette_fingerprint_sum;
}

void lookup_palette_exclusion(file_context& ctx) {
    const uint32_t key = palette_key(ctx);
    if (std::find(std::begin(excluded_keys), std::end(excluded_keys), key) != std::end(excluded_keys))
        ctx.palette_tables_usable = 0;
}

uint8_t lookup_palette_tuning(file_context& ctx) {
    const uint32_t key = palette_key(ctx);
    const uint8_t band = band_bit(ctx.plan.palette_band);
    for (const tuning_row& row : tuning_rows) {
        if (row.key != key || !(row.bands & band)) continue;
        ctx.filter_id = row.filter;
        for (int i = 0; i < 4; ++i) ctx.palette_tuning_floats[i] = static_cast<float>(row.weights[i] * 0.1);
        if (row.sets_color_type) ctx.color_type = zelkpng::kColorPalette;
        if (row.interlace) ctx.palette_interlace = 1;
        return row.preset;
    }
    ctx.filter_id = 0;
    for (float& weight : ctx.palette_tuning_floats) weight = 1.0f;
    return table_preset_none;
}
