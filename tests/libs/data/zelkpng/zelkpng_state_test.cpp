// The codec's records: defaults, colour-mode helpers, deep copies and release.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "zelkpng_internal.h"

using namespace zelkpng;

// A State built with no setup call must already carry these values. The encoder's deflate hook
// starts null.
TEST(ZelkpngState, FreshStateHasDefaults) {
    State state;
    EXPECT_EQ(state.error, kFreshState);
    EXPECT_EQ(state.raw_mode.color_type, 6u);
    EXPECT_EQ(state.raw_mode.bit_depth, 8u);
    EXPECT_EQ(state.decoder_settings.convert_to_raw, 1u);
    EXPECT_EQ(state.encoder_settings.filter_strategy, 8u);
    EXPECT_EQ(state.encoder_settings.auto_color_mode, 1u);
    EXPECT_EQ(state.encoder_settings.clean_transparent, 1u);
    EXPECT_EQ(state.encoder_settings.deflate_settings.block_type, 2u);
    EXPECT_EQ(state.encoder_settings.deflate_settings.deflate_hook, nullptr);
}

// Each case is {colour type, bit depth, expected code}. Code 0 accepts the pair. Code 37 refuses a
// depth that the colour type does not allow (palette at 16, RGB at 4). Code 31 refuses a colour
// type the format does not have (1 and 7).
TEST(ZelkpngState, ValidateColorDepth) {
    struct Case {
        uint32_t type, depth, code;
    } cases[] = {{3, 16, 37}, {1, 8, 31}, {0, 16, 0}, {0, 2, 0}, {2, 4, 37}, {4, 8, 0}, {6, 16, 0}, {3, 8, 0}, {7, 8, 31}};
    // The streamed type/depth pair names the failing case in the gtest message.
    for (auto& c : cases) EXPECT_EQ(validate_color_depth(c.type, c.depth), c.code) << c.type << "/" << c.depth;
}

TEST(ZelkpngState, RawImageSize) {
    PngColorMode grey1;
    grey1.color_type = 0;
    grey1.bit_depth = 1;
    // Three 1-bit grey pixels in two rows make 6 bits, which round up to 1 byte. The size is
    // counted over the whole image, not per padded row, which would give 2 bytes.
    EXPECT_EQ(raw_image_size(3, 2, grey1), 1u);
    PngColorMode rgba16;
    rgba16.bit_depth = 16;
    // The default colour type is 6, so one pixel of four 16-bit channels takes 8 bytes.
    EXPECT_EQ(raw_image_size(1, 1, rgba16), 8u);
    PngColorMode odd;
    odd.color_type = 7;
    // Colour type 7 has no channel count, so the size comes out as 0.
    EXPECT_EQ(raw_image_size(10, 10, odd), 0u);
}

TEST(ZelkpngState, SameColorModeComparesKeyOnlyWhenDefined) {
    PngColorMode a, b;
    a.color_type = b.color_type = 2;
    b.key_red = 5;
    // While neither mode defines a key, the differing key_red is ignored. Once both define one, it
    // is compared.
    EXPECT_TRUE(same_color_mode(a, b));
    a.key_defined = b.key_defined = 1;
    EXPECT_FALSE(same_color_mode(a, b));
}

TEST(ZelkpngState, CopyColorModeAndPalettePush) {
    PngColorMode none, copy;
    // Copying a mode with no palette leaves the copy's palette null.
    ASSERT_EQ(copy_color_mode(copy, none), kOk);
    EXPECT_EQ(copy.palette, nullptr);

    PngColorMode pal;
    pal.color_type = 3;
    ASSERT_EQ(palette_push(pal, 1, 2, 3, 4), kOk);
    ASSERT_EQ(palette_push(pal, 5, 6, 7, 255), kOk);
    ASSERT_EQ(copy_color_mode(copy, pal), kOk);
    // The copy owns a palette buffer of its own with the same entries.
    EXPECT_NE(copy.palette, pal.palette);
    EXPECT_EQ(copy.palette_size, 2u);
    EXPECT_TRUE(same_color_mode(copy, pal));
    // The first entry's alpha of 4 is below 255, so the palette counts as translucent.
    EXPECT_TRUE(palette_has_translucency(pal));
    copy.palette[3] = 9;
    // Changing one palette byte of the copy breaks equality, so palette contents are compared, not
    // only sizes.
    EXPECT_FALSE(same_color_mode(copy, pal));
    // Each mode frees its own buffer. Release also resets the pointer to null and the size to 0.
    palette_release(copy);
    palette_release(pal);
    EXPECT_EQ(pal.palette, nullptr);
    EXPECT_EQ(pal.palette_size, 0u);
}

