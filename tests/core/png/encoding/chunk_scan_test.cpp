// The chunk scan's refusals and the facts it records, the colour facts read from a codec state,
// and the scan over the corpus (every still PNG that libpng reads is accepted).
#include <gtest/gtest.h>
#include <png.h>

#include "file_context.h"
#include "png/encoding/palette_tables.h"
#include "png/encoding/png_chunk_scan.h"
#include "png_bytes.h"
#include "test_support.h"

using png_bytes::Bytes;
using png_bytes::chunk;
using png_bytes::ihdr;
using png_bytes::png_of;

namespace {

// Every test here starts from this baseline: default flags with only the lossless field set to
// `mode`, so one case differs from another only in its input and mode.
file_context fresh_context(uint8_t mode = mode_undecided) {
    default_flags flags;
    flags.lossless = mode;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    return ctx;
}

// These chunks are shared by many cases and built once; png_of joins a list of chunks into one
// file, so a case can drop, repeat or reorder them freely.
const Bytes idat = chunk("IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 1});
const Bytes iend = chunk("IEND", {});
// In every row of the table, frame_count equals the number of fcTL chunks present: acTL alone
// leaves it 0, and the animation with two fcTL records 2.
const Bytes actl = chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0});
const Bytes fdat = chunk("fdAT", {0, 0, 0, 2, 0x78, 0x01});

// A complete fcTL (26 bytes) with the given blend operation.
Bytes fctl(uint8_t blend) {
    // The data is zero apart from byte 25. The animation case pairs fctl(0) with fctl(1) and
    // expects a blend_over_count of 1, so only a blend byte of 1 is counted.
    Bytes data(26, 0);
    data[24] = 0;
    data[25] = blend;
    return chunk("fcTL", data);
}

// One row of the table: the input, the lossless mode it is scanned in, and the result the scan
// must both return and leave in ctx.result. It also holds the animation facts the scan must
// record, refusals included: acTL alone is refused yet still marked animated.
struct scan_case {
    const char* name;
    Bytes input;
    uint8_t mode;
    uint8_t result;
    uint8_t animated;
    uint16_t frames;
    uint16_t blend_over;
};

}  // namespace

