// The decoder against libpng over the conformance images, and its refusals of malformed data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelkpng_internal.h"
#include "png_builders.h"

using namespace zelkpng;
using namespace zelkpng_test;

namespace {

std::string base(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

uint32_t decode(const std::vector<uint8_t>& png, std::vector<uint8_t>& out, uint32_t& w, uint32_t& h,
                State& state) {
    return decode_png_to_vector(out, w, h, state, png);
}

uint32_t decode_code(const std::vector<uint8_t>& png) {
    State state;
    std::vector<uint8_t> out;
    uint32_t w = 0, h = 0;
    return decode(png, out, w, h, state);
}

// Scanline data of an image whose rows are all filter type 0 with the given byte.
std::vector<uint8_t> plain_rows(uint32_t rows, uint32_t row_bytes, uint8_t value = 0x55) {
    std::vector<uint8_t> d;
    for (uint32_t y = 0; y < rows; ++y) {
        d.push_back(0);
        d.insert(d.end(), row_bytes, value);
    }
    return d;
}

// A valid 4 x 2 grey 8-bit image with its chunks, for cases that change one thing.
std::vector<Chunk> grey_image_chunks() {
    return {{"IHDR", ihdr_data(4, 2, 8, 0)}, {"IDAT", zlib_compress(plain_rows(2, 4))}, {"IEND", {}}};
}

bool is_valid_conformance_file(const std::string& path) {
    std::string name = base(path);
    return path.find("/pngsuite/") == std::string::npos || name[0] != 'x';
}

// Valid files the decoder refuses by design: the Adler-32 is read from the last 4 bytes of the
// joined IDAT data, so zlib data padded after the end of its stream fails the check (58).
bool refused_by_design(const std::string& path) { return base(path) == "padded_idat.png"; }

}  // namespace

TEST(ZelkpngDecode, PixelsEqualLibpngOverTheConformanceImages) {
    auto files = corpus_pngs("png-conformance/pngsuite");
    auto chunks = corpus_pngs("png-conformance/chunks");
    files.insert(files.end(), chunks.begin(), chunks.end());
    if (files.empty()) GTEST_SKIP() << "corpus not found";
    int compared = 0;
    for (const std::string& path : files) {
        if (!is_valid_conformance_file(path)) continue;
        std::vector<uint8_t> png = tavik_test::read_all(path);
        if (refused_by_design(path)) {
            EXPECT_EQ(decode_code(png), kAdlerMismatch) << path;
            continue;
        }
        for (bool own_mode : {false, true}) {
            ReferenceImage ref;
            ASSERT_TRUE(libpng_decode(png, own_mode, ref)) << path;
            State state;
            state.decoder_settings.convert_to_raw = own_mode ? 0 : 1;
            std::vector<uint8_t> out;
            uint32_t w = 0, h = 0;
            ASSERT_EQ(decode(png, out, w, h, state), kOk) << path;
            EXPECT_EQ(state.error, kOk);
            EXPECT_EQ(w, ref.width) << path;
            EXPECT_EQ(h, ref.height) << path;
            EXPECT_TRUE(out == ref.pixels) << path << (own_mode ? " own mode" : " RGBA 8");
            if (own_mode) {
                EXPECT_EQ(state.raw_mode.color_type, uint32_t(ref.color_type)) << path;
                EXPECT_EQ(state.raw_mode.bit_depth, uint32_t(ref.bit_depth)) << path;
            }
        }
        ++compared;
    }
    EXPECT_GT(compared, 150);
}

TEST(ZelkpngDecode, HeaderAndChunkRefusals) {
    std::vector<uint8_t> valid = make_png(grey_image_chunks());
    ASSERT_EQ(decode_code(valid), kOk);

    struct Case {
        std::string name;
        std::vector<uint8_t> png;
        uint32_t code;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, kNoData});
    cases.push_back({"32 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 32), kDataTooShort});
    cases.push_back({"signature and IHDR only", std::vector<uint8_t>(valid.begin(), valid.begin() + 33),
                     kChunkHeaderPastEnd});
    {
        auto png = valid;
        png[0] = 0;
        cases.push_back({"bad signature", png, kBadSignature});
    }
    {
        auto png = make_png({{"IHDR", ihdr_data(0, 2, 8, 0)}, {"IEND", {}}});
        png[29] ^= 1;  // the CRC is wrong too: the zero check comes first
        cases.push_back({"width 0", png, kZeroDimension});
    }
    {
        auto png = valid;
        png[20] ^= 1;
        cases.push_back({"IHDR CRC", png, kCrcMismatch});
    }
    auto with = [](std::vector<Chunk> chunks, size_t at, Chunk extra) {
        chunks.insert(chunks.begin() + at, extra);
        return make_png(chunks);
    };
    cases.push_back({"IHDR of 14 bytes", make_png({{"IHDR", std::vector<uint8_t>(14, 1)}}), kBadIhdrLength});
    cases.push_back({"first chunk not IHDR", make_png({{"IHDX", ihdr_data(4, 2, 8, 0)}}), kFirstChunkNotIhdr});
    cases.push_back({"colour type 1", make_png({{"IHDR", ihdr_data(4, 2, 8, 1)}}), kBadColorType});
    cases.push_back({"RGB 4-bit", make_png({{"IHDR", ihdr_data(4, 2, 4, 2)}}), kBadBitDepth});
    cases.push_back({"interlace 2", make_png({{"IHDR", ihdr_data(4, 2, 8, 0, 2)}}), kBadInterlaceMethod});
    {
        auto d = ihdr_data(4, 2, 8, 0);
        d[10] = 1;
        cases.push_back({"compression method 1", make_png({{"IHDR", d}}), kBadCompressionMethod});
        d[10] = 0;
        d[11] = 1;
        cases.push_back({"filter method 1", make_png({{"IHDR", d}}), kBadFilterMethod});
    }
    cases.push_back({"width * height over the limit",
                     make_png({{"IHDR", ihdr_data(65536, 65536, 8, 0)}, {"IEND", {}}}), kImageTooLarge});
    cases.push_back({"16384 x 16384 is over 268,435,455 pixels",
                     make_png({{"IHDR", ihdr_data(16384, 16384, 1, 0)}, {"IEND", {}}}), kImageTooLarge});
    cases.push_back({"second IHDR", with(grey_image_chunks(), 1, {"IHDR", ihdr_data(4, 2, 8, 0)}),
                     kUnknownCriticalChunk});
    cases.push_back({"unknown critical chunk", with(grey_image_chunks(), 1, {"ABCD", {1}}), kUnknownCriticalChunk});
    cases.push_back({"unknown ancillary chunk", with(grey_image_chunks(), 1, {"abCD", {1}}), kOk});
    cases.push_back({"tRNS of 4 bytes in grey", with(grey_image_chunks(), 1, {"tRNS", {0, 1, 0, 2}}), kOk});
    cases.push_back({"tRNS in grey with alpha",
                     make_png({{"IHDR", ihdr_data(1, 1, 8, 4)}, {"tRNS", {0, 0}}, {"IDAT", zlib_compress({0, 1, 2})},
                               {"IEND", {}}}),
                     kTrnsWithAlpha});
    {
        auto palette_chunks = [](std::vector<uint8_t> plte, std::vector<uint8_t> trns) {
            std::vector<Chunk> c = {{"IHDR", ihdr_data(2, 1, 8, 3)}, {"PLTE", plte}};
            if (!trns.empty()) c.push_back({"tRNS", trns});
            c.push_back({"IDAT", zlib_compress({0, 0, 1})});
            c.push_back({"IEND", {}});
            return make_png(c);
        };
        cases.push_back({"palette tRNS longer than PLTE", palette_chunks(std::vector<uint8_t>(6, 9), {1, 2, 3}), kBadPalette});
        cases.push_back({"PLTE of 771 bytes", palette_chunks(std::vector<uint8_t>(771, 9), {}), kBadPalette});
        cases.push_back({"PLTE of 770 bytes", palette_chunks(std::vector<uint8_t>(770, 9), {}), kOk});
        cases.push_back({"palette image without PLTE",
                         make_png({{"IHDR", ihdr_data(2, 1, 8, 3)}, {"IDAT", zlib_compress({0, 0, 1})}, {"IEND", {}}}),
                         kMissingPalette});
        cases.push_back({"palette image with an empty PLTE", palette_chunks({1, 2}, {}), kMissingPalette});
    }
    {
        auto png = valid;
        png[png.size() - 13] ^= 1;  // last byte of the IDAT CRC
        cases.push_back({"IDAT CRC", png, kCrcMismatch});
        auto chunks = grey_image_chunks();
        chunks.insert(chunks.begin() + 1, {"zzZz", {}});
        auto after_unknown = make_png(chunks);
        after_unknown[after_unknown.size() - 13] ^= 1;
        cases.push_back({"IDAT CRC after an unknown ancillary chunk", after_unknown, kOk});
    }
    {
        auto png = valid;
        png[33] = 0x80;  // IDAT length with its top bit set
        cases.push_back({"chunk length 2^31", png, kChunkLengthTooLarge});
        png[33] = 0;
        png[35] = 0x7F;
        cases.push_back({"chunk past the end", png, kChunkPastEnd});
        cases.push_back({"no IEND", std::vector<uint8_t>(valid.begin(), valid.end() - 12), kChunkHeaderPastEnd});
    }
    {
        auto chunks = grey_image_chunks();
        chunks[1].data.push_back(0);  // a byte after the zlib stream: the trailer read is off
        cases.push_back({"bytes after the zlib stream", make_png(chunks), kAdlerMismatch});
        chunks = grey_image_chunks();
        chunks[1].data.back() ^= 1;
        cases.push_back({"Adler-32", make_png(chunks), kAdlerMismatch});
        chunks = grey_image_chunks();
        chunks[1].data = {0x78};
        cases.push_back({"zlib data of 1 byte", make_png(chunks), kZlibDataTooShort});
        chunks[1].data = {0x78, 0x9D};
        cases.push_back({"zlib header check", make_png(chunks), kZlibHeaderCheck});
        chunks[1].data = {0x88, 0x98};
        cases.push_back({"zlib window field 8", make_png(chunks), kZlibHeaderMethod});
        chunks[1].data = {0x78, 0xBB};
        cases.push_back({"zlib preset dictionary", make_png(chunks), kZlibPresetDictionary});
        chunks = grey_image_chunks();
        chunks[1].data.resize(chunks[1].data.size() - 6);
        cases.push_back({"truncated zlib stream", make_png(chunks), kInflateFailed});
        chunks[1].data = zlib_compress(plain_rows(1, 4));
        cases.push_back({"one row short", make_png(chunks), kInflatedSizeMismatch});
        chunks[1].data = zlib_compress(plain_rows(3, 4));
        cases.push_back({"one row too many", make_png(chunks), kInflatedSizeMismatch});
        auto rows = plain_rows(2, 4);
        rows[5] = 5;
        chunks[1].data = zlib_compress(rows);
        cases.push_back({"filter type 5", make_png(chunks), kBadFilterType});
    }
    for (const Case& c : cases) EXPECT_EQ(decode_code(c.png), c.code) << c.name;
}

TEST(ZelkpngDecode, DecompressionBombStopsAtTheDeclaredSize) {
    // A 1 x 1 image whose IDAT inflates to 32 MB: refused without inflating past the image.
    std::vector<uint8_t> huge(size_t(32) << 20, 0);
    auto png = make_png({{"IHDR", ihdr_data(1, 1, 8, 0)}, {"IDAT", zlib_compress(huge, 9)}, {"IEND", {}}});
    EXPECT_EQ(decode_code(png), kInflatedSizeMismatch);
}

TEST(ZelkpngDecode, SmallLayouts) {
    // A 1 x 1 Adam7 image: only the first pass holds data.
    auto adam7 = make_png({{"IHDR", ihdr_data(1, 1, 8, 2, 1)}, {"IDAT", zlib_compress({0, 10, 20, 30})}, {"IEND", {}}});
    std::vector<uint8_t> out = {1, 2};
    State state;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(decode(adam7, out, w, h, state), kOk);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 10, 20, 30, 255}));  // appended after what was there

    // Grey 1-bit of width 3: one byte per scanline row, 3 bits per row in the raw image.
    auto grey1 = make_png({{"IHDR", ihdr_data(3, 2, 1, 0)}, {"IDAT", zlib_compress({0, 0xA0, 0, 0x60})}, {"IEND", {}}});
    State own;
    own.decoder_settings.convert_to_raw = 0;
    out.clear();
    ASSERT_EQ(decode(grey1, out, w, h, own), kOk);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xAC}));  // 101 011, padded with zero bits
    EXPECT_EQ(own.raw_mode.color_type, 0u);
    EXPECT_EQ(own.raw_mode.bit_depth, 1u);
}

