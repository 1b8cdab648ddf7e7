// The chunk rules of the PNG roads: one table (rule, what it refuses, where each road applies it,
// the test of one chunk) and the check that walks a file's chunks against it.
#include "png/encoding/png_chunk_rules.h"

#include <cstring>

#include "png/encoding/png_chunk_walk.h"
#include "zelkpng.h"

namespace {

// What the walk has met before the chunk being judged.
struct walk_so_far {
    bool color_type_known = false;  // the data starts with a 13-byte IHDR
    uint8_t color_type = 0;
    bool ihdr_seen = false;
    int palettes = 0;
    int transparencies = 0;
    uint32_t palette_entries = 0;   // of the first PLTE
    bool idat_seen = false;
    bool idat_run_over = false;     // a chunk other than IDAT came after image data
};

constexpr uint32_t ihdr_length = 13;
constexpr uint32_t ihdr_color_type_offset = 9;
constexpr uint32_t grey_key_length = 2;       // one 16-bit sample (PNG standard, 11.3.2.1)
constexpr uint32_t truecolour_key_length = 6;  // three 16-bit samples

bool is(const png_chunk& c, const char* type) { return std::memcmp(c.type, type, 4) == 0; }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The codec's check, which the still road's output stage uses for the chunks it carries too.
bool crc_mismatch(const png_chunk& c) { return zelkpng::chunk_crc_mismatch(c.data - 8); }

bool pixel_chunk(const png_chunk& c) { return is(c, "PLTE") || is(c, "tRNS") || is(c, "IDAT") || is(c, "IEND"); }

bool palette_trns(const png_chunk& c, const walk_so_far& s) {
    return is(c, "tRNS") && s.color_type_known && s.color_type == zelkpng::kColorPalette;
}

struct rule_row {
    chunk_rule rule;
    const char* refuses;
    chunk_scope still;
    chunk_scope animated;
    // True when the chunk breaks the rule, given what came before it. Null for the rule that the
    // walk itself judges.
    bool (*broken)(const png_chunk& c, const walk_so_far& s);
};

using scope = chunk_scope;

// Why the rules: a second PLTE or tRNS, or one after the image data (the PNG standard puts each
// before the first IDAT, once), and IDAT chunks with another chunk between them, are read by one
// decoder and ignored or refused by another; so is a colour key of the wrong length, or a tRNS
// that libpng drops (before PLTE, longer than the palette, beside an alpha channel). A damaged
// PLTE, tRNS, IDAT or IEND would be carried into the new file under a sound CRC; the still road's
// decoder stops comparing CRCs after the first ancillary chunk it does not know, so the check
// does it. The still road judges order over the whole file and damage up to IEND; the animated
// road reads nothing after IEND and holds every chunk before it to the PNG standard's letters,
// CRCs and a length its reader takes.
constexpr rule_row rules[] = {
    {chunk_rule::broken_walk, "a chunk reaching past the end of the data, or a type with a zero byte",
     scope::whole, scope::to_iend, nullptr},
    {chunk_rule::type_not_letters, "a chunk type that is not four ASCII letters", scope::off, scope::to_iend,
     [](const png_chunk& c, const walk_so_far&) {
         for (int i = 0; i < 4; ++i)
             if (!ascii_letter(c.type[i])) return true;
         return false;
     }},
    {chunk_rule::chunk_too_long, "a chunk longer than 8,000,000 bytes", scope::off, scope::to_iend,
     [](const png_chunk& c, const walk_so_far&) { return c.length > max_checked_chunk_length; }},
    {chunk_rule::second_ihdr, "a second IHDR", scope::off, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) { return is(c, "IHDR") && s.ihdr_seen; }},
    {chunk_rule::pixel_chunk_crc, "a PLTE, tRNS, IDAT or IEND whose CRC does not match", scope::to_iend,
     scope::to_iend, [](const png_chunk& c, const walk_so_far&) { return pixel_chunk(c) && crc_mismatch(c); }},
    {chunk_rule::other_chunk_crc, "any other chunk whose CRC does not match", scope::off, scope::to_iend,
     [](const png_chunk& c, const walk_so_far&) { return !pixel_chunk(c) && crc_mismatch(c); }},
    {chunk_rule::second_plte, "a second PLTE", scope::whole, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) { return is(c, "PLTE") && s.palettes > 0; }},
    {chunk_rule::second_trns, "a second tRNS", scope::whole, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) { return is(c, "tRNS") && s.transparencies > 0; }},
    {chunk_rule::plte_after_idat, "a PLTE after the image data", scope::whole, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) { return is(c, "PLTE") && s.idat_seen; }},
    {chunk_rule::trns_after_idat, "a tRNS after the image data", scope::whole, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) { return is(c, "tRNS") && s.idat_seen; }},
    {chunk_rule::idat_not_consecutive, "IDAT chunks with another chunk between them", scope::to_iend,
     scope::to_iend, [](const png_chunk& c, const walk_so_far& s) { return is(c, "IDAT") && s.idat_run_over; }},
    {chunk_rule::key_wrong_length, "a colour key of other than 2 bytes (grey) or 6 bytes (truecolour)",
     scope::to_iend, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) {
         if (!is(c, "tRNS") || !s.color_type_known) return false;
         return (s.color_type == zelkpng::kColorGrey && c.length != grey_key_length) ||
                (s.color_type == zelkpng::kColorRgb && c.length != truecolour_key_length);
     }},
    {chunk_rule::trns_before_plte, "a palette image's tRNS before its PLTE", scope::off, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) { return palette_trns(c, s) && s.palettes == 0; }},
    {chunk_rule::trns_beyond_palette, "a palette image's tRNS with more entries than its PLTE", scope::off,
     scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) {
         return palette_trns(c, s) && s.palettes > 0 && c.length > s.palette_entries;
     }},
    {chunk_rule::trns_with_alpha, "a tRNS in an image with an alpha channel", scope::off, scope::to_iend,
     [](const png_chunk& c, const walk_so_far& s) {
         if (!is(c, "tRNS") || !s.color_type_known) return false;
         return s.color_type == zelkpng::kColorGreyAlpha || s.color_type == zelkpng::kColorRgba;
     }},
};

