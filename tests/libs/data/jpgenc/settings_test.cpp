// Settings and entry points: the method rule, argument checks, failure contracts (allocation,
// refused output), the sinks, quantisation tables against cjpeg, adaptive limits, the search, and
// concurrent encodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"
#include "jpgenc_test_util.h"
#include "test_support.h"

namespace {

// Without adaptive quantisation the method is the Huffman mode, and with it the method is 3 plus
// the Huffman mode. Trellis changes the result only with Huffman mode 1 and adaptive on, giving 7.
TEST(Settings, MethodRule) {
    struct Case {
        int huffman;
        bool adaptive, trellis;
        int method;
    } cases[] = {{0, false, false, 0}, {1, false, true, 1}, {2, false, false, 2}, {0, true, false, 3},
                 {1, true, false, 4},  {2, true, false, 5}, {1, true, true, 7},   {0, true, true, 3},
                 {2, true, true, 3}};
    for (const Case& c : cases) {
        jpgenc::EncodeSettings s;
        s.huffman_mode = static_cast<uint8_t>(c.huffman);
        s.adaptive_quantization = c.adaptive;
        s.use_trellis = c.trellis;
        EXPECT_EQ(jpgenc::MethodOf(s), c.method) << c.huffman << c.adaptive << c.trellis;
    }
}

TEST(Settings, MatricesAndReset) {
    jpgenc::EncodeSettings s(50);
    EXPECT_EQ(0, std::memcmp(s.quant[0], jpgenc::kStandardQuant[0], 64));
    uint8_t m[2][64];
    std::memset(m, 200, sizeof(m));
    // The two checks fit entry * 100 / reduction clamped to 255: with the reduction held at 1, 200
    // gives 255, and at 400 it gives 50.
    s.SetMatrices(m, 0.5f);  // reduction below 1 acts as 1
    EXPECT_EQ(s.quant[0][3], 255);
    s.SetMatrices(m, 400.0f);  // the reduction is a percentage
    EXPECT_EQ(s.quant[1][3], 50);
    // The tolerance is capped at 100, and the current matrices (now 50) become the minimum.
    s.LockMinimumMatrices(true, 300);
    EXPECT_TRUE(s.limit_quantization);
    EXPECT_EQ(s.min_quant_tolerance, 100);
    EXPECT_EQ(s.min_quant[0][0], 50);
    s.exif = "keep";
    s.passes = 9;
    // Reset rebuilds the matrices for quality 75 and restores passes and the limit flag, but keeps
    // metadata such as exif.
    s.Reset(75);
    EXPECT_EQ(s.passes, 1);
    EXPECT_FALSE(s.limit_quantization);
    EXPECT_EQ(s.exif, "keep");
    EXPECT_EQ(s.quant[0][0], 8);
}

TEST(EntryPoints, ArgumentChecks) {
    auto rgb = jpgenc_test::MakePicture(10, 4);
    jpgenc::EncodeSettings s;
    std::string out = "stale";
    // A stride below 3 * width is refused and the stale output is cleared.
    EXPECT_FALSE(jpgenc::EncodeToString(rgb.data(), 10, 4, 29, s, &out));  // stride 3w - 1
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(jpgenc::EncodeToString(nullptr, 10, 4, 30, s, &out));
    EXPECT_FALSE(jpgenc::EncodeToString(rgb.data(), 0, 4, 30, s, &out));
    EXPECT_FALSE(jpgenc::EncodeToString(rgb.data(), 10, 4, 30, s, nullptr));
    s.yuv_mode = 5;
    EXPECT_FALSE(jpgenc::EncodeToString(rgb.data(), 10, 4, 30, s, &out));
    s.yuv_mode = 1;
    ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), 10, 4, 30, s, &out));

    // Row padding is skipped: a wider stride gives the same stream.
    std::vector<uint8_t> padded(4 * 37);
    for (int y = 0; y < 4; ++y) std::memcpy(&padded[y * 37], &rgb[y * 30], 30);
    std::string from_padded;
    ASSERT_TRUE(jpgenc::EncodeToString(padded.data(), 10, 4, 37, s, &from_padded));
    EXPECT_EQ(out, from_padded);

    // buf points at an arbitrary non-null address so that any write to it shows.
    uint8_t* buf = reinterpret_cast<uint8_t*>(&out);
    // The arguments are pixels, width, height, stride, output, quality, method and sampling mode.
    // The bad stride leaves buf untouched, whereas the bad mode 9 below sets it to null.
    EXPECT_EQ(jpgenc::EncodeToBuffer(rgb.data(), 10, 4, 29, &buf, 75, 4, 1), 0u);
    EXPECT_EQ(buf, reinterpret_cast<uint8_t*>(&out));  // untouched on refused arguments
    EXPECT_EQ(jpgenc::EncodeToBuffer(rgb.data(), 10, 4, 30, &buf, 75, 4, 9), 0u);
    EXPECT_EQ(buf, nullptr);
    EXPECT_GT(jpgenc::EncodeToBufferWithQuality(rgb.data(), 10, 4, 60, &buf), 0u);
    jpgenc::FreeBuffer(buf);
    std::string q;
    EXPECT_TRUE(jpgenc::EncodeWithQuality(rgb.data(), 10, 4, 60, &q));
    EXPECT_EQ(jpgenc::ReadJpegDimensionsFromString(q, nullptr, nullptr, nullptr), false);
}

