// Every level of the level-based deflate library on a table of inputs: system zlib inflates the
// raw and the zlib-container output back to the input (the project's inflate the raw output
// too), and the output never exceeds the bounds.
#include <gtest/gtest.h>

#include <memory>

#include "level_test_support.h"
#include "reference_codecs.h"

namespace {

using level_test::Bytes;

struct NamedInput {
    std::string name;
    Bytes data;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<NamedInput>& inputs() {
    static const std::vector<NamedInput> table = [] {
        const std::string dir = tavik_test::data_dir() + "/deflate/";
        Bytes screenshot = tavik_test::png_filtered_rows(tavik_test::read_all(dir + "gnome-help-input-methods-switcher.png"));
        Bytes photo = tavik_test::png_filtered_rows(tavik_test::read_all(dir + "gimp-duck_orig.png"));
        std::vector<NamedInput> t;
        t.push_back({"empty", {}});
        t.push_back({"one_byte", {0x41}});
        t.push_back({"fifteen_bytes", level_test::text_bytes(15, 1)});
        t.push_back({"sixteen_bytes", level_test::text_bytes(16, 2)});
        t.push_back({"sixteen_equal_bytes", Bytes(16, 7)});
        t.push_back({"short_random", level_test::random_bytes(100, 3)});
        t.push_back({"incompressible", level_test::random_bytes(150000, 4)});
        t.push_back({"runs", level_test::run_bytes(400000, 5)});
        t.push_back({"text", level_test::text_bytes(400000, 6)});
        t.push_back({"png_rows_screenshot", screenshot});
        t.push_back({"png_rows_photo", photo});
        // Over a megabyte of changing content: several blocks, split points and window slides.
        const size_t part = 300000;
        t.push_back(
            {"mixed_large", concat({level_test::text_bytes(part, 7), photo, level_test::random_bytes(part / 2, 8),
                                    level_test::run_bytes(part, 9), screenshot, level_test::text_bytes(part, 10)})});
        return t;
    }();
    return table;
}

class LevelRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(LevelRoundTrip, SystemZlibInflatesRawAndZlibOutput) {
    std::unique_ptr<LevelCompressor, decltype(&free_level_compressor)> c(create_level_compressor(GetParam()),
                                                                         free_level_compressor);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(get_compressor_level(c.get()), GetParam());
    for (const NamedInput& input : inputs()) {
        SCOPED_TRACE(input.name);
        ASSERT_FALSE(input.name.rfind("png_rows", 0) == 0 && input.data.empty()) << "fixture missing";
        // An exact-size copy: a read past the input's end leaves the heap block (sanitizer build).
        const Bytes exact(input.data);
        Bytes raw = level_test::compress_raw(c.get(), exact);
        ASSERT_NE(raw.size(), 0u);
        // The bit writer keeps 8 bytes of slack at the end of the bound.
        EXPECT_LE(raw.size() + 8, level_deflate_bound(c.get(), input.data.size()));
        Bytes back;
        ASSERT_TRUE(tavik_test::zlib_inflate(raw, -15, back));
        ASSERT_TRUE(back == input.data);
        ASSERT_TRUE(level_test::own_inflate(raw, -15, input.data.size(), back));
        ASSERT_TRUE(back == input.data) << "the project's inflate";

        Bytes wrapped = level_test::compress_zlib(c.get(), input.data);
        ASSERT_EQ(wrapped.size(), raw.size() + 6);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), wrapped.begin() + 2)) << "same raw stream inside";
        ASSERT_TRUE(tavik_test::zlib_inflate(wrapped, 15, back));
        ASSERT_TRUE(back == input.data);
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, LevelRoundTrip, ::testing::ValuesIn(level_test::all_levels()),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "level" + std::to_string(info.param);
                         });

// The literal-only level codes every byte as a literal, choosing per block among dynamic,
// fixed and stored by cost.
TEST(LevelLiteralOnly, OutputHasNoMatchCodes) {
    LevelCompressor* c = create_level_compressor(77);
    ASSERT_NE(c, nullptr);
    for (const NamedInput& input : inputs()) {
        SCOPED_TRACE(input.name);
        Bytes raw = level_test::compress_raw(c, input.data);
        level_test::Trace trace = level_test::trace_deflate(raw);
        ASSERT_TRUE(trace.ok);
        ASSERT_TRUE(trace.out == input.data);
        for (const auto& block : trace.blocks) EXPECT_EQ(block.matches, 0u);
    }
    free_level_compressor(c);
}

}  // namespace