TEST(ChunkScan, AcceptsAndRefusesByTheTable) {
    // The reference still image, 4 x 3 with IDAT and IEND, which the table expects accepted in
    // both the undecided and lossless modes.
    const Bytes still = png_of({ihdr(4, 3), idat, iend});
    Bytes wrong_ihdr_crc = still;
    // Offset 29 is the first byte of the IHDR CRC: 8 signature bytes, then 4 of length, 4 of type
    // and 13 of data. Flipping one bit there leaves everything else sound, and the table expects
    // the distinct result 57 rather than the refusal 1.
    wrong_ihdr_crc[29] ^= 1;
    // An fcTL of 8 data bytes followed by bytes that would read as "blend over" at offset 25.
    Bytes short_fctl = chunk("fcTL", {0, 0, 0, 0, 0, 0, 0, 1});
    // This chunk follows short_fctl in its case. That fcTL is 20 bytes (4 length, 4 type, 8 data,
    // 4 CRC), so its data offset 25 falls on byte 5 of this chunk's data, a 1. The expected
    // blend_over_count of 0 shows the scan reads no blend byte past the fcTL's own length, though
    // it still counts the fcTL as the second frame.
    const Bytes ones = chunk("tEXt", Bytes(40, 1));
    Bytes trailing = still;
    // Five zero bytes after IEND; the table expects them to be ignored and the file accepted.
    trailing.insert(trailing.end(), 5, 0);

    // Boundaries pinned by the table: 16383 x 16383 (268,402,689 pixels) passes and 16384 x 16384
    // (268,435,456) is refused. 16-bit depth is refused only in lossless mode. A file with IEND
    // but no IDAT passes, while two IDAT without IEND are refused.
    const std::vector<scan_case> cases = {
        {"still image", still, mode_undecided, 0, 0, 0, 0},
        {"empty input", {}, mode_undecided, 1, 0, 0, 0},
        {"signature only", png_of({}), mode_undecided, 1, 0, 0, 0},
        {"width 0", png_of({ihdr(0, 3), idat, iend}), mode_undecided, 1, 0, 0, 0},
        {"16383 x 16383", png_of({ihdr(16383, 16383), idat, iend}), mode_undecided, 0, 0, 0, 0},
        {"16384 x 16384", png_of({ihdr(16384, 16384), idat, iend}), mode_undecided, 1, 0, 0, 0},
        {"65535 x 65535 (product beyond 32 bits)", png_of({ihdr(65535, 65535), idat, iend}), mode_undecided, 1, 0, 0, 0},
        {"16-bit, default mode", png_of({ihdr(4, 3, 16, 6), idat, iend}), mode_undecided, 0, 0, 0, 0},
        {"16-bit, lossless", png_of({ihdr(4, 3, 16, 6), idat, iend}), mode_lossless, 1, 0, 0, 0},
        {"8-bit, lossless", still, mode_lossless, 0, 0, 0, 0},
        {"header CRC wrong, rest sound", wrong_ihdr_crc, mode_undecided, 57, 0, 0, 0},
        {"no IEND", png_of({ihdr(4, 3), idat}), mode_undecided, 1, 0, 0, 0},
        {"no IDAT, IEND twice", png_of({ihdr(4, 3), iend, iend}), mode_undecided, 0, 0, 0, 0},
        {"second IDAT not counted", png_of({ihdr(4, 3), idat, idat}), mode_undecided, 1, 0, 0, 0},
        {"NUL in a chunk type", png_of({ihdr(4, 3), chunk(std::string("tE\0t", 4), {1}), idat, iend}),
         mode_undecided, 1, 0, 0, 0},
        {"chunk length past the end", png_of({ihdr(4, 3), idat, iend, png_bytes::chunk_header("tEXt", 1000), Bytes(4, 0)}),
         mode_undecided, 1, 0, 0, 0},
        {"IDAT cut short", png_of({ihdr(4, 3), Bytes(idat.begin(), idat.end() - 6)}), mode_undecided, 1, 0, 0, 0},
        {"a few bytes after IEND", trailing, mode_undecided, 0, 0, 0, 0},
        {"animation", png_of({ihdr(4, 3), actl, fctl(0), idat, fctl(1), fdat, iend}), mode_undecided, 0, 1, 2, 1},
        {"acTL alone", png_of({ihdr(4, 3), actl, idat, iend}), mode_undecided, 1, 1, 0, 0},
        {"first fcTL after the IDAT", png_of({ihdr(4, 3), actl, idat, fctl(0), fdat, iend}), mode_undecided, 1, 1, 1, 0},
        {"single frame without fdAT", png_of({ihdr(4, 3), actl, fctl(0), idat, iend}), mode_undecided, 1, 1, 1, 0},
        {"fcTL too short for its blend byte", png_of({ihdr(4, 3), actl, fctl(0), idat, short_fctl, ones, fdat, iend}),
         mode_undecided, 0, 1, 2, 0},
    };
    // Each case gets a fresh context and codec state, so nothing recorded by one case can reach
    // the next.
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = fresh_context(c.mode);
        zelkpng::State state;
        // The return value and ctx.result are checked against the same expected value, so the scan
        // must store exactly what it returns.
        EXPECT_EQ(scan_png_chunks(c.input, state, ctx), c.result);
        EXPECT_EQ(ctx.result, c.result);
        EXPECT_EQ(ctx.animated, c.animated);
        EXPECT_EQ(ctx.frame_count, c.frames);
        EXPECT_EQ(ctx.blend_over_count, c.blend_over);
    }
}