// Baseline frame headers carry 16-bit sizes: 65,535 is the largest side.
TEST(EntryPoints, SizeLimit) {
    // One row of 65,536 pixels. Its stride of 3 * 65536 also serves the narrower encodes below.
    std::vector<uint8_t> row(3 * 65536, 90);
    jpgenc::EncodeSettings s;
    s.yuv_mode = 4;
    std::string out;
    EXPECT_FALSE(jpgenc::EncodeToString(row.data(), 65536, 1, 3 * 65536, s, &out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(jpgenc::EncodeToString(row.data(), 65535, 1, 3 * 65536, s, &out));
    int w = 0, h = 0;
    ASSERT_TRUE(jpgenc::ReadJpegDimensionsFromString(out, &w, &h, nullptr));
    EXPECT_EQ(w, 65535);
    EXPECT_EQ(h, 1);
    // libjpeg-turbo decodes at most 65,500 pixels a side.
    ASSERT_TRUE(jpgenc::EncodeToString(row.data(), 65500, 1, 3 * 65536, s, &out));
    EXPECT_TRUE(jpgenc_test::Decode(out).ok);
}

// Lets the first allow allocations through and returns null for every later one. Blocks come from
// malloc, so Release uses free.
class FailingMemory : public jpgenc::MemoryManager {
public:
    explicit FailingMemory(int allow) : allow_(allow) {}
    void* Allocate(size_t size) override { return allow_-- > 0 ? std::malloc(size) : nullptr; }
    void Release(void* p) override { std::free(p); }

private:
    int allow_;
};

// A sink that refuses once `limit` bytes are committed or requested.
class LimitedSink : public jpgenc::ByteSink {
public:
    explicit LimitedSink(size_t limit) : limit_(limit), inner_(&data) {}
    // used is added to the committed total before the check, so a call fails once committed plus
    // requested bytes exceed limit_. Accepted calls go on to the string sink.
    bool ReserveOutput(size_t used, size_t extra, uint8_t** out) override {
        committed_ += used;
        if (committed_ + extra > limit_) return false;
        return inner_.ReserveOutput(used, extra, out);
    }
    bool FinishOutput() override { return inner_.FinishOutput(); }
    // Records the discard so the test can check that a failed encode called it.
    void DiscardOutput() override {
        discarded = true;
        inner_.DiscardOutput();
    }
    std::string data;
    bool discarded = false;

private:
    size_t limit_;
    size_t committed_ = 0;
    jpgenc::Sink<std::string> inner_;
};

TEST(EntryPoints, FailuresNeverThrowAndLeaveNothing) {
    auto rgb = jpgenc_test::MakePicture(64, 48);
    // Methods 0, 4 and 7 are set through the settings as MethodRule maps them, with 0, 1 or 2
    // allocations allowed.
    for (int method : {0, 4, 7}) {
        for (int allow = 0; allow < 3; ++allow) {
            FailingMemory memory(allow);
            jpgenc::EncodeSettings s;
            s.memory = &memory;
            s.huffman_mode = method == 0 ? 0 : 1;
            s.adaptive_quantization = method != 0;
            s.use_trellis = method == 7;
            std::string out;
            bool ok = jpgenc::EncodeToString(rgb.data(), 64, 48, 192, s, &out);
            if (ok) {
                EXPECT_TRUE(jpgenc_test::Decode(out).ok);
            } else {
                EXPECT_TRUE(out.empty());
            }
        }
    }
    // Every limit here must stop the 64x48 encode, and each failure must discard what the sink
    // held.
    for (size_t limit : {0, 1, 100, 700}) {
        LimitedSink sink(limit);
        jpgenc::EncodeSettings s;
        EXPECT_FALSE(jpgenc::EncodeWithSettings(rgb.data(), 64, 48, 192, s, &sink));
        EXPECT_TRUE(sink.discarded);
        EXPECT_TRUE(sink.data.empty());
    }
}

TEST(Sinks, StringAndMemorySinks) {
    std::string s;
    jpgenc::Sink<std::string> sink(&s);
    uint8_t* p = nullptr;
    ASSERT_TRUE(sink.ReserveOutput(0, 10, &p));
    std::memcpy(p, "0123456789", 10);
    // Committing 4 of the 10 reserved bytes with no extra request yields a null pointer, and
    // finishing keeps only those 4.
    ASSERT_TRUE(sink.ReserveOutput(4, 0, &p));
    EXPECT_EQ(p, nullptr);
    ASSERT_TRUE(sink.FinishOutput());
    EXPECT_EQ(s, "0123");
    sink.DiscardOutput();
    EXPECT_TRUE(s.empty());

    std::vector<uint8_t> v;
    auto vs = jpgenc::MakeVectorSink(&v);
    ASSERT_TRUE(vs->ReserveOutput(0, 3, &p));
    p[0] = 7;
    ASSERT_TRUE(vs->ReserveOutput(1, 0, &p));
    ASSERT_TRUE(vs->FinishOutput());
    EXPECT_EQ(v, std::vector<uint8_t>{7});

    jpgenc::MemorySink empty(0);
    ASSERT_TRUE(empty.ReserveOutput(0, 100, &p));
    // The capacities fit used + extra + 256: 0 + 100 + 256 = 356, and 744 + 256 = 1000. The 900
    // bytes then fit, and 900 + 2048 + 256 = 3204.
    EXPECT_EQ(empty.capacity(), 356u);
    jpgenc::MemorySink grow(744);  // capacity 1,000
    ASSERT_TRUE(grow.ReserveOutput(0, 900, &p));
    std::memset(p, 5, 900);
    ASSERT_TRUE(grow.ReserveOutput(900, 2048, &p));
    EXPECT_EQ(grow.capacity(), 3204u);
    uint8_t* data = nullptr;
    size_t size = 0;
    grow.TakeBuffer(&data, &size);
    EXPECT_EQ(size, 900u);
    EXPECT_EQ(data[899], 5);
    jpgenc::FreeBuffer(data);
}

TEST(Adaptive, MatrixMovesStayWithinLimits) {
    auto rgb = jpgenc_test::MakePicture(200, 150, 4);
    for (bool lock : {false, true}) {
        jpgenc::EncodeSettings s(80);
        s.yuv_mode = 3;
        s.huffman_mode = 1;
        // Locking makes the starting matrices a floor, so entries may only rise.
        if (lock) s.LockMinimumMatrices(true, 0);
        std::string out;
        ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), 200, 150, 600, s, &out));
        uint8_t t[2][64];
        ASSERT_EQ(jpgenc::ReadQuantTablesFromString(out, t), 2);
        int changed = 0;
        for (int set = 0; set < 2; ++set)
            for (int i = 0; i < 64; ++i) {
                // d is how far the written table moved from the quality-80 matrix it started from.
                const int d = t[set][i] - s.quant[set][i];
                // DC and the first two AC positions in natural order (0, 1, 8) never move.
                if (i == 0 || i == 1 || i == 8) {
                    EXPECT_EQ(d, 0);
                }
                // Luma may rise by up to 12 and chroma by at most 1. Without the lock either may
                // fall by up to 12.
                EXPECT_LE(d, set == 0 ? 12 : 1);
                EXPECT_GE(d, lock ? 0 : -12);
                changed += d != 0;
            }
        EXPECT_GT(changed, 0);
        EXPECT_TRUE(jpgenc_test::Decode(out).ok);
    }
}

