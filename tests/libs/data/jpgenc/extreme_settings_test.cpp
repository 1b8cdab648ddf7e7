// Settings far outside their documented ranges: every value either encodes a stream libjpeg-turbo
// decodes cleanly or is refused, with no overflow on the way (the sanitizer build checks).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"
#include "jpgenc_test_util.h"

namespace {

// The 64 luma DQT entries of a stream (zigzag order).
std::string LumaDqt(const std::string& jpeg) {
    for (const auto& seg : jpgenc_test::Segments(jpeg))
        if (seg.marker == 0xFFDB) return seg.payload.substr(1, 64);
    return "";
}

TEST(ExtremeSettings, QualityAndReductionGiveClampedMatrices) {
    // A tiny positive quality scales the tables by a huge factor: every entry is 255, as for
    // quality 0.01, never the out-of-range conversion's value.
    for (float quality : {1e-30f, 1e-7f, 0.01f}) {
        jpgenc::EncodeSettings s(quality);
        for (int t = 0; t < 2; ++t)
            for (int i = 0; i < 64; ++i) ASSERT_EQ(s.quant[t][i], 255) << quality << " " << t << " " << i;
    }
    uint8_t out[64];
    jpgenc::ScaleMatrix(jpgenc::kStandardQuant[0], 1e30f, out);
    for (uint8_t v : out) EXPECT_EQ(v, 255);

    uint8_t m[2][64];
    std::memset(m, 2, sizeof(m));
    jpgenc::EncodeSettings s;
    s.SetMatrices(m, NAN);  // acts as reduction 1: 2 x 100
    EXPECT_EQ(s.quant[0][0], 200);
    EXPECT_EQ(s.quant[1][63], 200);
}

TEST(ExtremeSettings, LimitsAndToleranceOutsideTheirRanges) {
    const int w = 40, h = 24;
    const auto rgb = jpgenc_test::MakePicture(w, h, 3);
    auto encode = [&](const jpgenc::EncodeSettings& s) {
        std::string out;
        EXPECT_TRUE(jpgenc::EncodeToString(rgb.data(), w, h, 3 * w, s, &out));
        const auto d = jpgenc_test::Decode(out);
        EXPECT_TRUE(d.ok && d.width == w && d.height == h && d.warnings == 0);
        return out;
    };
    jpgenc::EncodeSettings s;
    s.yuv_mode = 1;
    s.huffman_mode = 1;
    s.use_trellis = true;
    const std::string reference = encode(s);
    // Adaptive limits above 12 act as 12: the same bytes.
    s.luma_max_increase = INT_MAX;
    s.chroma_max_increase = INT_MAX;
    jpgenc::EncodeSettings twelve = s;
    twelve.luma_max_increase = twelve.chroma_max_increase = 12;
    EXPECT_EQ(encode(s), encode(twelve));
    s.luma_max_increase = s.chroma_max_increase = INT_MIN;  // no candidate: matrices stay
    jpgenc::EncodeSettings fixed = s;
    fixed.adaptive_quantization = false;
    fixed.huffman_mode = 1;
    EXPECT_EQ(LumaDqt(encode(s)), LumaDqt(encode(fixed)));

    // A hugely negative tolerance raises the bounds to 255; a huge positive one lowers them to 1.
    jpgenc::EncodeSettings bounded;
    bounded.yuv_mode = 3;
    bounded.limit_quantization = true;
    std::memset(bounded.min_quant, 200, sizeof(bounded.min_quant));
    bounded.min_quant_tolerance = INT_MIN;
    EXPECT_EQ(LumaDqt(encode(bounded)), std::string(64, '\xFF'));
    bounded.min_quant_tolerance = INT_MAX;
    jpgenc::EncodeSettings unbounded = bounded;
    unbounded.limit_quantization = false;
    EXPECT_EQ(encode(bounded), encode(unbounded));

    // Rounding biases at both ends of int32 still give decodable streams.
    for (int bias : {INT_MIN, -1, 0, 1 << 16, INT_MAX}) {
        jpgenc::EncodeSettings b;
        b.quantization_bias = bias;
        b.huffman_mode = 1;
        b.use_trellis = true;
        encode(b);
    }
}

TEST(ExtremeSettings, QualityEntryPointsRefuseAnyWidthAboveTheLimit) {
    const std::vector<uint8_t> rgb(64 * 3, 7);
    for (int width : {65536, INT_MAX / 3 + 1, INT_MAX}) {
        std::string out = "stale";
        EXPECT_FALSE(jpgenc::EncodeWithQuality(rgb.data(), width, 1, 75, &out)) << width;
        EXPECT_TRUE(out.empty());
        uint8_t* buffer = nullptr;
        EXPECT_EQ(jpgenc::EncodeToBufferWithQuality(rgb.data(), width, 1, 75, &buffer), 0u) << width;
        EXPECT_EQ(buffer, nullptr);
    }
}

}  // namespace