const rule_row* row_of(chunk_rule rule) {
    for (const rule_row& row : rules)
        if (row.rule == rule) return &row;
    return nullptr;
}

bool applies(const rule_row& row, png_road road, bool after_iend) {
    const chunk_scope where = road == png_road::still ? row.still : row.animated;
    return where == scope::whole || (where == scope::to_iend && !after_iend);
}

void note(const png_chunk& c, walk_so_far& s) {
    if (is(c, "IHDR")) s.ihdr_seen = true;
    if (is(c, "PLTE") && s.palettes++ == 0) s.palette_entries = c.length / 3;
    if (is(c, "tRNS")) ++s.transparencies;
    if (is(c, "IDAT")) {
        s.idat_seen = true;
    } else if (s.idat_seen) {
        s.idat_run_over = true;
    }
}

}  // namespace

chunk_scope chunk_rule_scope(chunk_rule rule, png_road road) {
    const rule_row* row = row_of(rule);
    if (row == nullptr) return scope::off;
    return road == png_road::still ? row->still : row->animated;
}

const char* chunk_rule_text(chunk_rule rule) {
    const rule_row* row = row_of(rule);
    return row == nullptr ? "no rule broken" : row->refuses;
}

chunk_rule first_broken_chunk_rule(const uint8_t* png, size_t size, png_road road) {
    walk_so_far so_far;
    bool after_iend = false;
    png_chunk_walker walk(png, size);
    png_chunk c;
    while (walk.next(c)) {
        if (c.offset == 8 && is(c, "IHDR") && c.length == ihdr_length) {
            so_far.color_type_known = true;
            so_far.color_type = c.data[ihdr_color_type_offset];
        }
        for (const rule_row& row : rules)
            if (row.broken != nullptr && applies(row, road, after_iend) && row.broken(c, so_far)) return row.rule;
        note(c, so_far);
        if (is(c, "IEND")) after_iend = true;
    }
    if (walk.status() != chunk_walk_status::ok && applies(rules[0], road, after_iend)) return rules[0].rule;
    return chunk_rule::none;
}