TEST(Quality, PsnrRisesWithQualityInEveryLayout) {
    const int w = 120, h = 90;
    auto rgb = jpgenc_test::MakePicture(w, h, 8);
    for (int mode : {1, 2, 3, 4}) {
        for (int method : {0, 4, 7}) {
            double previous = 0;
            for (float q : {30.f, 60.f, 85.f, 97.f}) {
                uint8_t* buf = nullptr;
                size_t n = jpgenc::EncodeToBuffer(rgb.data(), w, h, 3 * w, &buf, q, method, mode);
                std::string jpeg(reinterpret_cast<char*>(buf), n);
                jpgenc::FreeBuffer(buf);
                auto d = jpgenc_test::Decode(jpeg);
                ASSERT_TRUE(d.ok);
                // Grey output (mode 4) is compared with the picture's luma, and colour output with
                // the RGB.
                double psnr = mode == 4 ? jpgenc_test::Psnr(d.pixels, jpgenc_test::Luma(rgb))
                                        : jpgenc_test::Psnr(d.pixels, rgb);
                EXPECT_GT(psnr, previous) << "mode " << mode << " method " << method << " q " << q;
                previous = psnr;
            }
        }
    }
}

class CountingHook : public jpgenc::SearchHook {
public:
    // Counts calls and keeps the first result. With never_done set it overrides the base class's
    // verdict, so the search runs every allowed pass.
    bool UpdateSearch(float result) override {
        if (updates++ == 0) first_result = result;
        bool done = jpgenc::SearchHook::UpdateSearch(result);
        return never_done ? false : done;
    }
    int updates = 0;
    float first_result = 0;
    bool never_done = false;
};