TEST(ZelkpngDecode, ConversionTargets) {
    auto png = make_png(grey_image_chunks());
    std::vector<uint8_t> out = {9};
    uint32_t w = 0, h = 0;
    State grey16;
    grey16.raw_mode.color_type = 0;
    grey16.raw_mode.bit_depth = 16;
    EXPECT_EQ(decode(png, out, w, h, grey16), kUnsupportedRawMode);
    EXPECT_EQ(grey16.error, kOk);  // the conversion check is returned, not stored
    EXPECT_EQ(out, std::vector<uint8_t>{9});

    ASSERT_EQ(decode_png_with_mode(out, w, h, png.data(), png.size(), 2, 16), kOk);
    EXPECT_EQ(out.size(), 1u + 8 * 6);
    EXPECT_EQ(out[1], 0x55);
    uint8_t* buffer = nullptr;
    ASSERT_EQ(decode_png_buffer(&buffer, w, h, png.data(), png.size(), 0, 8), kOk);
    EXPECT_EQ(buffer[7], 0x55);
    std::free(buffer);
    EXPECT_EQ(decode_png_buffer(&buffer, w, h, png.data(), 5, 0, 8), kDataTooShort);
    EXPECT_EQ(buffer, nullptr);
}

// RGB and RGBA targets pass the conversion check at any depth, but samples exist only at 8 and
// 16 bits: another depth gets its raw size of bytes and no samples written past them.
TEST(ZelkpngDecode, ConversionToAnOddDepthWritesNoSamples) {
    auto png = make_png(grey_image_chunks());
    const struct {
        uint32_t color_type, bit_depth;
    } targets[] = {{2, 4}, {6, 2}, {6, 1}, {2, 12}};
    for (const auto& t : targets) {
        SCOPED_TRACE(testing::Message() << "type " << t.color_type << " depth " << t.bit_depth);
        std::vector<uint8_t> out;
        uint32_t w = 0, h = 0;
        State state;
        state.raw_mode.color_type = t.color_type;
        state.raw_mode.bit_depth = t.bit_depth;
        ASSERT_EQ(decode(png, out, w, h, state), kOk);
        EXPECT_EQ(out, std::vector<uint8_t>(raw_image_size(4, 2, state.raw_mode), 0));
    }
}

