// Encoder failures and their codes, the deflate hook's codes, and the per-image tuning table
// seen through a whole encode.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "encode_test_helpers.h"
#include "reference_codecs.h"
#include "zelkpng_encoder_internal.h"

namespace {

using encode_test::Bytes;

// Fails with code 5 and leaves the output pointer and size untouched; the table expects the encode
// to report 5 and leave only the 33 bytes written before IDAT.
uint32_t hook_5(uint8_t**, size_t*, const uint8_t*, size_t, const zelkpng::PngCompressSettings*) { return 5; }
// Returns code 300, which is above 255, together with a 4-byte buffer; the table expects 300 to
// reach both the return value and state.error unchanged, with the output still 33 bytes.
uint32_t hook_300(uint8_t** out, size_t* size, const uint8_t*, size_t, const zelkpng::PngCompressSettings*) {
    *out = static_cast<uint8_t*>(std::malloc(4));  // a buffer handed back with a failure is still freed
    *size = 4;
    return 300;
}

// One failing configuration: setup edits a state already prepared for a 3x3 RGB encode through
// system zlib, code must match both the return value and state.error, and output_size is what the
// encode leaves.
struct ErrorCase {
    const char* name;
    std::function<void(zelkpng::State&, Bytes& image)> setup;
    uint32_t code;
    size_t output_size;  // bytes the encode leaves
};

TEST(EncodeErrors, CodesAndWhatIsLeft) {
    const Bytes list = {1, 1};
    const ErrorCase cases[] = {
        {"emit_palette with an empty palette", [](zelkpng::State& s, Bytes&) { s.encoder_settings.emit_palette = 1; }, 68, 0},
        {"palette of 257 entries",
         [](zelkpng::State& s, Bytes&) {
             // With auto colour off the encoder keeps palette type 3; 256 entries are pushed, then
             // the size is forced to 257, one more than an 8-bit index can address.
             s.encoder_settings.auto_color_mode = 0;
             s.png_info.color_mode.color_type = 3;
             for (int i = 0; i < 256; ++i) zelkpng::palette_push(s.png_info.color_mode, uint8_t(i), 0, 0, 255);
             s.png_info.color_mode.palette_size = 257;
         },
         68, 0},
        {"block type 3", [](zelkpng::State& s, Bytes&) { s.encoder_settings.deflate_settings.block_type = 3; }, 61, 0},
        {"hook missing", [](zelkpng::State& s, Bytes&) { s.encoder_settings.deflate_settings.deflate_hook = nullptr; }, 61, 33},
        {"interlace 2", [](zelkpng::State& s, Bytes&) { s.png_info.interlace_method = 2; }, 71, 0},
        {"filter strategy 15 without tuning", [](zelkpng::State& s, Bytes&) { s.encoder_settings.filter_strategy = 15; }, 88, 0},
        {"row list too short",
         [&list](zelkpng::State& s, Bytes&) {
             // Strategy 6 takes filter types from row_filters, but the list holds 2 entries for a
             // 3-row image.
             s.encoder_settings.filter_strategy = 6;
             s.encoder_settings.row_filters = list.data();
             s.encoder_settings.row_filter_count = list.size();
         },
         88, 0},
        {"raw mode without channels", [](zelkpng::State& s, Bytes&) { s.raw_mode.color_type = 5; }, 31, 0},
        {"hook fails with 5", [](zelkpng::State& s, Bytes&) { s.encoder_settings.deflate_settings.deflate_hook = hook_5; }, 5, 33},
        {"hook fails with 300", [](zelkpng::State& s, Bytes&) { s.encoder_settings.deflate_settings.deflate_hook = hook_300; }, 300, 33},
    };
    for (const ErrorCase& c : cases) {
        zelkpng::State state;
        state.encoder_settings.auto_color_mode = 0;
        state.png_info.color_mode.color_type = 2;
        state.encoder_settings.deflate_settings.deflate_hook = encode_test::system_zlib_hook;
        Bytes image = encode_test::make_rgba(3, 3, [](uint32_t x, uint32_t y) { return x * 0x10203000u + y * 40 + 200; });
        // Setup runs after the shared defaults, so each case overrides only what it names.
        c.setup(state, image);
        uint8_t* out = nullptr;
        size_t size = 0;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelkpng::encode_png(&out, &size, image.data(), 3, 3, state, zelkpng::PaletteOrderSettings()), c.code);
        EXPECT_EQ(state.error, c.code) << c.name;
        EXPECT_EQ(size, c.output_size) << c.name;
        // 33 bytes is the 8-byte signature plus IHDR (4 length, 4 type, 13 data, 4 CRC); the type
        // starts at offset 8 + 4 = 12.
        if (c.output_size == 33) {
            EXPECT_EQ(std::memcmp(out + 12, "IHDR", 4), 0) << c.name;  // ends after IHDR
        }
        // The output pointer must be null exactly when nothing was left.
        EXPECT_EQ(out == nullptr, size == 0) << c.name;
        std::free(out);
    }
}