TEST(ZelkpngState, StatesCopyDeeply) {
    State a;
    a.raw_mode.color_type = 3;
    ASSERT_EQ(palette_push(a.raw_mode, 10, 20, 30, 40), kOk);
    ASSERT_EQ(palette_push(a.encoded_mode, 1, 1, 1, 1), kOk);
    ASSERT_EQ(palette_push(a.png_info.color_mode, 2, 2, 2, 2), kOk);
    ASSERT_EQ(info_add_text(a.png_info, "Title", "hello"), kOk);
    ASSERT_EQ(info_add_itext(a.png_info, "k", "en", "tk", "text"), kOk);
    // A chunk of length 0, type "abcd" and zero CRC bytes, 12 bytes in all. It is stored in
    // unknown-chunk list 1, which grows to 12 bytes.
    uint8_t chunk[12] = {0, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0};
    ASSERT_EQ(chunk_append_copy(&a.png_info.unknown_chunks[1], &a.png_info.unknown_chunk_sizes[1], chunk), kOk);
    // A non-default error value shows that the copy carries the field over.
    a.error = 0;

    // The copy must duplicate every owned buffer of a: all three palettes, the text and itext
    // strings, and the unknown chunks.
    State b(a);
    EXPECT_EQ(b.error, 0u);
    EXPECT_NE(b.raw_mode.palette, a.raw_mode.palette);
    EXPECT_TRUE(same_color_mode(b.raw_mode, a.raw_mode));
    EXPECT_NE(b.encoded_mode.palette, a.encoded_mode.palette);
    EXPECT_NE(b.png_info.color_mode.palette, a.png_info.color_mode.palette);
    ASSERT_EQ(b.png_info.text_count, 1u);
    EXPECT_STREQ(b.png_info.text_strings[0], "hello");
    EXPECT_NE(b.png_info.text_keys[0], a.png_info.text_keys[0]);
    ASSERT_EQ(b.png_info.itext_count, 1u);
    EXPECT_STREQ(b.png_info.itext_languages[0], "en");
    ASSERT_EQ(b.png_info.unknown_chunk_sizes[1], 12u);
    EXPECT_NE(b.png_info.unknown_chunks[1], a.png_info.unknown_chunks[1]);

    State c;
    c = b;
    // Self-assignment must leave c's buffers intact, so the itext string still reads "text"
    // afterwards.
    c = c;
    EXPECT_STREQ(c.png_info.itext_strings[0], "text");
    // Every copy frees its own buffers when it goes (the sanitizer build checks this).
}

// This record takes its defaults from state_defaults and gives its buffers back through
// state_release. After release the palette is null and the text count is 0.
TEST(ZelkpngState, StackStateDefaultsAndRelease) {
    ZelkPNGState state;
    state_defaults(state);
    ASSERT_EQ(palette_push(state.raw_mode, 1, 2, 3, 4), kOk);
    ASSERT_EQ(info_add_text(state.png_info, "a", "b"), kOk);
    state_release(state);
    EXPECT_EQ(state.raw_mode.palette, nullptr);
    EXPECT_EQ(state.png_info.text_count, 0u);
}

TEST(ZelkpngState, PalettePushRefusesA257thEntry) {
    PngColorMode mode;
    // 256 pushes fill the palette exactly.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(palette_push(mode, uint8_t(i), 0, 0, 255), kOk);
    // A 257th push fails and leaves the size at 256.
    EXPECT_NE(palette_push(mode, 0, 0, 0, 0), kOk);
    EXPECT_EQ(mode.palette_size, 256u);
    palette_release(mode);
}

TEST(ZelkpngState, CompareDistinctColors) {
    EXPECT_EQ(compare_distinct_colors(1, 2), -1);
    // The comparison is unsigned: 0x80000000 sorts above 1, where as a signed value it would sort
    // below.
    EXPECT_EQ(compare_distinct_colors(0x80000000u, 1), 1);
    // Equal colours must end the process. EXPECT_DEATH runs the call in a child process.
    EXPECT_DEATH(compare_distinct_colors(7, 7), "");
}

// Every error code has a text of its own; other numbers, such as a deflate hook's codes, read as
// unknown.
TEST(ZelkpngState, ErrorTextsAreDistinct) {
    std::set<std::string> seen;
    // Codes 0 to 255 are scanned. Every text other than "unknown error" must be new to the set.
    for (uint32_t code = 0; code < 256; ++code) {
        const std::string text = zelkpng::error_text(code);
        if (text == "unknown error") continue;
        EXPECT_TRUE(seen.insert(text).second) << code << " " << text;
    }
    EXPECT_STREQ(zelkpng::error_text(zelkpng::kOk), "ok");
    EXPECT_STREQ(zelkpng::error_text(zelkpng::kCrcMismatch), "chunk CRC mismatch");
    EXPECT_STREQ(zelkpng::error_text(1000), "unknown error");
}
