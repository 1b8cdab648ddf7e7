// Encoder presets for the palette ordering of every PNG encode, and the tuning tables that give,
// for particular palettes, the preset, row-filter strategy and ordering weights that compress
// them best. Palettes are looked up by a key made from their fingerprint (png_chunk_scan.h).
#pragma once

#include <cstdint>

#include "file_context.h"
#include "zelkpng.h"

// Fills `settings` with preset `preset` (any number; 67 and above all act alike). A preset
// writes only the fields it names; the others keep their values. Presets 0 to 15 take the four
// weights from ctx.palette_tuning_floats; the adjacency presets 28 to 40 and 54 to 66 set the
// fourth weight (the refinement level) to ctx.plan.adjacency_refinement.
void load_palette_preset(uint32_t preset, zelkpng::PaletteOrderSettings& settings, const file_context& ctx);

// The tuning-table key of the fingerprinted palette: entries x sum, wrapping modulo 2^32.
uint32_t palette_key(const file_context& ctx);

// Clears ctx.palette_tables_usable when the palette's key is one that the tuning tables must
// not be used for.
void lookup_palette_exclusion(file_context& ctx);

// Looks the palette's key up in the tuning table rows of ctx.plan.palette_band. On a hit it sets
// ctx.filter_id to the row's filter strategy, ctx.palette_tuning_floats to its weights, and on
// most rows ctx.color_type := 3 and on some ctx.palette_interlace := 1, and returns the row's
// preset. On a miss it sets filter_id 0 and every weight 1.0, and returns table_preset_none.
uint8_t lookup_palette_tuning(file_context& ctx);