TEST(ZelkpngDecode, KeptChunksAndSkippedChecks) {
    auto chunks = grey_image_chunks();
    chunks.insert(chunks.begin() + 1, {"aaAa", {1}});
    chunks.insert(chunks.begin() + 3, {"bbBb", {2, 2}});
    auto png = make_png(chunks);
    State state;
    state.decoder_settings.keep_unknown_chunks = 1;
    std::vector<uint8_t> out;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(decode(png, out, w, h, state), kOk);
    EXPECT_EQ(state.png_info.unknown_chunk_sizes[0], 13u);  // no PLTE: before the first IDAT
    EXPECT_EQ(state.png_info.unknown_chunk_sizes[1], 0u);
    EXPECT_EQ(state.png_info.unknown_chunk_sizes[2], 14u);
    EXPECT_EQ(state.png_info.unknown_chunks[2][8], 2);

    auto bad = make_png(grey_image_chunks());
    bad[bad.size() - 1] ^= 1;  // IEND CRC
    bad[30] ^= 1;              // IHDR CRC
    EXPECT_EQ(decode_code(bad), kCrcMismatch);
    State lax;
    lax.decoder_settings.skip_crc_check = 1;
    EXPECT_EQ(decode(bad, out, w, h, lax), kOk);

    auto adler = grey_image_chunks();
    adler[1].data.back() ^= 1;
    State no_adler;
    no_adler.decoder_settings.inflate_settings.skip_adler_check = 1;
    EXPECT_EQ(decode(make_png(adler), out, w, h, no_adler), kOk);
}