TEST(ChunkScan, RecordsChunkFacts) {
    // Every input is 4 x 3 and only the colour type and ancillary chunks vary, so the size facts
    // checked below are the same for all rows.
    struct facts_case {
        const char* name;
        Bytes input;
        uint8_t color_type;
        uint16_t plte, trns, bkgd;
        uint8_t has_icc, keep_icc, alpha_possible;
    };
    // Nine bytes, three palette entries. plte_length records the byte count 9, also for the RGB
    // file, where the chunk is only a suggested palette.
    const Bytes plte = chunk("PLTE", Bytes(9, 7));
    const Bytes iccp = chunk("iCCP", {'p', 0, 0, 0x78, 0x01});
    // alpha_possible is 1 for palette and alpha types even without tRNS, but for grey and RGB only
    // with tRNS; a suggested palette alone leaves it 0. A tRNS of 70,000 bytes is recorded as
    // 0xFFFF, saturated to 16 bits.
    const std::vector<facts_case> cases = {
        {"palette with tRNS, bKGD, iCCP",
         png_of({ihdr(4, 3, 8, 3), iccp, plte, chunk("tRNS", {0, 9}), chunk("bKGD", {1}), idat, iend}), 3, 9, 2, 1, 1, 1, 1},
        {"palette without tRNS", png_of({ihdr(4, 3, 2, 3), plte, idat, iend}), 3, 9, 0, 0, 0, 0, 1},
        {"grey without tRNS", png_of({ihdr(4, 3, 8, 0), idat, iend}), 0, 0, 0, 0, 0, 0, 0},
        {"grey with tRNS", png_of({ihdr(4, 3, 8, 0), chunk("tRNS", {0, 5}), idat, iend}), 0, 0, 2, 0, 0, 0, 1},
        {"RGB with a suggested palette", png_of({ihdr(4, 3, 8, 2), plte, idat, iend}), 2, 9, 0, 0, 0, 0, 0},
        {"RGB with tRNS and bKGD", png_of({ihdr(4, 3, 8, 2), chunk("tRNS", Bytes(6, 1)), chunk("bKGD", Bytes(6, 2)), idat, iend}),
         2, 0, 6, 6, 0, 0, 1},
        {"grey with alpha", png_of({ihdr(4, 3, 8, 4), iccp, idat, iend}), 4, 0, 0, 0, 1, 1, 1},
        {"RGBA", png_of({ihdr(4, 3, 8, 6), idat, iend}), 6, 0, 0, 0, 0, 0, 1},
        {"tRNS length beyond 16 bits", png_of({ihdr(4, 3, 8, 2), chunk("tRNS", Bytes(70000, 0)), idat, iend}),
         2, 0, 0xFFFF, 0, 0, 0, 1},
    };
    for (const facts_case& c : cases) {
        SCOPED_TRACE(c.name);
        file_context ctx = fresh_context();
        zelkpng::State state;
        // ASSERT ends the whole test at the first refused row instead of comparing that row's
        // facts.
        ASSERT_EQ(scan_png_chunks(c.input, state, ctx), 0);
        EXPECT_EQ(ctx.width, 4u);
        EXPECT_EQ(ctx.height, 3u);
        EXPECT_EQ(ctx.pixel_count, 12u);
        // Expected as 4 for every colour type in the table, grey and palette included.
        // critical_chunks is expected as 3 whether or not a PLTE is present.
        EXPECT_EQ(ctx.channels, 4);
        EXPECT_EQ(ctx.critical_chunks, 3);
        EXPECT_EQ(ctx.color_type, c.color_type);
        EXPECT_EQ(ctx.plte_length, c.plte);
        EXPECT_EQ(ctx.trns_length, c.trns);
        EXPECT_EQ(ctx.bkgd_length, c.bkgd);
        EXPECT_EQ(ctx.has_icc, c.has_icc);
        EXPECT_EQ(ctx.keep_icc, c.keep_icc);
        EXPECT_EQ(ctx.alpha_possible, c.alpha_possible);
    }
}

