// The frame loader against the compositor oracle, the refusals of malformed animations, and the
// stacked image's round trip.
#include <gtest/gtest.h>

#include <cstring>

#include "apng_test_support.h"
#include "file_context.h"
#include "png/apng/apng_frames.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using namespace apng_test;

// CRC-32 of the PNG standard, computed here bit by bit.
uint32_t checksum_of_chunk(const uint8_t* data, std::size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

file_context fresh_context() {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    return ctx;
}

// Every canvas the loader makes is the canvas the compositor shows, with the same delay.
void expect_loader_matches_compositor(const std::vector<std::string>& files) {
    std::vector<composed> shown;
    ASSERT_TRUE(compose_all(files, shown));
    for (std::size_t n = 0; n < files.size(); ++n) {
        const std::string& path = files[n];
        SCOPED_TRACE(path);
        const composed& oracle = shown[n];
        std::vector<row_image> canvases;
        apng_facts facts;
        const int status = read_apng_frames(tavik_test::read_all(path), canvases, facts);
        ASSERT_GE(status, 0);
        // With the default image outside the animation, the loader's first canvas is that image.
        const std::size_t skip = status == 0 ? 1 : 0;
        ASSERT_EQ(canvases.size(), oracle.canvases.size() + skip);
        EXPECT_EQ(facts.loop_count, oracle.plays);
        EXPECT_EQ(facts.frame_count, oracle.canvases.size());
        for (std::size_t i = 0; i < oracle.canvases.size(); ++i) {
            const row_image& c = canvases[i + skip];
            EXPECT_EQ(normalised(c.pixels), oracle.canvases[i]) << "canvas " << i;
            EXPECT_TRUE(same_delay(c.delay_num, c.delay_den, oracle.delays[i].first, oracle.delays[i].second))
                << "delay of canvas " << i;
        }
    }
}

TEST(FrameLoader, CanvasesMatchTheCompositor) {
    tavik_test::ScratchDir scratch;
    std::vector<std::string> files = conformance_fixtures();
    for (const std::string& f : built_fixtures("synthetic", scratch.path())) files.push_back(f);
    ASSERT_GT(files.size(), 20u);
    expect_loader_matches_compositor(files);
}

TEST(FrameLoader, CorpusCanvasesMatchTheCompositor) {
    std::vector<std::string> files = corpus_animations();
    if (files.empty()) GTEST_SKIP() << "corpus not found";
    // The loader reads everything a conforming viewer shows; the road later refuses what the chunk
    // scan refuses (default image outside the animation).
    std::vector<std::string> readable;
    for (const std::string& f : files) {
        const std::string name = base_name(f);
        // Valid PNGs whose acTL comes after IDAT or is repeated are refused by the loader (below).
        if (name != "chunk_actl_after_idat.png" && name != "chunk_multi_actl.png") readable.push_back(f);
    }
    expect_loader_matches_compositor(readable);
}

// Damaged and rule-breaking animations give no canvas at all.
TEST(FrameLoader, MalformedAnimationsAreRefused) {
    tavik_test::ScratchDir scratch;
    const std::vector<std::string> files = built_fixtures("malformed", scratch.path());
    ASSERT_GT(files.size(), 20u);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::vector<row_image> canvases;
        apng_facts facts;
        const int status = read_apng_frames(tavik_test::read_all(path), canvases, facts);
        if (base_name(path) == "valid_base.png") {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(canvases.size(), 3u);
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_TRUE(canvases.empty());
        }
    }
    // The corpus's own invalid animations, and those whose acTL comes late or twice.
    const std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) return;
    for (const char* name : {"chunk_actl_after_idat", "chunk_multi_actl", "chunk_no_actl", "chunk_no_fctl",
                             "chunk_no_fdat", "chunk_repeat_fctl", "sequence_fdat_fctl", "sequence_gap",
                             "sequence_reorder", "sequence_reorder_chunk", "sequence_repeat",
                             "sequence_repeat_chunk", "sequence_start", "syntax_num_frames_high",
                             "syntax_num_frames_invalid", "syntax_num_frames_low", "syntax_num_frames_zero",
                             "syntax_num_frames_zero_default"}) {
        SCOPED_TRACE(name);
        std::vector<row_image> canvases;
        apng_facts facts;
        EXPECT_EQ(read_apng_frames(tavik_test::read_all(corpus + "/apng/conformance/" + name + ".png"), canvases, facts), -1);
    }
    std::vector<row_image> canvases;
    apng_facts facts;
    EXPECT_EQ(read_apng_frames(tavik_test::read_all(corpus + "/apng/real/malformed-size.png"), canvases, facts), -1);
}