TEST(ZelkpngDecode, InflateZlibStreamAppendsInPieces) {
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * i >> 7);
    auto z = zlib_compress(data);
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(3));
    std::memcpy(buffer, "abc", 3);
    size_t size = 3;
    PngDecompressSettings settings;
    ASSERT_EQ(inflate_zlib_stream(&buffer, &size, z.data(), z.size(), settings, 4096), kOk);
    ASSERT_EQ(size, 3 + data.size());
    EXPECT_EQ(std::memcmp(buffer + 3, data.data(), data.size()), 0);
    std::free(buffer);
}

TEST(ZelkpngDecode, KeySamplesUseTheLowBitsLikeLibpng) {
    // tRNS samples with bits above the image's depth: only the low bits count.
    std::vector<std::vector<uint8_t>> files = {
        make_png({{"IHDR", ihdr_data(3, 1, 8, 0)}, {"tRNS", {1, 5}}, {"IDAT", zlib_compress({0, 5, 6, 255})}, {"IEND", {}}}),
        make_png({{"IHDR", ihdr_data(2, 1, 8, 2)},
                  {"tRNS", {1, 2, 2, 3, 3, 4}},
                  {"IDAT", zlib_compress({0, 2, 3, 4, 2, 3, 5})},
                  {"IEND", {}}}),
        make_png({{"IHDR", ihdr_data(4, 1, 2, 0)}, {"tRNS", {0, 6}}, {"IDAT", zlib_compress({0, 0x1B})}, {"IEND", {}}}),
    };
    for (const auto& png : files) {
        ReferenceImage ref;
        ASSERT_TRUE(libpng_decode(png, false, ref));
        State state;
        std::vector<uint8_t> out;
        uint32_t w = 0, h = 0;
        ASSERT_EQ(decode(png, out, w, h, state), kOk);
        EXPECT_EQ(out, ref.pixels);
    }
}