// Types outside 0, 2, 3, 4 and 6 (here 1, 5 and 7) must come out as 6, through either source.
TEST(ColorFacts, ReadColorTypeMapsUnknownTypesToRgba) {
    const struct {
        uint32_t type;
        uint8_t expected;
    } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 4}, {6, 6}, {1, 6}, {5, 6}, {7, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        file_context ctx = fresh_context();
        zelkpng::State state;
        state.png_info.color_mode.color_type = c.type;
        // The field not under test is set to 2, so for every type but 2 a read from the wrong
        // source would show up as a 2.
        state.encoded_mode.color_type = 2;
        read_color_type(which_file, state, ctx);
        EXPECT_EQ(ctx.color_type, c.expected);
        state.png_info.color_mode.color_type = 2;
        state.encoded_mode.color_type = c.type;
        read_color_type(which_encoded, state, ctx);
        EXPECT_EQ(ctx.color_type, c.expected);
    }
}

namespace {

// A 3 x 1 palette image (one row of indices 0, 1, 2) with the given palette and tRNS, decoded
// into `state` by the codec.
void decode_palette_image(const Bytes& plte, const Bytes& trns, zelkpng::State& state) {
    // One row: filter byte 0, then indices 0, 1 and 2, so each of the first three palette entries
    // is used once.
    std::vector<Bytes> pieces = {ihdr(3, 1, 8, 3), chunk("PLTE", plte)};
    if (!trns.empty()) pieces.push_back(chunk("tRNS", trns));
    pieces.push_back(chunk("IDAT", png_bytes::zlib_of({0, 0, 1, 2})));
    pieces.push_back(iend);
    const Bytes png = png_of(pieces);
    // libpng must accept the bytes before the codec decodes them, so a failure here points at the
    // file built rather than the code under test. ASSERT in this void helper returns only from the
    // helper, and the calling test then carries on with whatever `state` holds.
    ASSERT_TRUE(png_bytes::libpng_decodes(png));
    std::vector<uint8_t> pixels;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(zelkpng::decode_png_to_vector(pixels, w, h, state, png), 0u);
}

}  // namespace

