// Image data that cannot inflate to the image its IHDR claims (deflate codes at most 1032 bytes
// per byte) is refused with kInflatedSizeMismatch before the image's memory is taken; data that
// can, even at the system zlib's best ratio, decodes as libpng decodes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_builders.h"
#include "zelkpng.h"

using namespace zelkpng;
using namespace zelkpng_test;

namespace {

// A grey 8-bit PNG of width x height claimed in IHDR whose IDAT is `rows` compressed at `level`.
std::vector<uint8_t> grey_png(uint32_t width, uint32_t height, const std::vector<uint8_t>& rows, int level = 9) {
    return make_png({{"IHDR", ihdr_data(width, height, 8, 0)}, {"IDAT", zlib_compress(rows, level)}, {"IEND", {}}});
}

TEST(ZelkpngClaims, DataShorterThanTheClaimAllowsIsRefused) {
    // 4096 x 4096 zero samples: the system zlib reaches about 1028:1, just inside the bound.
    const uint32_t side = 4096;
    const std::vector<uint8_t> rows(size_t(side) * (side + 1), 0);
    const std::vector<uint8_t> flat = grey_png(side, side, rows);
    ASSERT_GT(rows.size() / (flat.size() - 57), 1000u) << "the sample is not near the bound";
    struct Case {
        const char* what;
        std::vector<uint8_t> png;
        bool decodes;
    } cases[] = {
        {"flat 4096 x 4096 at zlib's best ratio", flat, true},
        {"the same data claiming 4096 x 8192", grey_png(side, 2 * side, rows), false},
        {"the same data claiming 16383 x 16383", grey_png(16383, 16383, rows), false},
        {"one row claiming 4096 x 4096", grey_png(side, side, std::vector<uint8_t>(side + 1, 0)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        State state;
        state.decoder_settings.convert_to_raw = 0;  // the file's own grey samples
        std::vector<uint8_t> pixels;
        uint32_t w = 0, h = 0;
        const uint32_t code = decode_png_to_vector(pixels, w, h, state, c.png);
        ReferenceImage ref;
        const bool libpng_ok = libpng_decode(c.png, true, ref, 0);
        EXPECT_EQ(libpng_ok, c.decodes);
        if (c.decodes) {
            ASSERT_EQ(code, kOk);
            EXPECT_EQ(pixels, ref.pixels);
        } else {
            EXPECT_EQ(code, kInflatedSizeMismatch);
            EXPECT_TRUE(pixels.empty());
        }
    }
}

// The bound itself: n bytes of zlib data may inflate to 1032 * n bytes and no further.
TEST(ZelkpngClaims, BoundOfTheInflateRatio) {
    EXPECT_TRUE(zlib_data_can_hold(0, 0));
    EXPECT_TRUE(zlib_data_can_hold(10, 10320));
    EXPECT_TRUE(zlib_data_can_hold(10, 10320 + 1031));
    EXPECT_FALSE(zlib_data_can_hold(10, 11352));
    EXPECT_FALSE(zlib_data_can_hold(0, 1032));
}

}  // namespace
