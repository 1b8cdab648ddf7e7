// The deflate hook: every engine's output inflates with system zlib to its input, an encode
// through each engine gives a PNG that libpng decodes to the image, failures reach the encode, and
// the engine and its parameters travel with the state that encodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "file_context.h"
#include "png/encoding/deflate_engines.h"
#include "png_bytes.h"
#include "reference_codecs.h"

using png_bytes::Bytes;

namespace {

file_context fresh_context(uint8_t budget = 2) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.thread_budget = budget;
    return ctx;
}

// An RGBA image with smooth gradients, flat areas and some noise: matches and literals both.
Bytes test_image(uint32_t w, uint32_t h) {
    Bytes out(4ull * w * h);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            noise = noise * 1103515245u + 12345u;
            uint8_t* p = &out[4ull * (y * w + x)];
            p[0] = uint8_t(x * 3 + y);
            p[1] = x < w / 2 ? uint8_t(y * 2) : uint8_t(noise >> 24);
            p[2] = uint8_t((x / 8 + y / 8) % 2 ? 200 : 40);
            p[3] = y < h / 4 ? 0 : 255;
        }
    return out;
}

// Runs a hook over `in` the way the codec does.
uint32_t run_hook(zelkpng::RawDeflateHook hook, const zelkpng::PngCompressSettings& settings, const Bytes& in,
                  Bytes& out) {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    const uint32_t code = hook(&buffer, &size, in.data(), in.size(), &settings);
    out.assign(buffer, buffer + (buffer ? size : 0));
    std::free(buffer);
    return code;
}

struct engine_setting {
    const char* name;
    bool optimal;
    uint8_t id_or_level;
    uint8_t iterations;
};

const engine_setting engines[] = {
    {"id 0", false, 0, 0},   {"id 7", false, 7, 0},   {"id 8", false, 8, 0},     {"id 9", false, 9, 0},
    {"id 10", false, 10, 0}, {"id 11", false, 11, 0}, {"id 12", false, 12, 0},   {"id 13", false, 13, 0},
    {"id 77", false, 77, 0}, {"id 80", false, 80, 0}, {"id 88", false, 88, 0},   {"id 89", false, 89, 0},
    {"optimal 5/1", true, 5, 1}, {"optimal 7/2", true, 7, 2}, {"optimal 5/8", true, 5, 8},
};

void install(const engine_setting& e, zelkpng::State& state, file_context& ctx) {
    if (e.optimal)
        set_optimal_engine(e.id_or_level, e.iterations, state, ctx);
    else
        set_deflate_engine(e.id_or_level, state, ctx);
}

}  // namespace

TEST(DeflateHooks, EveryEngineInflatesBackWithSystemZlib) {
    const std::vector<Bytes> inputs = {{}, Bytes(15, 'a'), Bytes(16, 'a'), test_image(64, 48), Bytes(70000, 0)};
    for (const engine_setting& e : engines) {
        SCOPED_TRACE(e.name);
        file_context ctx = fresh_context();
        zelkpng::State state;
        install(e, state, ctx);
        const zelkpng::PngCompressSettings& settings = state.encoder_settings.deflate_settings;
        ASSERT_EQ(settings.deflate_hook, raw_deflate);
        for (const Bytes& in : inputs) {
            SCOPED_TRACE(in.size());
            Bytes deflated, inflated;
            ASSERT_EQ(run_hook(settings.deflate_hook, settings, in, deflated), 0u);
            ASSERT_FALSE(deflated.empty());
            ASSERT_TRUE(tavik_test::zlib_inflate(deflated, -15, inflated));
            EXPECT_EQ(inflated, in);
        }
    }
}