TEST(ZelkpngDecode, HuffmanCodesOfFifteenBits) {
    // The IDAT data of this photo uses literal/length codes of the full 15 bits.
    auto png = tavik_test::read_all(tavik_test::data_dir() + "/zelkpng/idat_with_15bit_huffman_codes.png");
    ReferenceImage ref;
    ASSERT_TRUE(libpng_decode(png, false, ref));
    State state;
    std::vector<uint8_t> out;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(decode(png, out, w, h, state), kOk);
    EXPECT_TRUE(out == ref.pixels);
}

TEST(ZelkpngDecode, StripRowPaddingMatchesBitByBitCopy) {
    // Every row width from 1 to 40 bits, copied out of byte-aligned rows and back with pad_rows,
    // separately and in place.
    for (uint64_t row_bits = 1; row_bits <= 40; ++row_bits) {
        const uint32_t height = 5;
        const uint64_t padded_bits = (row_bits + 7) / 8 * 8;
        std::vector<uint8_t> padded(padded_bits / 8 * height);
        for (size_t i = 0; i < padded.size(); ++i) padded[i] = uint8_t(i * 73 + row_bits * 29);
        std::vector<uint8_t> expected((row_bits * height + 7) / 8, 0);
        for (uint32_t y = 0; y < height; ++y)
            for (uint64_t b = 0; b < row_bits; ++b) {
                uint64_t from = y * padded_bits + b, to = y * row_bits + b;
                if ((padded[from / 8] >> (7 - from % 8)) & 1) expected[to / 8] |= uint8_t(0x80 >> (to % 8));
            }
        std::vector<uint8_t> out(expected.size(), 0);
        strip_row_padding(out.data(), padded.data(), row_bits, padded_bits, height);
        EXPECT_EQ(out, expected) << row_bits;
        std::vector<uint8_t> in_place = padded;
        strip_row_padding(in_place.data(), in_place.data(), row_bits, padded_bits, height);
        const uint64_t used = row_bits * height;
        if (used % 8) in_place[used / 8] &= uint8_t(0xFF00u >> (used % 8));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), in_place.begin())) << row_bits;

        std::vector<uint8_t> repadded(padded.size(), 0xFF);
        pad_rows(repadded.data(), expected.data(), padded_bits, row_bits, height);
        for (uint32_t y = 0; y < height; ++y)
            for (uint64_t b = 0; b < padded_bits; ++b) {
                uint64_t at = y * padded_bits + b;
                int bit = (repadded[at / 8] >> (7 - at % 8)) & 1;
                int want = b < row_bits ? (padded[at / 8] >> (7 - at % 8)) & 1 : 0;
                ASSERT_EQ(bit, want) << row_bits << " row " << y << " bit " << b;
            }
    }
}