// A raw mode of an invalid depth is refused without reading the image: its raw size (all the
// vector must hold) is smaller than what 8 or 16-bit samples would read.
TEST(EncodeErrors, InvalidRawDepthIsRefusedWithoutReadingTheImage) {
    const struct {
        uint32_t color_type, bit_depth, code;
    } modes[] = {{6, 4, 37}, {2, 1, 37}, {4, 2, 37}, {0, 3, 37}, {3, 16, 37}};
    for (const auto& m : modes) {
        SCOPED_TRACE(testing::Message() << "type " << m.color_type << " depth " << m.bit_depth);
        zelkpng::State state;
        state.raw_mode.color_type = m.color_type;
        state.raw_mode.bit_depth = m.bit_depth;
        state.encoder_settings.deflate_settings.block_type = 0;
        // The buffer holds only the raw size of the invalid mode, so reading it as 8 or 16-bit
        // samples would overrun it.
        Bytes image(zelkpng::raw_image_size(8, 8, state.raw_mode), 0x7F), out;
        EXPECT_EQ(zelkpng::encode_png_to_vector(out, image, 8, 8, state, zelkpng::PaletteOrderSettings()), m.code);
        EXPECT_EQ(state.error, m.code);
        EXPECT_TRUE(out.empty());
    }
}

TEST(EncodeErrors, ShortImageLeavesOutputAndStateAlone) {
    zelkpng::State state;
    // A 2x3 RGBA image needs 24 bytes; this one has 23.
    Bytes image(4 * 6 - 1, 9), out = {1, 2, 3};
    // The code is only returned: out keeps its earlier contents and state.error keeps its starting
    // value of 1.
    EXPECT_EQ(zelkpng::encode_png_to_vector(out, image, 2, 3, state, zelkpng::PaletteOrderSettings()), 84u);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    EXPECT_EQ(state.error, 1u);
}

TEST(EncodeErrors, ResultByteNeverTurnsAFailureIntoSuccess) {
    // Codes 0 to 255 map to themselves and larger codes to 1; for 256 the low byte alone would be
    // 0, which would read as success.
    struct Case { uint32_t code; uint8_t byte; } cases[] = {{0, 0}, {1, 1}, {88, 88}, {255, 255}, {256, 1}, {300, 1}, {0x80000000u, 1}};
    for (const Case& c : cases) EXPECT_EQ(zelkpng::error_result_byte(c.code), c.byte) << c.code;
}

// An opaque RGBA image whose first 30 % of rows sum to `key`.
Bytes image_with_checksum(uint32_t w, uint32_t h, uint32_t key) {
    Bytes img = encode_test::make_rgba(w, h, [](uint32_t x, uint32_t y) {
        uint32_t v = (x * 13 + y * 7 + (x * y) % 17) & 255;
        // Channels are packed red in the top byte down to alpha 255 in the low byte.
        return v << 24 | ((x * 3) & 255) << 16 | ((y * 5 + x) & 255) << 8 | 255u;
    });
    int64_t diff = int64_t(key) - int64_t(zelkpng::tuning_checksum(img.data(), w, h));
    // Only colour bytes of the first h*30/100 rows are moved, each by as much of diff as fits in
    // 0..255, with alpha skipped so the image stays opaque; for 100x200 that is 60 rows, or 24000
    // bytes.
    for (size_t i = 0; diff != 0 && i < size_t(w) * (h * 30 / 100) * 4; ++i) {
        if (i % 4 == 3) continue;
        int64_t step = std::max<int64_t>(-img[i], std::min<int64_t>(255 - img[i], diff));
        img[i] = static_cast<uint8_t>(img[i] + step);
        diff -= step;
    }
    return img;
}

TEST(EncodeTuning, AKeyedImageRunsTheTrialsOfItsTableRow) {
    const uint32_t w = 100, h = 200, key = 3389974;  // chain 704, lazy and nice 96, good 8, row trials
    Bytes keyed = image_with_checksum(w, h, key);
    ASSERT_EQ(zelkpng::tuning_checksum(keyed.data(), w, h), key);
    Bytes missed = keyed;
    // Moves the first red byte by one, up or down at 255, so the checksum no longer equals the
    // key.
    missed[0] = missed[0] == 255 ? 254 : missed[0] + 1;

    zelkpng::PngColorMode rgba8;
    // Filters directly with an explicit strategy and tuning; each row is one filter byte plus 400
    // sample bytes, so 200 * 401 = 80200 bytes.
    auto direct = [&](const Bytes& img, uint32_t strategy, zelkpng::DeflateTuning tuning) {
        zelkpng::PngEncoderSettings settings;
        settings.filter_strategy = strategy;
        Bytes out(h * (w * 4 + 1));
        EXPECT_EQ(zelkpng::filter_rows(out.data(), img.data(), w, h, rgba8, settings, false, tuning), 0u);
        return out;
    };
    // A whole encode at strategy 8 with auto colour off, returning the filtered rows taken back
    // out of the PNG.
    auto encoded = [&](const Bytes& img) {
        encode_test::EncodeRequest req;
        req.filter_strategy = 8;
        req.auto_color = 0;
        Bytes png;
        EXPECT_EQ(encode_test::encode(req, img, w, h, png), 0u);
        return tavik_test::png_filtered_rows(png);
    };
    // The tuning matches the table row named beside key, run under strategy 9.
    Bytes tuned = direct(keyed, 9, {704, 96, 8, 1});
    ASSERT_NE(tuned, direct(keyed, 8, {}));  // otherwise the check below would show nothing
    // Strategy 8 must pick up that row for the keyed image and fall back to plain strategy 8 once
    // the key misses.
    EXPECT_EQ(encoded(keyed), tuned);
    EXPECT_EQ(encoded(missed), direct(missed, 8, {}));
}

}  // namespace
