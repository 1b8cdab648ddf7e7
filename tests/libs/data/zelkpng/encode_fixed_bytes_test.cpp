// With stored deflate blocks and a fixed filter type the whole file is determined: these small
// images are checked byte for byte (chunk CRCs and the Adler-32 from system zlib).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "encode_test_helpers.h"
#include "png_builders.h"
#include "zelkpng_internal.h"

namespace {

using encode_test::Bytes;

void put32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The expected file: signature, IHDR, the given chunks, one IDAT of one stored block, IEND.
Bytes expected_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type, std::vector<zelkpng_test::Chunk> before_idat,
                   const Bytes& filtered, std::vector<zelkpng_test::Chunk> after_idat = {}) {
    Bytes z = {0x78, 0xDA, 1, static_cast<uint8_t>(filtered.size()), static_cast<uint8_t>(filtered.size() >> 8),
               static_cast<uint8_t>(~filtered.size()), static_cast<uint8_t>(~filtered.size() >> 8)};
    z.insert(z.end(), filtered.begin(), filtered.end());
    put32(z, static_cast<uint32_t>(adler32(1, filtered.data(), static_cast<uInt>(filtered.size()))));
    std::vector<zelkpng_test::Chunk> chunks = {{"IHDR", zelkpng_test::ihdr_data(w, h, depth, color_type)}};
    chunks.insert(chunks.end(), before_idat.begin(), before_idat.end());
    chunks.push_back({"IDAT", z});
    chunks.insert(chunks.end(), after_idat.begin(), after_idat.end());
    chunks.push_back({"IEND", {}});
    return zelkpng_test::make_png(chunks);
}

struct FixedCase {
    const char* name;
    uint32_t w, h;
    Bytes rgba;
    bool auto_color;
    uint32_t color_type, depth;  // requested when auto_color is false
    uint32_t strategy;
    Bytes expected;
};

std::vector<FixedCase> fixed_cases() {
    std::vector<FixedCase> cases;
    // RGB 8, None: each row is its filter byte and the samples.
    cases.push_back({"rgb8 none", 2, 2, {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255}, false, 2, 8, 0,
                     expected_png(2, 2, 8, 2, {}, {0, 10, 20, 30, 40, 50, 60, 0, 70, 80, 90, 1, 2, 3})});
    // Grey 8, Paeth: without a row above it predicts the left byte; below, the byte above wins.
    cases.push_back({"grey8 paeth", 3, 2, {5, 5, 5, 255, 9, 9, 9, 255, 200, 200, 200, 255, 7, 7, 7, 255, 7, 7, 7, 255, 7, 7, 7, 255},
                     false, 0, 8, 4, expected_png(3, 2, 8, 0, {}, {4, 5, 4, 191, 4, 2, 254, 63})});
    // Two colours, the first transparent: the automatic mode gives a 1-bit palette whose tRNS
    // lists the one translucent entry; Up subtracts the padded row above.
    Bytes two;
    for (int i = 0; i < 12; ++i) {
        bool red = i % 4 == 1 || i % 4 == 2 || i >= 8;
        Bytes px = red ? Bytes{255, 0, 0, 255} : Bytes{0, 0, 0, 0};
        two.insert(two.end(), px.begin(), px.end());
    }
    cases.push_back({"palette 1-bit with tRNS, up", 4, 3, two, true, 0, 0, 2,
                     expected_png(4, 3, 1, 3, {{"PLTE", {0, 0, 0, 255, 0, 0}}, {"tRNS", {0}}},
                                  {2, 0x60, 2, 0x00, 2, 0x90})});
    return cases;
}

TEST(EncodeFixedBytes, StoredBlocksWithFixedFilters) {
    std::vector<Bytes> files;
    for (const FixedCase& c : fixed_cases()) {
        encode_test::EncodeRequest req;
        req.filter_strategy = c.strategy;
        req.stored = true;
        req.auto_color = c.auto_color;
        req.requested.color_type = c.color_type;
        req.requested.bit_depth = c.depth;
        Bytes png;
        ASSERT_EQ(encode_test::encode(req, c.rgba, c.w, c.h, png), 0u) << c.name;
        EXPECT_EQ(png, c.expected) << c.name;
        files.push_back(png);
    }
    EXPECT_TRUE(encode_test::pngcheck_passes(files));
}

// Unknown chunks go back at their three places, bKGD follows tRNS.
TEST(EncodeFixedBytes, ChunkOrderWithBackgroundAndUnknownChunks) {
    const std::vector<zelkpng_test::Chunk> unknown = {{"teXa", {1}}, {"teXb", {2, 2}}, {"teXc", {}}};
    zelkpng::State state;
    state.encoder_settings.auto_color_mode = 0;
    state.encoder_settings.filter_strategy = 0;
    state.encoder_settings.deflate_settings.block_type = 0;
    state.png_info.color_mode.color_type = 2;
    state.png_info.color_mode.key_defined = 1;
    state.png_info.color_mode.key_red = 1;
    state.png_info.color_mode.key_green = 2;
    state.png_info.color_mode.key_blue = 3;
    state.png_info.has_background = 1;
    state.png_info.background_red = 0x0102;
    state.png_info.background_green = 3;
    state.png_info.background_blue = 4;
    for (int i = 0; i < 3; ++i) {
        Bytes whole = zelkpng_test::make_png({unknown[i]});
        whole.erase(whole.begin(), whole.begin() + 8);  // the chunk without the signature
        state.png_info.unknown_chunks[i] = static_cast<uint8_t*>(std::malloc(whole.size()));
        std::memcpy(state.png_info.unknown_chunks[i], whole.data(), whole.size());
        state.png_info.unknown_chunk_sizes[i] = whole.size();
    }
    Bytes image = {1, 2, 3, 255}, png;
    ASSERT_EQ(zelkpng::encode_png_to_vector(png, image, 1, 1, state, zelkpng::PaletteOrderSettings()), 0u);
    EXPECT_EQ(png, expected_png(1, 1, 8, 2,
                                {unknown[0], {"tRNS", {0, 1, 0, 2, 0, 3}}, {"bKGD", {1, 2, 0, 3, 0, 4}}, unknown[1]},
                                {0, 1, 2, 3}, {unknown[2]}));
    EXPECT_TRUE(encode_test::pngcheck_passes({png}));
}

TEST(EncodeFixedBytes, StoredBlocksSplitAt65535Bytes) {
    struct Case { size_t size; std::vector<size_t> blocks; } cases[] = {{65535, {65535}}, {65536, {65535, 1}}, {1, {1}}};
    for (const Case& c : cases) {
        Bytes data(c.size);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        zelkpng::ByteBuffer out;
        ASSERT_EQ(zelkpng::deflate_store_only(out, data.data(), data.size()), 0u);
        size_t pos = 0, done = 0;
        for (size_t k = 0; k < c.blocks.size(); ++k) {
            size_t n = c.blocks[k];
            ASSERT_LE(pos + 5 + n, out.size);
            EXPECT_EQ(out.data[pos], k + 1 == c.blocks.size() ? 1 : 0);
            EXPECT_EQ(out.data[pos + 1] | out.data[pos + 2] << 8, int(n));
            EXPECT_EQ(out.data[pos + 3] | out.data[pos + 4] << 8, int(~n & 0xFFFF));
            EXPECT_EQ(std::memcmp(out.data + pos + 5, data.data() + done, n), 0);
            pos += 5 + n;
            done += n;
        }
        EXPECT_EQ(pos, out.size);
        zelkpng::byte_buffer_release(out);
    }
}

}  // namespace
