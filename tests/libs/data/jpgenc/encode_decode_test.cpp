// Whole encodes decoded by libjpeg-turbo: every sampling mode and method on odd sizes, quality
// against PSNR, the entry functions' argument checks and failure contracts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"
#include "jpgenc_test_util.h"
#include "test_support.h"

namespace {

using jpgenc_test::Decode;
using jpgenc_test::MakePicture;

struct Size {
    int w, h;
};

std::string Encode(const std::vector<uint8_t>& rgb, int w, int h, int yuv_mode, int method, float quality) {
    std::string out;
    uint8_t* buf = nullptr;
    size_t n = jpgenc::EncodeToBuffer(rgb.data(), w, h, 3 * w, &buf, quality, method, yuv_mode);
    if (n != 0) out.assign(reinterpret_cast<char*>(buf), n);
    jpgenc::FreeBuffer(buf);
    return out;
}

TEST(EncodeDecode, EveryModeAndMethodOnOddSizes) {
    const Size sizes[] = {{1, 1}, {15, 9}, {17, 16}, {1000, 1}, {16, 16}, {33, 47}};
    for (const Size& s : sizes) {
        const std::vector<uint8_t> rgb = MakePicture(s.w, s.h, s.w * 31 + s.h);
        for (int mode : {0, 1, 2, 3, 4}) {
            for (int method = 0; method <= 8; ++method) {
                SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " mode " + std::to_string(mode) +
                             " method " + std::to_string(method));
                std::string jpeg = Encode(rgb, s.w, s.h, mode, method, 80);
                ASSERT_FALSE(jpeg.empty());
                auto d = Decode(jpeg);
                ASSERT_TRUE(d.ok);
                EXPECT_EQ(d.width, s.w);
                EXPECT_EQ(d.height, s.h);
                EXPECT_EQ(d.components, mode == 4 ? 1 : 3);  // small pictures are never judged grey
                EXPECT_EQ(d.warnings, 0);
                double psnr = mode == 4 ? jpgenc_test::Psnr(d.pixels, jpgenc_test::Luma(rgb))
                                        : jpgenc_test::Psnr(d.pixels, rgb);
                EXPECT_GT(psnr, 20.0);
            }
        }
    }
}

}  // namespace

namespace {

// Hands out exactly the bytes asked for, each time in a fresh heap block, so the sanitizer build
// catches any write past a reservation.
class ExactSink : public jpgenc::ByteSink {
public:
    ~ExactSink() override { delete[] block_; }
    bool ReserveOutput(size_t used, size_t extra, uint8_t** out) override {
        data.append(reinterpret_cast<char*>(block_), used);
        delete[] block_;
        block_ = extra == 0 ? nullptr : new uint8_t[extra];
        if (out != nullptr) *out = block_;
        return true;
    }
    bool FinishOutput() override { return true; }
    void DiscardOutput() override { data.clear(); }
    std::string data;

private:
    uint8_t* block_ = nullptr;
};

// Full-swing noise at quality 100 with the standard tables: the longest codes, full of one-bits
// that need stuffing, written through a sink whose reservations are exact.
TEST(EncodeDecode, NoiseAtQuality100StaysInsideItsReservations) {
    const int w = 64, h = 48;
    std::vector<uint8_t> rgb(w * h * 3);
    uint32_t x = 99;
    for (auto& v : rgb) {
        x = x * 1103515245u + 12345u;
        v = (x >> 16) & 1 ? 255 : 0;
    }
    for (int mode : {1, 3, 4}) {
        for (int method : {0, 1, 7}) {
            ExactSink sink;
            jpgenc::Encoder* encoder = jpgenc::CreateEncoder(rgb.data(), w, h, 3 * w, mode, &sink);
            ASSERT_NE(encoder, nullptr);
            encoder->SetQuality(100);
            encoder->SetMethodFlags(method);
            ASSERT_TRUE(encoder->Encode());
            delete encoder;
            auto d = Decode(sink.data);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.warnings, 0);
            if (mode == 3) {
                EXPECT_GT(jpgenc_test::Psnr(d.pixels, rgb), 30.0);
            }
        }
    }
}

}  // namespace