TEST(ColorFacts, RecountPaletteAlphaCountsEntriesThatAreNotOpaque) {
    const Bytes plte = {1, 1, 1, 2, 2, 2, 3, 3, 3};
    // Worked: tRNS 255, 128, 0 has two entries below 255, so trns_length becomes 2, and the 0 sets
    // has_transparent. A lone 128 gives 1 without has_transparent, so only alpha 0 counts as
    // transparent.
    const struct {
        const char* name;
        Bytes trns;
        uint16_t trns_length;
        uint16_t expected;
        uint8_t has_transparent;
    } cases[] = {
        {"255, 128, 0", {255, 128, 0}, 3, 2, 1},
        {"128 only", {128}, 1, 1, 0},
        {"all opaque", {255, 255}, 2, 0, 0},
        {"no tRNS: untouched", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zelkpng::State state;
        decode_palette_image(plte, c.trns, state);
        file_context ctx = fresh_context();
        // The starting value stands in the place of the tRNS byte count the scan records; the
        // recount replaces it with the number of entries that are not opaque.
        ctx.trns_length = c.trns_length;
        recount_palette_alpha(state, ctx);
        EXPECT_EQ(ctx.trns_length, c.expected);
        EXPECT_EQ(ctx.has_transparent, c.has_transparent);
    }
    // Not a palette image: nothing changes.
    zelkpng::State state;
    // A state never decoded, marked RGBA; the recount must leave the 6 set below as it is.
    state.png_info.color_mode.color_type = 6;
    file_context ctx = fresh_context();
    ctx.trns_length = 6;
    recount_palette_alpha(state, ctx);
    EXPECT_EQ(ctx.trns_length, 6);
}

TEST(ColorFacts, PaletteFingerprintOfTheFile) {
    zelkpng::State state;
    decode_palette_image({10, 20, 30, 1, 2, 3, 5, 5, 5}, {255, 0}, state);
    file_context ctx = fresh_context();
    palette_fingerprint(which_file, state, ctx);
    // Entries (10, 20, 30, 255) and (5, 5, 5, 255) count; (1, 2, 3, 0) is fully transparent.
    EXPECT_EQ(ctx.palette_fingerprint_sum, 315u + 270u);
    // entries counts all three palette entries, the transparent one included, while the sum leaves
    // it out.
    EXPECT_EQ(ctx.palette_fingerprint_entries, 3);
    EXPECT_EQ(ctx.palette_fingerprinted, 1);
    // The key is entries times sum: 3 x 585 = 1755.
    EXPECT_EQ(palette_key(ctx), 3u * 585u);

    zelkpng::State two;
    // The same first two entries without the third: the sum is 315 and the key 2 x 315 = 630.
    decode_palette_image({10, 20, 30, 1, 2, 3}, {255, 0}, two);
    file_context small = fresh_context();
    palette_fingerprint(which_file, two, small);
    EXPECT_EQ(small.palette_fingerprint_sum, 315u);
    EXPECT_EQ(palette_key(small), 630u);

    // A file that is not a palette image has no fingerprint of its own.
    zelkpng::State rgb;
    // A state never decoded, with only the colour type set to RGB.
    rgb.png_info.color_mode.color_type = 2;
    file_context none = fresh_context();
    palette_fingerprint(which_file, rgb, none);
    EXPECT_EQ(none.palette_fingerprinted, 0);
}

// The key wraps modulo 2^32.
TEST(ColorFacts, PaletteKeyWraps) {
    file_context ctx = fresh_context();
    ctx.palette_fingerprint_entries = 256;
    // 256 x 0x01000001 = 0x100000100; keeping the low 32 bits leaves 0x100.
    ctx.palette_fingerprint_sum = 0x01000001u;
    EXPECT_EQ(palette_key(ctx), 0x100u);
}

// Every still PNG of the corpus that libpng decodes passes the scan in the default mode; no PNG
// of the corpus, broken ones included, upsets it.
TEST(ChunkScan, CorpusStillImagesThatLibpngReadsAreAccepted) {
    const std::vector<tavik_test::CorpusEntry> files = tavik_test::corpus_index();
    // Skipping reports a missing corpus instead of passing silently over an empty list.
    if (files.empty()) GTEST_SKIP() << "corpus not found";
    for (const tavik_test::CorpusEntry& f : files) {
        if (f.format != "png") continue;
        SCOPED_TRACE(f.path);
        const Bytes input = tavik_test::read_all(tavik_test::corpus_dir() + "/" + f.path);
        file_context ctx = fresh_context();
        zelkpng::State state;
        // The scan runs on every PNG before any filter, so each file, broken or animated ones
        // included, must get through it. Only the check of its result is limited to the files
        // below.
        const uint8_t result = scan_png_chunks(input, state, ctx);
        if (f.malformed || ctx.animated || !png_bytes::libpng_decodes(input)) continue;
        // The product is widened to 64 bits first, because the product of two uint32_t values can
        // exceed 32 bits. Files over max_png_pixels are left out of the check.
        if (uint64_t(ctx.width) * ctx.height > max_png_pixels) continue;
        EXPECT_EQ(result, 0);
    }
}

namespace {

// `count` distinct colours (grey levels when `grey`), each pixel opaque unless `alpha` says else.
std::vector<uint8_t> colours(uint32_t count, bool grey, uint8_t alpha = 255) {
    // For colour, r is the low byte and g the high byte of i, so the first 65,536 values are
    // distinct; b = i * 7 kept to 8 bits only adds variety. Example: i = 300 gives (44, 1, 52).
    // Grey gives levels 0 to count - 1, distinct up to 256.
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t r = uint8_t(i), g = grey ? uint8_t(i) : uint8_t(i >> 8), b = grey ? uint8_t(i) : uint8_t(i * 7);
        out.insert(out.end(), {r, g, b, alpha});
    }
    return out;
}

}  // namespace

