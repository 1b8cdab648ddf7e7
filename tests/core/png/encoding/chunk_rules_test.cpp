// The chunk rules of the two PNG roads: one table of cases, each a defect built into a still PNG
// and into an animation of the same colour type. For each road the case gives the rule the check
// reports and whether the road, run by the tavik binary, refuses the file (result 1, file
// untouched) or takes it (result 0). Where a road does not apply a rule, the road column shows
// what becomes of the file there all the same (the decoder or the chunk scan may refuse it).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "png/encoding/png_chunk_rules.h"
#include "png_bytes.h"
#include "test_support.h"

using png_bytes::Bytes;

namespace {

// A chunk to serialise: type, data, and whether its CRC is spoilt.
struct piece {
    std::string type;
    Bytes data;
    bool bad_crc = false;
};
using pieces = std::vector<piece>;

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The image data of a 2 x 2 picture of colour type `ct` at 8 bits: every sample 0 (palette index
// 0), rows with filter type None.
Bytes image_data(uint8_t ct) {
    const uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    const Bytes row(1 + 2 * channels[ct], 0);
    return png_bytes::zlib_of(concat(row, row));
}

piece ihdr_piece(uint8_t ct) { return {"IHDR", concat(concat(be32(2), be32(2)), {8, ct, 0, 0, 0})}; }

// fcTL of sequence number `sequence` for a frame covering the 2 x 2 canvas, shown 1/10 s.
piece fctl(uint32_t sequence) {
    Bytes data = concat(concat(concat(be32(sequence), be32(2)), be32(2)), concat(be32(0), be32(0)));
    data.insert(data.end(), {0, 1, 0, 10, 0, 0});
    return {"fcTL", data};
}

const Bytes two_entries = {200, 10, 10, 10, 10, 200};  // a PLTE of two entries

// A sound still image or animation (two frames, the default image the first) of colour type `ct`.
pieces sound(uint8_t ct, bool animated) {
    pieces p = {ihdr_piece(ct)};
    if (animated) p.push_back({"acTL", concat(be32(2), be32(0))});
    if (ct == 3) p.push_back({"PLTE", two_entries});
    if (animated) p.push_back(fctl(0));
    p.push_back({"IDAT", image_data(ct)});
    if (animated) {
        p.push_back(fctl(1));
        p.push_back({"fdAT", concat(be32(2), image_data(ct))});
    }
    p.push_back({"IEND", {}});
    return p;
}

size_t index_of(const pieces& p, const std::string& type) {
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i].type == type) return i;
    ADD_FAILURE() << "no " << type;
    return 0;
}

// Inserts before the first chunk of `type`.
pieces insert_before(pieces p, const std::string& type, const piece& c) {
    const size_t at = index_of(p, type);
    p.insert(p.begin() + std::ptrdiff_t(at), c);
    return p;
}

// Inserts before the image data: before the first fcTL of an animation (whose default image is
// its first frame), before the first IDAT of a still image.
pieces before_image_data(pieces p, const piece& c) {
    const bool animated = p[1].type == "acTL";
    return insert_before(std::move(p), animated ? "fcTL" : "IDAT", c);
}

// Inserts right after the image data of the whole file (before IEND), or after IEND.
pieces after_image_data(pieces p, const piece& c) { return insert_before(std::move(p), "IEND", c); }
pieces after_iend(pieces p, const piece& c) {
    p.push_back(c);
    return p;
}

pieces damaged(pieces p, const std::string& type) {
    p[index_of(p, type)].bad_crc = true;
    return p;
}

// The first IDAT cut in two, with a text chunk between the halves.
pieces idat_split(pieces p) {
    const size_t at = index_of(p, "IDAT");
    const Bytes data = p[at].data;
    const std::ptrdiff_t half = std::ptrdiff_t(data.size() / 2);
    p[at].data.assign(data.begin(), data.begin() + half);
    p.insert(p.begin() + std::ptrdiff_t(at) + 1, piece{"IDAT", Bytes(data.begin() + half, data.end())});
    p.insert(p.begin() + std::ptrdiff_t(at) + 1, piece{"tEXt", {'k', 0, 'v'}});
    return p;
}

Bytes serialise(const pieces& p) {
    std::vector<Bytes> chunks;
    for (const piece& c : p) {
        Bytes bytes = png_bytes::chunk(c.type, c.data);
        if (c.bad_crc) bytes.back() ^= 0x01;
        chunks.push_back(bytes);
    }
    return png_bytes::png_of(chunks);
}

