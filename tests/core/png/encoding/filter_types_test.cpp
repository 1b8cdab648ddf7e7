// The filter-type reader against PNGs written by our encoder with every filter strategy, colour
// type and interlacing, and against the corpus: the lists equal those of an independent walk of
// the IDAT data inflated by system zlib, and the caller-given filters come back as given.
#include <gtest/gtest.h>

#include <cstdlib>

#include "file_context.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/filter_types.h"
#include "png_bytes.h"
#include "test_support.h"

using png_bytes::Bytes;

namespace {

// RGBA images that the encoder's automatic colour mode writes as different PNG colour types and
// bit depths.
struct image_kind {
    const char* name;
    uint32_t (*pixel)(uint32_t x, uint32_t y);
};

const image_kind kinds[] = {
    {"RGBA", [](uint32_t x, uint32_t y) { return (x * 37u) << 24 | (y * 23u) << 16 | ((x ^ y) * 11u) << 8 | (x + y) * 9u; }},
    {"RGB", [](uint32_t x, uint32_t y) { return (x * 37u) << 24 | (y * 29u) << 16 | ((x * y) & 0xFFu) << 8 | 0xFFu; }},
    {"grey 8", [](uint32_t x, uint32_t y) { uint32_t g = (x * 19 + y * 7) & 0xFF; return g << 24 | g << 16 | g << 8 | 0xFF; }},
    {"grey 1", [](uint32_t x, uint32_t y) { uint32_t g = ((x / 2 + y) % 3) ? 0xFF : 0; return g << 24 | g << 16 | g << 8 | 0xFF; }},
    {"palette", [](uint32_t x, uint32_t y) { return ((x + y) % 5) * 0x30201000u | 0xFF; }},
};

Bytes make_image(const image_kind& kind, uint32_t w, uint32_t h) {
    Bytes out(4ull * w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t c = kind.pixel(x, y);
            uint8_t* p = &out[4ull * (y * w + x)];
            p[0] = uint8_t(c >> 24), p[1] = uint8_t(c >> 16), p[2] = uint8_t(c >> 8), p[3] = uint8_t(c);
        }
    return out;
}

file_context fresh_context() {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    return ctx;
}

// Encodes with our encoder and engine id 0; `row_filters` feeds strategy 6.
Bytes encode(const Bytes& rgba, uint32_t w, uint32_t h, uint32_t strategy, uint32_t interlace,
             const Bytes* row_filters = nullptr) {
    file_context ctx = fresh_context();
    zelkpng::State state;
    install_default_engine(state, ctx);
    state.encoder_settings.filter_strategy = strategy;
    state.png_info.interlace_method = interlace;
    if (row_filters) {
        state.encoder_settings.row_filters = row_filters->data();
        state.encoder_settings.row_filter_count = row_filters->size();
    }
    Bytes image = rgba, png;
    zelkpng::PaletteOrderSettings order;
    EXPECT_EQ(zelkpng::encode_png_to_vector(png, image, w, h, state, order), 0u);
    return png;
}

// The per-row list the reader should give, from the per-pass lists of the oracle.
Bytes rows_from_passes(const std::vector<Bytes>& passes, uint32_t height) {
    if (passes.size() == 1) return passes[0];
    Bytes rows;
    for (uint32_t i = 0; i < height; ++i) rows.push_back(passes[i % 2 ? 6 : 5].at(i / 2));
    return rows;
}

}  // namespace

TEST(FilterTypes, EveryStrategyColourTypeAndInterlacingAgainstSystemZlib) {
    const uint32_t w = 13, h = 11;
    const Bytes given = {4, 0, 1, 2, 3, 4, 3, 2, 1, 0, 4};  // strategy 6's list, one per row
    for (const image_kind& kind : kinds) {
        const Bytes rgba = make_image(kind, w, h);
        for (uint32_t interlace = 0; interlace <= 1; ++interlace) {
            for (uint32_t strategy = 0; strategy <= 14; ++strategy) {
                SCOPED_TRACE(testing::Message() << kind.name << ", interlace " << interlace << ", strategy " << strategy);
                const Bytes png = encode(rgba, w, h, strategy, interlace, strategy == 6 ? &given : nullptr);
                std::vector<Bytes> expected, lists;
                ASSERT_TRUE(png_bytes::oracle_filter_types(png, expected));
                ASSERT_EQ(filter_types_per_pass(lists, png), 0u);
                EXPECT_EQ(lists, expected);
                Bytes rows;
                ASSERT_EQ(filter_types_per_row(rows, png, h), 0u);
                EXPECT_EQ(rows, rows_from_passes(expected, h));
                // The filters the encoder was told to use.
                for (size_t p = 0; p < lists.size(); ++p) {
                    for (size_t r = 0; r < lists[p].size(); ++r) {
                        if (strategy <= 4) {
                            EXPECT_EQ(lists[p][r], strategy);
                        } else if (strategy == 6) {
                            EXPECT_EQ(lists[p][r], given[r]);  // each pass starts the list again
                        }
                    }
                }
            }
        }
    }
}