TEST(ColorTypeChoice, ByGreyTransparencyPaletteAndColourCount) {
    // Expected color_limit by case: 8192 for RGB and RGBA, 96 for opaque grey, 257 for translucent
    // grey and 256 for a palette file. With 200 RGB colours the image becomes a palette, while
    // 5,000 stay RGB. One alpha value shared by every pixel lets RGBA drop to RGB and translucent
    // grey drop to grey.
    const struct {
        const char* name;
        uint32_t colors;
        bool grey;
        uint8_t alpha;        // of every pixel
        uint8_t single_alpha;
        uint32_t file_type;   // of the file's header
        uint16_t plte_length; // from the chunk scan
        uint8_t color_type;
        uint32_t color_limit;
        uint16_t plte_after;
    } cases[] = {
        {"RGB, 200 colours", 200, false, 255, 0, 2, 0, 3, 8192, 0},
        {"RGB, 5,000 colours", 5000, false, 255, 0, 2, 0, 2, 8192, 0},
        {"RGB, 5,000 colours, suggested palette", 5000, false, 255, 0, 2, 768, 2, 8192, 0},
        {"RGBA, 5,000 colours", 5000, false, 128, 0, 6, 0, 6, 8192, 0},
        {"RGBA, 5,000 colours, one alpha value", 5000, false, 128, 1, 6, 0, 2, 8192, 0},
        {"grey, opaque, 50 levels", 50, true, 255, 0, 0, 0, 0, 96, 0},
        {"grey, opaque, 200 levels", 200, true, 255, 0, 0, 0, 0, 96, 0},
        {"grey, translucent, 100 colours", 100, true, 128, 0, 4, 0, 3, 257, 0},
        {"grey, translucent, 100 colours, one alpha value", 100, true, 128, 1, 4, 0, 0, 257, 0},
        {"palette file", 3, false, 255, 0, 3, 9, 3, 256, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> pixels = colours(c.colors, c.grey, c.alpha);
        zelkpng::State state;
        state.png_info.color_mode.color_type = c.file_type;
        // Only a palette file gets a codec palette: three identical entries, each push required to
        // return 0.
        for (int i = 0; c.file_type == 3 && i < 3; ++i)
            ASSERT_EQ(zelkpng::palette_push(state.png_info.color_mode, 1, 2, 3, 255), 0u);
        file_context ctx = fresh_context(mode_lossless);
        // The image is one row of `colors` pixels, so pixel_count equals the number of distinct
        // colours.
        ctx.width = c.colors;
        ctx.height = 1;
        ctx.pixel_count = c.colors;
        ctx.all_grey = c.grey;
        // Every pixel counts as translucent when alpha is below 255, and none does otherwise.
        ctx.translucent_count = c.alpha == 255 ? 0 : c.colors;
        ctx.single_alpha = c.single_alpha;
        // A suggested palette of 768 bytes on an RGB file must be cleared to 0. The palette file's
        // 9 must end at 3, matching the three entries pushed.
        ctx.plte_length = c.plte_length;
        ASSERT_EQ(choose_color_type(pixels.data(), state, ctx), result_ok);
        EXPECT_EQ(ctx.color_type, c.color_type);
        EXPECT_EQ(ctx.color_limit, c.color_limit);
        EXPECT_EQ(ctx.plte_length, c.plte_after);
        // Counting stops one past the limit: 200 grey levels against a limit of 96 report 97,
        // while 5,000 colours against 8192 report all 5,000.
        EXPECT_EQ(ctx.unique_colors, std::min(c.colors, c.color_limit + 1));
    }
}