TEST(Search, PassCountIsClamped) {
    auto rgb = jpgenc_test::MakePicture(40, 40);
    // Pass counts of 1 or less make no update calls, and 25 is held to 20.
    for (auto [passes, expect] : {std::pair{0, 0}, {-3, 0}, {1, 0}, {3, 3}, {25, 20}}) {
        CountingHook hook;
        hook.never_done = true;
        jpgenc::EncodeSettings s;
        s.passes = passes;
        s.search_hook = &hook;
        s.target_mode = 1;
        s.target_value = 1;
        std::string out;
        ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), 40, 40, 120, s, &out));
        EXPECT_EQ(hook.updates, expect) << passes;
        EXPECT_TRUE(jpgenc_test::Decode(out).ok);
    }
}

TEST(Search, SizeTargetWritesTheKeptPass) {
    const int w = 160, h = 120;
    auto rgb = jpgenc_test::MakePicture(w, h, 2);
    for (int huffman : {0, 1}) {
        CountingHook hook;
        jpgenc::EncodeSettings s;
        s.adaptive_quantization = false;
        s.huffman_mode = static_cast<uint8_t>(huffman);
        s.yuv_mode = 1;
        s.passes = 12;
        s.target_mode = 1;
        s.target_value = 6000;
        s.search_hook = &hook;
        std::string out;
        ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), w, h, 3 * w, s, &out));
        // The estimate is the written size, and the tables are those of the kept quality.
        EXPECT_NEAR(hook.value, static_cast<float>(out.size()), 0.01 * out.size());
        // The kept stream lands within 600 bytes of the 6,000-byte target.
        EXPECT_NEAR(out.size(), 6000, 600);
        uint8_t t[2][64], expect[64];
        ASSERT_EQ(jpgenc::ReadQuantTablesFromString(out, t), 2);
        // The written luma table must be the standard matrix scaled to the quality the search
        // kept, hook.q.
        jpgenc::ScaleMatrix(jpgenc::kStandardQuant[0], jpgenc::QualityToScale(hook.q), expect);
        EXPECT_EQ(0, std::memcmp(t[0], expect, 64));
        auto d = jpgenc_test::Decode(out);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.warnings, 0);
    }
}

TEST(Search, PsnrTargetAndFirstPassWithinTolerance) {
    const int w = 96, h = 64;
    auto rgb = jpgenc_test::MakePicture(w, h, 6);
    CountingHook hook;
    jpgenc::EncodeSettings s;
    s.passes = 10;
    s.yuv_mode = 4;
    s.target_mode = 0;
    s.target_value = 200;  // unreachable: the bracket shrinks to quality 100
    s.search_hook = &hook;
    std::string out;
    ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), w, h, 3 * w, s, &out));
    // The unreachable target drives the bracket to above quality 99 within the 10 passes.
    EXPECT_GT(hook.q, 99.0f);
    EXPECT_LE(hook.updates, 10);

    // A target equal to the first pass's result ends the search after that pass.
    CountingHook first;
    s.search_hook = &first;
    s.passes = 2;
    s.target_value = 30;
    ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), w, h, 3 * w, s, &out));
    CountingHook again;
    s.search_hook = &again;
    // The first run's first result, used as the target, is met by the first pass, so only one
    // update happens.
    s.target_value = first.first_result;
    s.passes = 5;
    ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), w, h, 3 * w, s, &out));
    EXPECT_EQ(again.updates, 1);
}