TEST(FilterTypes, Adam7RowsAlternateBetweenTheLastTwoPasses) {
    const Bytes given = {1, 2, 3, 4, 0};
    const Bytes png = encode(make_image(kinds[1], 6, 5), 6, 5, 6, 1, &given);
    Bytes rows;
    ASSERT_EQ(filter_types_per_row(rows, png, 5), 0u);
    // Rows 0, 2, 4 from pass 6's rows 0, 1, 2; rows 1, 3 from pass 7's rows 0, 1.
    EXPECT_EQ(rows, (Bytes{1, 1, 2, 2, 3}));
}

TEST(FilterTypes, NonInterlacedRowsInOrder) {
    // The second image's data inflates in several pieces.
    for (uint32_t w : {9u, 1200u}) {
        SCOPED_TRACE(w);
        const uint32_t h = w == 9 ? 100 : 1000;
        Bytes given(h);
        for (size_t i = 0; i < given.size(); ++i) given[i] = uint8_t(i * 7 % 5);
        const Bytes png = encode(make_image(kinds[0], w, h), w, h, 6, 0, &given);
        Bytes rows;
        ASSERT_EQ(filter_types_per_row(rows, png, h), 0u);
        EXPECT_EQ(rows, given);
    }
}

// An Adam7 image one pixel wide has an empty sixth pass: its even rows have no type to take, so
// the list is incomplete and the final encode filters by its own choice instead.
TEST(FilterTypes, OnePixelWideInterlacedIsIncomplete) {
    const uint32_t h = 9;
    const Bytes rgba = make_image(kinds[2], 1, h);
    const Bytes png = encode(rgba, 1, h, 8, 1);
    Bytes rows = {9, 9};
    EXPECT_EQ(filter_types_per_row(rows, png, h), 1u);
    EXPECT_TRUE(rows.empty());

    zelkpng::State state;
    file_context ctx = fresh_context();
    install_default_engine(state, ctx);
    state.png_info.interlace_method = 1;
    Bytes filters;
    EXPECT_EQ(reuse_row_filters(filters, png, h, state), 1u);
    EXPECT_EQ(state.encoder_settings.filter_strategy, uint32_t{zelkpng::kFilterEntropy});
    EXPECT_EQ(state.encoder_settings.row_filters, nullptr);
    Bytes image = rgba, again, decoded;
    zelkpng::PaletteOrderSettings order;
    ASSERT_EQ(zelkpng::encode_png_to_vector(again, image, 1, h, state, order), 0u);
    ASSERT_TRUE(png_bytes::libpng_decodes(again, &decoded));
    EXPECT_EQ(decoded, rgba);
}

// The winning trial's filters, read back and set as strategy 6, are what the next encode uses.
TEST(FilterTypes, ReusedFiltersRepeatTheTrial) {
    const uint32_t w = 21, h = 17;
    for (uint32_t interlace = 0; interlace <= 1; ++interlace) {
        SCOPED_TRACE(interlace);
        const Bytes rgba = make_image(kinds[0], w, h);
        const Bytes trial = encode(rgba, w, h, 9, interlace);
        zelkpng::State state;
        file_context ctx = fresh_context();
        install_default_engine(state, ctx);
        state.png_info.interlace_method = interlace;
        Bytes filters;
        ASSERT_EQ(reuse_row_filters(filters, trial, h, state), 0u);
        EXPECT_EQ(state.encoder_settings.filter_strategy, uint32_t{zelkpng::kFilterCallerRows});
        EXPECT_EQ(state.encoder_settings.row_filter_count, h);
        Bytes image = rgba, final_png;
        zelkpng::PaletteOrderSettings order;
        ASSERT_EQ(zelkpng::encode_png_to_vector(final_png, image, w, h, state, order), 0u);
        Bytes rows;
        ASSERT_EQ(filter_types_per_row(rows, final_png, h), 0u);
        if (interlace == 0) {
            EXPECT_EQ(rows, filters);
        }
        EXPECT_TRUE(png_bytes::libpng_decodes(final_png));
    }
}