// The file ends inside a chunk: its length claims 64 bytes where 20 follow.
Bytes cut_inside_a_chunk(pieces p) {
    p.pop_back();  // IEND
    return concat(concat(serialise(p), png_bytes::chunk_header("tEXt", 64)), Bytes(20, 'x'));
}

// After IEND, a chunk that claims more bytes than the file holds.
Bytes chunk_past_end_after_iend(const pieces& p) {
    return concat(concat(serialise(p), png_bytes::chunk_header("tEXt", 64)), Bytes(20, 'x'));
}

struct road_outcome {
    chunk_rule rule;  // what the check reports
    bool refused;     // what the road does with the file
};

struct rule_case {
    const char* name;
    Bytes (*build)(bool animated);
    road_outcome still;
    road_outcome animated;
};

constexpr chunk_rule none = chunk_rule::none;

const rule_case cases[] = {
    {"sound_palette_with_trns",
     [](bool a) { return serialise(before_image_data(sound(3, a), {"tRNS", {0}})); },
     {none, false}, {none, false}},
    {"file_ends_inside_a_chunk", [](bool a) { return cut_inside_a_chunk(sound(2, a)); },
     {chunk_rule::broken_walk, true}, {chunk_rule::broken_walk, true}},
    // The animated road's check stops at IEND; its chunk scan refuses the file all the same.
    {"chunk_past_end_after_iend", [](bool a) { return chunk_past_end_after_iend(sound(2, a)); },
     {chunk_rule::broken_walk, true}, {none, true}},
    {"type_with_a_digit", [](bool a) { return serialise(before_image_data(sound(2, a), {"pr1v", {1, 2, 3}})); },
     {none, false}, {chunk_rule::type_not_letters, true}},
    {"chunk_of_8000001_bytes",
     [](bool a) { return serialise(before_image_data(sound(2, a), {"prVt", Bytes(8000001, 0)})); },
     {none, false}, {chunk_rule::chunk_too_long, true}},
    // The still road's decoder refuses a second IHDR.
    {"second_ihdr", [](bool a) { return serialise(before_image_data(sound(2, a), ihdr_piece(2))); },
     {none, true}, {chunk_rule::second_ihdr, true}},
    {"plte_crc", [](bool a) { return serialise(damaged(sound(3, a), "PLTE")); },
     {chunk_rule::pixel_chunk_crc, true}, {chunk_rule::pixel_chunk_crc, true}},
    {"iend_crc", [](bool a) { return serialise(damaged(sound(2, a), "IEND")); },
     {chunk_rule::pixel_chunk_crc, true}, {chunk_rule::pixel_chunk_crc, true}},
    // The still road's decoder compares no CRC after a chunk it does not know (gAMA).
    {"text_crc_after_gama",
     [](bool a) {
         pieces p = before_image_data(sound(2, a), {"gAMA", {0, 0, 0xB1, 0x8F}});
         return serialise(damaged(before_image_data(p, {"tEXt", {'k', 0, 'v'}}), "tEXt"));
     },
     {none, false}, {chunk_rule::other_chunk_crc, true}},
    {"second_plte", [](bool a) { return serialise(before_image_data(sound(3, a), {"PLTE", two_entries})); },
     {chunk_rule::second_plte, true}, {chunk_rule::second_plte, true}},
    {"second_trns",
     [](bool a) {
         return serialise(before_image_data(before_image_data(sound(3, a), {"tRNS", {0}}), {"tRNS", {0}}));
     },
     {chunk_rule::second_trns, true}, {chunk_rule::second_trns, true}},
    {"plte_after_image_data", [](bool a) { return serialise(after_image_data(sound(2, a), {"PLTE", two_entries})); },
     {chunk_rule::plte_after_idat, true}, {chunk_rule::plte_after_idat, true}},
    {"trns_after_image_data", [](bool a) { return serialise(after_image_data(sound(2, a), {"tRNS", Bytes(6, 0)})); },
     {chunk_rule::trns_after_idat, true}, {chunk_rule::trns_after_idat, true}},
    {"idat_split_by_text", [](bool a) { return serialise(idat_split(sound(2, a))); },
     {chunk_rule::idat_not_consecutive, true}, {chunk_rule::idat_not_consecutive, true}},
    {"grey_key_of_four_bytes", [](bool a) { return serialise(before_image_data(sound(0, a), {"tRNS", Bytes(4, 0)})); },
     {chunk_rule::key_wrong_length, true}, {chunk_rule::key_wrong_length, true}},
    {"rgb_key_of_two_bytes", [](bool a) { return serialise(before_image_data(sound(2, a), {"tRNS", Bytes(2, 0)})); },
     {chunk_rule::key_wrong_length, true}, {chunk_rule::key_wrong_length, true}},
    // The still road's decoder refuses a tRNS longer than the palette it has read so far.
    {"trns_before_plte", [](bool a) { return serialise(insert_before(sound(3, a), "PLTE", {"tRNS", {0}})); },
     {none, true}, {chunk_rule::trns_before_plte, true}},
    {"trns_beyond_palette", [](bool a) { return serialise(before_image_data(sound(3, a), {"tRNS", {0, 0, 0}})); },
     {none, true}, {chunk_rule::trns_beyond_palette, true}},
    // The still road's decoder refuses a tRNS beside an alpha channel.
    {"trns_beside_alpha_channel",
     [](bool a) { return serialise(before_image_data(sound(6, a), {"tRNS", Bytes(6, 0)})); },
     {none, true}, {chunk_rule::trns_with_alpha, true}},
    // After IEND: the still road still judges order, the animated road reads nothing.
    {"plte_after_iend", [](bool a) { return serialise(after_iend(sound(2, a), {"PLTE", two_entries})); },
     {chunk_rule::plte_after_idat, true}, {none, false}},
    {"damaged_idat_after_iend",
     [](bool a) { return serialise(after_iend(sound(2, a), {"IDAT", image_data(2), true})); },
     {none, false}, {none, false}},
};