TEST(DeflateHooks, EncodesThroughEveryEngineDecodeToTheImage) {
    const uint32_t w = 40, h = 30;
    for (const engine_setting& e : engines) {
        SCOPED_TRACE(e.name);
        file_context ctx = fresh_context();
        zelkpng::State state;
        install(e, state, ctx);
        Bytes image = test_image(w, h), png, decoded;
        zelkpng::PaletteOrderSettings order;
        ASSERT_EQ(zelkpng::encode_png_to_vector(png, image, w, h, state, order), 0u);
        ASSERT_TRUE(png_bytes::libpng_decodes(png, &decoded));
        for (size_t i = 0; i < image.size(); i += 4) {
            if (image[i + 3] == 0) continue;  // the colour of transparent pixels is free
            ASSERT_EQ(Bytes(&decoded[i], &decoded[i] + 4), Bytes(&image[i], &image[i] + 4)) << "pixel " << i / 4;
        }
    }
}

TEST(DeflateHooks, FailuresAreReported) {
    // A level the library does not have stands for a compressor that cannot be made.
    zelkpng::PngCompressSettings settings;
    deflate_engine missing_level;
    missing_level.family = engine_family_level;
    missing_level.level = 14;
    put_deflate_engine(missing_level, settings);
    uint8_t* out = reinterpret_cast<uint8_t*>(&out);
    size_t size = 99;
    const uint8_t in[4] = {1, 2, 3, 4};
    EXPECT_EQ(raw_deflate(&out, &size, in, sizeof in, &settings), uint32_t{zelkpng::kOutOfMemory});
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);

    // The hook without an engine in the hook context fails, and the encode fails with it: the
    // PNG ends before IDAT.
    zelkpng::State state;
    state.encoder_settings.deflate_settings.deflate_hook = raw_deflate;
    Bytes image = test_image(8, 8), png;
    zelkpng::PaletteOrderSettings order;
    EXPECT_EQ(zelkpng::encode_png_to_vector(png, image, 8, 8, state, order), deflate_hook_engine_failed);
    const std::string text(png.begin(), png.end());
    EXPECT_EQ(text.find("IDAT"), std::string::npos);
    EXPECT_EQ(text.find("IEND"), std::string::npos);
}

// A copy of a state (as a parallel section makes) carries the engine and its parameters; the
// copies then go their own ways.
TEST(DeflateHooks, OptimalParametersTravelWithTheState) {
    file_context ctx = fresh_context(4);
    zelkpng::State original;
    set_optimal_engine(7, 2, original, ctx);
    zelkpng::State copy(original);
    const deflate_engine carried = deflate_engine_of(copy.encoder_settings.deflate_settings);
    EXPECT_EQ(carried.family, engine_family_optimal);
    EXPECT_EQ(carried.level, 7);
    EXPECT_EQ(carried.iterations, 2);
    EXPECT_EQ(carried.threads, 4);

    file_context section_ctx = ctx;
    set_optimal_engine(5, 1, copy, section_ctx);
    EXPECT_EQ(deflate_engine_of(original.encoder_settings.deflate_settings), carried);
    EXPECT_EQ(deflate_engine_of(copy.encoder_settings.deflate_settings).level, 5);
}

// Encodes with different optimal-parse parameters running at the same time give the bytes each
// gives alone.
TEST(DeflateHooks, ConcurrentEncodesKeepTheirOwnParameters) {
    const uint32_t w = 48, h = 40;
    const engine_setting settings[] = {{"5/1", true, 5, 1}, {"7/2", true, 7, 2}, {"5/2", true, 5, 2}, {"id 9", false, 9, 0}};
    const size_t n = std::size(settings);
    std::vector<Bytes> alone(n), together(n);
    auto encode = [&](size_t i, Bytes& png) {
        file_context ctx = fresh_context(2);
        zelkpng::State state;
        install(settings[i], state, ctx);
        Bytes image = test_image(w, h);
        zelkpng::PaletteOrderSettings order;
        ASSERT_EQ(zelkpng::encode_png_to_vector(png, image, w, h, state, order), 0u);
    };
    for (size_t i = 0; i < n; ++i) encode(i, alone[i]);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { encode(i, together[i]); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(together[i], alone[i]) << settings[i].name;
    // Different parameters, different streams: the parameters did reach the engine.
    EXPECT_NE(alone[0], alone[1]);
}