// Every truncation of a valid animation is refused, never read as fewer frames.
TEST(FrameLoader, TruncatedAnimationsAreRefused) {
    const std::vector<uint8_t> file = tavik_test::read_all(tavik_test::data_dir() + "/apng/dispose_op_previous.png");
    ASSERT_FALSE(file.empty());
    for (std::size_t size = 0; size < file.size(); ++size) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + std::ptrdiff_t(size));
        std::vector<row_image> canvases;
        apng_facts facts;
        EXPECT_EQ(read_apng_frames(cut, canvases, facts), -1) << size << " bytes";
    }
}

// Damaged chunk data behind valid CRCs (so the damage reaches libpng and the frame checks):
// never a crash, and a file that is read gives exactly its frames.
TEST(FrameLoader, DamagedChunkDataIsReadOrRefusedWhole) {
    const uint32_t rounds = tavik_test::sanitized_build() ? 150 : 600;
    for (const char* name : {"dispose_op_previous_region.png", "mode_palette_alpha.png", "mode_16bit.png"}) {
        const std::vector<uint8_t> file = tavik_test::read_all(tavik_test::data_dir() + "/apng/" + name);
        uint32_t seed = 99;
        for (uint32_t round = 0; round < rounds; ++round) {
            std::vector<uint8_t> damaged = file;
            // Pick a chunk, change one to three bytes of its data, and give it a fresh CRC.
            std::vector<std::size_t> starts;
            for (std::size_t pos = 8; pos + 12 <= damaged.size();) {
                starts.push_back(pos);
                pos += 12 + ((std::size_t(damaged[pos]) << 24) | (damaged[pos + 1] << 16) | (damaged[pos + 2] << 8) |
                             damaged[pos + 3]);
            }
            seed = seed * 1103515245u + 12345u;
            const std::size_t start = starts[(seed >> 8) % starts.size()];
            const uint32_t length = (uint32_t(damaged[start]) << 24) | (damaged[start + 1] << 16) |
                                    (damaged[start + 2] << 8) | damaged[start + 3];
            if (length == 0) continue;
            for (int k = 0; k < 1 + int(seed % 3); ++k) {
                seed = seed * 1103515245u + 12345u;
                damaged[start + 8 + (seed >> 8) % length] ^= uint8_t(1 + (seed >> 20) % 255);
            }
            const uint32_t crc = checksum_of_chunk(damaged.data() + start + 4, length + 4);
            for (int b = 0; b < 4; ++b) damaged[start + 8 + length + b] = uint8_t(crc >> (24 - 8 * b));
            std::vector<row_image> canvases;
            apng_facts facts;
            const int status = read_apng_frames(damaged, canvases, facts);
            if (status < 0) {
                EXPECT_TRUE(canvases.empty());
            } else {
                EXPECT_EQ(canvases.size(), facts.frame_count + (status == 0 ? 1u : 0u)) << name << " round " << round;
            }
        }
    }
}

TEST(StackedImage, RoundTripGivesTheCanvases) {
    const std::string path = tavik_test::data_dir() + "/apng/dispose_op_none_region.png";
    std::vector<row_image> canvases;
    apng_facts facts;
    ASSERT_EQ(read_apng_frames(tavik_test::read_all(path), canvases, facts), 1);
    file_context ctx = fresh_context();
    std::vector<uint8_t> stacked;
    ASSERT_TRUE(write_stacked_png(stacked, canvases, ctx));
    EXPECT_EQ(ctx.width, facts.width);
    EXPECT_EQ(ctx.height, facts.height * canvases.size());
    EXPECT_EQ(ctx.pixel_count, ctx.width * ctx.height);

    std::vector<frame_image> frames;
    uint32_t color_type = 0;
    ASSERT_TRUE(read_stacked_png(stacked, uint32_t(canvases.size()), facts.height, canvases, frames, color_type));
    EXPECT_EQ(color_type, 6u);
    ASSERT_EQ(frames.size(), canvases.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].pixels, canvases[i].pixels);
        EXPECT_EQ(frames[i].delay_num, canvases[i].delay_num);
        EXPECT_EQ(frames[i].delay_den, canvases[i].delay_den);
    }
    // A height that is not a multiple of the frame count does not split.
    EXPECT_FALSE(read_stacked_png(stacked, uint32_t(canvases.size()) + 1, facts.height, canvases, frames, color_type));
}

TEST(StackedImage, ThirtyOneRowsDoNotSplitIntoThreeFrames) {
    std::vector<row_image> canvases(3);
    canvases[0].allocate(5, 16, 4);
    canvases[1].allocate(5, 15, 4);
    file_context ctx = fresh_context();
    std::vector<uint8_t> stacked;
    canvases.resize(2);
    ASSERT_TRUE(write_stacked_png(stacked, canvases, ctx));
    EXPECT_EQ(ctx.height, 31u);
    canvases.resize(3);
    std::vector<frame_image> frames;
    uint32_t color_type = 0;
    EXPECT_FALSE(read_stacked_png(stacked, 3, 31, canvases, frames, color_type));
    EXPECT_TRUE(frames.empty());
}

}  // namespace