TEST(FilterTypes, DamagedOrTruncatedDataFails) {
    const Bytes png = encode(make_image(kinds[1], 16, 16), 16, 16, 8, 0);
    std::vector<Bytes> lists;
    Bytes rows;

    // A flipped byte in the middle of the compressed data.
    Bytes damaged = png;
    const size_t idat = std::string(png.begin(), png.end()).find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    damaged[idat + 4 + 10] ^= 0x55;
    EXPECT_EQ(filter_types_per_pass(lists, damaged), 1u);
    EXPECT_TRUE(lists.empty());
    EXPECT_EQ(filter_types_per_row(rows, damaged, 16), 1u);
    EXPECT_TRUE(rows.empty());

    // Cut inside the IDAT chunk.
    const Bytes cut(png.begin(), png.begin() + idat + 20);
    EXPECT_EQ(filter_types_per_pass(lists, cut), 1u);
    EXPECT_TRUE(lists.empty());

    // No PNG at all.
    EXPECT_EQ(filter_types_per_pass(lists, Bytes{}), 1u);

    // A height beyond the image's rows leaves rows without a type.
    EXPECT_EQ(filter_types_per_row(rows, png, 17), 1u);
    EXPECT_TRUE(rows.empty());
}

// Every PNG of the corpus (conformance suite: every filter type, bit depth and interlacing) that
// libpng, our decoder and the independent walk all read gives the same lists; the broken ones
// fail cleanly. (Our decoder, like the reader, refuses data after the end of the zlib stream.)
TEST(FilterTypes, CorpusAgainstSystemZlib) {
    const std::vector<tavik_test::CorpusEntry> files = tavik_test::corpus_index();
    if (files.empty()) GTEST_SKIP() << "corpus not found";
    size_t compared = 0;
    for (const tavik_test::CorpusEntry& f : files) {
        if (f.format != "png") continue;
        SCOPED_TRACE(f.path);
        const Bytes png = tavik_test::read_all(tavik_test::corpus_dir() + "/" + f.path);
        std::vector<Bytes> lists, expected;
        const uint32_t code = filter_types_per_pass(lists, png);
        if (f.malformed || !png_bytes::libpng_decodes(png) || !png_bytes::oracle_filter_types(png, expected))
            continue;
        zelkpng::State state;
        Bytes pixels;
        uint32_t w = 0, h = 0;
        if (zelkpng::decode_png_to_vector(pixels, w, h, state, png) != zelkpng::kOk) continue;
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(lists, expected);
        ++compared;
    }
    EXPECT_GT(compared, 0u);
}

// The developer's diagnostic prints the rows the reader gives (for Adam7 those of passes 6 and
// 7), at most 257, under its heading between lines of dashes as long as the heading; a file whose
// filter types cannot be read prints nothing.
TEST(FilterTypes, DisplayPrintsTheFirstRowsUnderItsHeading) {
    auto display = [](const Bytes& png, uint32_t& code) {
        testing::internal::CaptureStdout();
        code = png_analyse_display_filter(png);
        return testing::internal::GetCapturedStdout();
    };
    const std::string dashes(38, '-');
    auto framed = [&](const Bytes& rows) {
        static const char* const names[] = {"None", "Sub", "Up", "Average", "Paeth"};
        std::string text = dashes + "\npng_analyse_display_filter (255 max!):\n" + dashes + "\n";
        for (size_t i = 0; i < rows.size(); ++i) {
            text += "row " + std::to_string(i) + ": " + std::to_string(rows[i]) + " " + names[rows[i]] + "\n";
        }
        return text + dashes + "\n";
    };
    uint32_t code = 9;

    const Bytes four = {1, 4, 0, 2};
    EXPECT_EQ(display(encode(make_image(kinds[1], 3, 4), 3, 4, 6, 0, &four), code),
              "--------------------------------------\n"
              "png_analyse_display_filter (255 max!):\n"
              "--------------------------------------\n"
              "row 0: 1 Sub\n"
              "row 1: 4 Paeth\n"
              "row 2: 0 None\n"
              "row 3: 2 Up\n"
              "--------------------------------------\n");
    EXPECT_EQ(code, 0u);

    Bytes tall(300);
    for (size_t i = 0; i < tall.size(); ++i) tall[i] = uint8_t(i * 7 % 5);
    EXPECT_EQ(display(encode(make_image(kinds[0], 2, 300), 2, 300, 6, 0, &tall), code),
              framed(Bytes(tall.begin(), tall.begin() + 257)));
    EXPECT_EQ(code, 0u);

    const Bytes five = {1, 2, 3, 4, 0};
    EXPECT_EQ(display(encode(make_image(kinds[1], 6, 5), 6, 5, 6, 1, &five), code), framed({1, 1, 2, 2, 3}));
    EXPECT_EQ(code, 0u);

    Bytes damaged = encode(make_image(kinds[1], 16, 16), 16, 16, 8, 0);
    damaged[std::string(damaged.begin(), damaged.end()).find("IDAT") + 14] ^= 0x55;
    EXPECT_EQ(display(damaged, code), "");
    EXPECT_EQ(code, 1u);
}