TEST(Search, SetupClampsTheBracket) {
    jpgenc::EncodeSettings s(75);
    s.qmin = 10;
    s.qmax = 150;
    jpgenc::SearchHook hook;
    // qmax above 100 is brought down to 100, and q starts at the settings' quality of 75.
    ASSERT_TRUE(hook.SetupSearch(s));
    EXPECT_EQ(hook.qmax, 100);
    EXPECT_EQ(hook.q, 75);
    s.qmax = 5;
    hook.SetupSearch(s);
    // A qmax below qmin is raised to qmin, and q is held to the bracket, giving 10.
    EXPECT_EQ(hook.qmax, 10);
    EXPECT_EQ(hook.q, 10);
    s.tolerance = 2;
    s.target_mode = 1;
    hook.SetupSearch(s);
    // The tolerance is taken as a percentage, so 2 becomes 0.02, and target mode 1 selects a size
    // search.
    EXPECT_FLOAT_EQ(hook.tolerance, 0.02f);
    EXPECT_TRUE(hook.for_size);
}

TEST(Sampling, AutomaticChoiceAndSharpConversion) {
    // Neutral grey content is judged grey only on large pictures.
    auto grey = [](int n) {
        std::vector<uint8_t> rgb(static_cast<size_t>(n) * n * 3);
        // Equal channels with values i * 7, wrapping at 256, give neutral grey with plenty of
        // variation.
        for (size_t i = 0; i < rgb.size() / 3; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<uint8_t>(i * 7);
        return rgb;
    };
    auto big = grey(1000), small = grey(100);
    // The same grey content picks mode 4 at 1000x1000 but mode 1 at 100x100, and colour content
    // picks mode 1.
    EXPECT_EQ(jpgenc::ChooseSamplingMode(big.data(), 1000, 1000, 3000), 4);
    EXPECT_EQ(jpgenc::ChooseSamplingMode(small.data(), 100, 100, 300), 1);
    auto colour = jpgenc_test::MakePicture(1000, 1000);
    EXPECT_EQ(jpgenc::ChooseSamplingMode(colour.data(), 1000, 1000, 3000), 1);

    // Direct path (4 x 100): grey input gives neutral chroma.
    auto g = grey(100);
    std::vector<uint8_t> y(400), cb(2 * 50), cr(2 * 50);
    // The arguments are pixels, width, height, stride, then the Y, Cb and Cr planes. A 4x100
    // picture has 2x50 chroma.
    jpgenc::ConvertSharpYuv420(g.data(), 4, 100, 300, y.data(), cb.data(), cr.data());
    for (size_t i = 0; i < cb.size(); ++i) {
        EXPECT_EQ(cb[i], 128);
        EXPECT_EQ(cr[i], 128);
    }
    // Iterative path keeps grey neutral and the luma close to the input.
    jpgenc::ConvertSharpYuv420(g.data(), 5, 5, 300, y.data(), cb.data(), cr.data());
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(cb[i], 128, 1);
        EXPECT_NEAR(cr[i], 128, 1);
    }
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) EXPECT_NEAR(y[r * 5 + c], g[r * 300 + 3 * c], 2);
}

// Several threads encode at once (each with its own settings, encoder and sink) and agree.
TEST(Concurrency, ParallelEncodesAgree) {
    const int w = 120, h = 80;
    auto rgb = jpgenc_test::MakePicture(w, h, 12);
    std::vector<std::string> outs(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            jpgenc::EncodeSettings s;
            s.yuv_mode = 2;
            s.huffman_mode = 1;
            s.use_trellis = true;
            jpgenc::EncodeToString(rgb.data(), w, h, 3 * w, s, &outs[t]);
        });
    for (auto& th : threads) th.join();
    ASSERT_FALSE(outs[0].empty());
    for (int t = 1; t < 4; ++t) EXPECT_EQ(outs[t], outs[0]);
}

}  // namespace