// Runs the tavik binary on one file under -lossless; with -quiet its exit code is the file's
// result.
int road_result(const std::string& path) {
    return tavik_test::run_shell(tavik_test::tavik_binary() + " -quiet -lossless '" + path + "'");
}

}  // namespace

TEST(ChunkRules, EachRuleOnBothRoads) {
    tavik_test::ScratchDir dir;
    for (const rule_case& c : cases) {
        for (const bool animated : {false, true}) {
            const road_outcome& expected = animated ? c.animated : c.still;
            const png_road road = animated ? png_road::animated : png_road::still;
            SCOPED_TRACE(std::string(c.name) + (animated ? " (animated)" : " (still)"));
            const Bytes file = c.build(animated);
            EXPECT_EQ(first_broken_chunk_rule(file.data(), file.size(), road), expected.rule)
                << chunk_rule_text(first_broken_chunk_rule(file.data(), file.size(), road));
            const std::string path = dir.file(std::string(c.name) + (animated ? "_animated.png" : ".png"));
            tavik_test::write_all(path, file);
            const int result = road_result(path);
            // A refusal is result 1, or the decoder's error number on the still road.
            if (expected.refused) {
                EXPECT_GT(result, 0);
                EXPECT_LT(result, 128);
                EXPECT_EQ(tavik_test::read_all(path), file);
            } else {
                EXPECT_EQ(result, 0);
            }
        }
    }
}

// Every rule of the table has a case that breaks it on each road that applies it, and a road
// that does not apply a rule passes over it.
TEST(ChunkRules, TheCasesCoverEveryRuleOnEveryRoadThatAppliesIt) {
    for (uint8_t r = uint8_t(chunk_rule::broken_walk); r <= uint8_t(last_chunk_rule); ++r) {
        const chunk_rule rule = chunk_rule(r);
        bool still = false, animated = false;
        for (const rule_case& c : cases) {
            still = still || c.still.rule == rule;
            animated = animated || c.animated.rule == rule;
        }
        SCOPED_TRACE(chunk_rule_text(rule));
        EXPECT_EQ(still, chunk_rule_scope(rule, png_road::still) != chunk_scope::off);
        EXPECT_EQ(animated, chunk_rule_scope(rule, png_road::animated) != chunk_scope::off);
    }
}

// The animated road checks the letters, length and CRC of every chunk: a change of any one byte
// after the signature is noticed.
TEST(ChunkRules, AnimatedRoadNoticesEveryChangedByte) {
    const Bytes file = serialise(before_image_data(sound(3, true), {"tRNS", {0}}));
    ASSERT_EQ(first_broken_chunk_rule(file.data(), file.size(), png_road::animated), none);
    for (size_t at = 8; at < file.size(); ++at) {
        Bytes changed = file;
        changed[at] ^= 0xFF;
        EXPECT_NE(first_broken_chunk_rule(changed.data(), changed.size(), png_road::animated), none) << "byte " << at;
    }
}
