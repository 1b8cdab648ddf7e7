// The APNG writer: animations written from the frame steps and from hand-made frames in every
// colour type must show, frame by frame, what went in (the compositor is the oracle), with a
// sound APNG structure (the validator and pngcheck).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "apng_test_support.h"
#include "png/apng/apng_frame_ops.h"
#include "png/apng/apng_writer.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using namespace apng_test;

// Level and plan are set after init_file_context so the plan always matches the level under test.
// The thread budget is fixed at 2, so runs do not depend on how many cores the machine has.
file_context context_with_level(uint8_t level) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.png_level = level;
    ctx.plan = png_plan_for_level(level);
    ctx.thread_budget = 2;
    return ctx;
}

// Reads four bytes as a big-endian number, as PNG stores lengths and counts. For example, the
// bytes 00 00 00 0D give 13, the length of an IHDR.
uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Chunk types of a PNG in order, acTL's frame count, and every fcTL's dispose and blend
// operations.
struct chunk_list {
    // Four-letter chunk types, in file order, duplicates kept.
    std::vector<std::string> types;
    // Stays 0 when the file has no acTL.
    uint32_t actl_frames = 0;
    // One (dispose_op, blend_op) pair per fcTL, in file order, so entry k belongs to the k-th
    // animated frame.
    std::vector<std::pair<int, int>> operations;
};
// Walks the chunks from offset 8, just past the signature. Each chunk takes 12 bytes plus its
// data: 4 for the length, 4 for the type and 4 for the CRC. The walk stops once fewer than 12
// bytes remain, and CRCs are not checked.
chunk_list list_chunks(const std::vector<uint8_t>& png) {
    chunk_list out;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t length = load_be32(png.data() + pos);
        std::string type(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
        out.types.push_back(type);
        // The frame count is the first four bytes of acTL's data.
        if (type == "acTL") out.actl_frames = load_be32(png.data() + pos + 8);
        // fcTL data holds the sequence number, width, height, x and y offsets (5 × 4 = 20 bytes),
        // then the delay numerator and denominator (2 + 2). That puts dispose_op at byte 24 and
        // blend_op at byte 25.
        if (type == "fcTL") out.operations.emplace_back(png[pos + 8 + 24], png[pos + 8 + 25]);
        pos += 12 + std::size_t(length);
    }
    return out;
}

// The frame steps the road takes for an animation it does not re-encode: canvases, stacked image
// and back, transparent pixels cleared, equal frames merged, colour type reduced, key added.
bool write_through_frame_steps(const std::string& in, const std::string& out, uint8_t level,
                               const apng_writer_switches& switches) {
    std::vector<row_image> canvases;
    apng_facts facts;
    // A negative result from read_apng_frames means the input could not be read.
    if (read_apng_frames(tavik_test::read_all(in), canvases, facts) < 0) return false;
    file_context ctx = context_with_level(level);
    std::vector<uint8_t> stacked;
    if (!write_stacked_png(stacked, canvases, ctx)) return false;
    std::vector<frame_image> frames;
    uint32_t color_type = 0;
    // The stacked image is split back into canvases.size() frames, each facts.height rows tall,
    // and the colour type of the re-encode comes back through color_type.
    if (!read_stacked_png(stacked, uint32_t(canvases.size()), facts.height, canvases, frames, color_type)) return false;
    for (frame_image& f : frames) clear_transparent_pixels(f);
    merge_duplicate_frames(frames);
    downconvert_frames(frames);
    add_trns_key(frames);
    std::vector<uint8_t> png;
    // write_apng_file returns 0 on success. The 0 after the loop count keeps frame 0 in the
    // animation; HiddenDefaultImage passes 1 to hide it. facts.iccp carries the input's ICC
    // profile over.
    if (write_apng_file(png, frames, facts.loop_count, 0, switches, ctx, facts.iccp) != 0) return false;
    tavik_test::write_all(out, png);
    // Success also needs the writer to have recorded in ctx the same canvas size the input
    // declared.
    return ctx.width == facts.width && ctx.height == facts.height;
}

// For each setting, every fixture goes through the frame steps. The compositor then compares each
// input with its output from the pairs list, and pngcheck checks all outputs in a single run.
TEST(ApngWriter, FrameStepsKeepEveryAnimation) {
    tavik_test::ScratchDir scratch;
    std::vector<std::string> inputs = conformance_fixtures();
    for (const std::string& f : built_fixtures("synthetic", scratch.file("synthetic"))) inputs.push_back(f);
    struct setting {
        uint8_t level;
        apng_writer_switches switches;
    };
    // Each setting is a level and the switches {filter_search, reduced_filters}. level_unset
    // covers the writer's behaviour when no level was chosen.
    std::vector<setting> settings = {{0, {false, false}}, {2, {true, false}}, {3, {true, true}}, {level_unset, {true, false}}};
    // Sanitized builds run only the first two settings.
    if (tavik_test::sanitized_build()) settings.resize(2);
    for (const setting& s : settings) {
        SCOPED_TRACE("level " + std::to_string(s.level) + (s.switches.filter_search ? " filtered" : "") +
                     (s.switches.reduced_filters ? " reduced" : ""));
        // Opening the ofstream truncates the list, so it only ever names the current setting's
        // pairs.
        std::ofstream list(scratch.file("pairs.tsv"));
        std::string outputs;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string out = scratch.file("out" + std::to_string(i) + ".png");
            ASSERT_TRUE(write_through_frame_steps(inputs[i], out, s.level, s.switches)) << inputs[i];
            list << inputs[i] << '\t' << out << '\n';
            // Paths are single-quoted for the shell command below.
            outputs += " '" + out + "'";
        }
        // Closing flushes the list before the Python script reads it.
        list.close();
        std::string report;
        // The script exits 0 only when every pair matches; its report is printed on failure.
        EXPECT_EQ(run_python(compositor_script() + " compare-list '" + scratch.file("pairs.tsv") + "'", &report), 0)
            << report;
        // pngcheck's output is discarded, and only its exit code decides.
        EXPECT_EQ(tavik_test::run_shell("pngcheck -q" + outputs + " > /dev/null"), 0);
    }
}

// Frames made by hand in each colour type (as the stacked image's re-encode can hand them over),
// with changes in sub-rectangles, unchanged frames and changes only in transparent pixels.
TEST(ApngWriter, HandMadeFramesShowAsWritten) {
    struct colour_case {
        const char* name;
        uint32_t type, channels;
        int32_t palette_count, trns_count;
    };
    const colour_case cases[] = {
        {"palette with translucent and two transparent entries", 3, 1, 12, 6},
        {"palette without transparent entry", 3, 1, 12, 0},
        {"grey with key", 0, 1, 0, 2},
        {"rgb with key", 2, 3, 0, 6},
        {"grey with alpha", 4, 2, 0, 0},
        {"rgba", 6, 4, 0, 0},
    };
    // Odd sizes (23 × 17) and 7 frames, which leaves room for the special frames 3 and 5.
    const uint32_t W = 23, H = 17, N = 7;
    tavik_test::ScratchDir scratch;
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<frame_image> frames(N);
        // The seed is reset for each colour case, so every case gets the same reproducible frames.
        uint32_t seed = 12345;
        // A linear congruential generator with rand()'s classic constants. It returns (seed >> 16)
        // % n, which lies in [0, n).
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        for (uint32_t i = 0; i < N; ++i) {
            frame_image& f = frames[i];
            f.width = W;
            f.height = H;
            f.channels = c.channels;
            f.color_type = c.type;
            f.palette_count = c.palette_count;
            f.trns_count = c.trns_count;
            // Entry e gets (20e, 200 − 10e, 7e); for example, e = 3 gives (60, 170, 21).
            for (int e = 0; e < c.palette_count; ++e) {
                f.palette[3 * e] = uint8_t(e * 20);
                f.palette[3 * e + 1] = uint8_t(200 - e * 10);
                f.palette[3 * e + 2] = uint8_t(e * 7);
            }
            // In palette mode, tRNS holds one alpha per entry. A grey key is one 16-bit big-endian
            // sample (here 77), and an RGB key is three of them (16, 32, 48).
            if (c.type == 3 && c.trns_count > 0) {
                const uint8_t alphas[6] = {0, 90, 0, 255, 160, 255};  // entries 0 and 2 transparent
                std::memcpy(f.trns, alphas, 6);
            } else if (c.type == 0) {
                f.trns[0] = 0;
                f.trns[1] = 77;
            } else if (c.type == 2) {
                const uint8_t key[6] = {0, 16, 0, 32, 0, 48};
                std::memcpy(f.trns, key, 6);
            }
            f.delay_num = i + 1;
            // Odd frames get a zero delay denominator, so the writer must keep such delays through
            // to the file.
            f.delay_den = i % 2 ? 0 : 30;
            if (i == 0) {
                f.pixels.resize(std::size_t(W) * H * c.channels);
                // Palette samples are drawn below 12 so every index names one of the 12 entries.
                for (auto& b : f.pixels) b = uint8_t(next(c.type == 3 ? 12 : 256));
            } else {
                f.pixels = frames[i - 1].pixels;
            }
            // Frame 3 keeps frame 2's pixels unchanged.
            if (i == 3) continue;  // an unchanged frame
            // A changed rectangle, some of its pixels made the key / fully transparent.
            const uint32_t x0 = next(W), y0 = next(H), w = 1 + next(W - x0), h = 1 + next(H - y0);
            for (uint32_t y = y0; y < y0 + h; ++y)
                for (uint32_t x = x0; x < x0 + w; ++x) {
                    uint8_t* p = f.row(y) + std::size_t(x) * c.channels;
                    // Types without an alpha channel change nothing here, so for them frame 5
                    // equals frame 4.
                    if (i == 5) {
                        // Only the colour of fully transparent pixels changes.
                        if (c.channels == 4 && p[3] == 0) p[0] ^= 0x55;
                        if (c.channels == 2 && p[1] == 0) p[0] ^= 0x55;
                        continue;
                    }
                    for (uint32_t k = 0; k < c.channels; ++k) p[k] = uint8_t(next(c.type == 3 ? 12 : 256));
                    // About one pixel in four becomes the key or fully transparent. Palette pixels
                    // can already land on the transparent entries 0 and 2 through the random
                    // index.
                    if (next(4) == 0) {
                        if (c.type == 0) p[0] = 77;
                        if (c.type == 2) p[0] = 16, p[1] = 32, p[2] = 48;
                        if (c.channels == 2 || c.channels == 4) p[c.channels - 1] = 0;
                    }
                }
        }
        // Each frame set is written twice, with both switches off and with both on.
        for (const apng_writer_switches& sw : {apng_writer_switches{false, false}, apng_writer_switches{true, true}}) {
            file_context ctx = context_with_level(1);
            std::vector<uint8_t> png;
            // The arguments are 4 plays, no hidden frame and no ICC profile. shown.plays is
            // checked against the same 4 below.
            ASSERT_EQ(write_apng_file(png, frames, 4, 0, sw, ctx, {}), 0);
            const std::string path = scratch.file("hand.png");
            tavik_test::write_all(path, png);
            std::string report;
            ASSERT_EQ(run_python(compositor_script() + " validate '" + path + "'", &report), 0) << report;
            composed shown;
            ASSERT_TRUE(compose(path, shown));
            EXPECT_EQ(shown.plays, 4u);
            ASSERT_EQ(shown.canvases.size(), N);
            for (uint32_t i = 0; i < N; ++i) {
                EXPECT_EQ(shown.canvases[i], frame_rgba(frames[i], frames[0])) << "frame " << i;
                EXPECT_TRUE(same_delay(shown.delays[i].first, shown.delays[i].second, frames[i].delay_num,
                                       frames[i].delay_den));
            }
            // Without a key (alpha channel types, a palette without transparent entry) neither
            // blend over nor dispose background is ever written.
            if (c.type >= 4 || c.trns_count == 0)
                for (auto [dispose, blend] : list_chunks(png).operations) {
                    // In fcTL, dispose_op 1 means "background" and blend_op 0 means "source".
                    EXPECT_NE(dispose, 1);
                    EXPECT_EQ(blend, 0);
                }
        }
    }
}

// Frame 0 written as the default image only: the animation shows frames 1 onwards. Frame 2 is
// frame 0 with a small change, so disposing frame 1 to "previous" would look cheapest if the
// search restored the hidden image; viewers restore nothing before the animation's first frame,
// so that search must start one frame later. Frame 3 is frame 1 with a small change (there
// "previous" is right), frame 4 equals frame 3.
TEST(ApngWriter, HiddenDefaultImage) {
    struct colour_case {
        const char* name;
        uint32_t type, channels, frame_count;
    };
    // The last case has only frames 0 and 1, so hiding frame 0 leaves an animation of a single
    // frame.
    const colour_case cases[] = {
        {"rgba", 6, 4, 5},
        {"palette with transparent entry", 3, 1, 5},
        {"rgb with key", 2, 3, 5},
        {"rgba, hidden image and one frame", 6, 4, 2},
    };
    const uint32_t W = 32, H = 24;
    tavik_test::ScratchDir scratch;
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t seed = 777;
        auto noise = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            return uint8_t(seed >> 16);
        };
        std::vector<frame_image> frames(c.frame_count);
        for (uint32_t i = 0; i < c.frame_count; ++i) {
            frame_image& f = frames[i];
            f.width = W;
            f.height = H;
            f.channels = c.channels;
            f.color_type = c.type;
            if (c.type == 3) {
                f.palette_count = 16;
                for (int e = 0; e < 16; ++e) {
                    f.palette[3 * e] = uint8_t(e * 16);
                    f.palette[3 * e + 1] = uint8_t(255 - e * 9);
                    f.palette[3 * e + 2] = uint8_t(e * 5);
                }
                f.trns_count = 2;
                f.trns[0] = 255;
                f.trns[1] = 0;
            } else if (c.type == 2) {
                f.trns_count = 6;
                const uint8_t key[6] = {0, 16, 0, 32, 0, 48};
                std::memcpy(f.trns, key, 6);
            }
            f.delay_num = i + 1;
            f.delay_den = 25;
            // Frames 2 and 3 copy frames 0 and 1, with the first channel of a 3 × 3 block (x 9 to
            // 11, y 5 to 7) changed by XOR 5.
            if (i == 2 || i == 3) {
                f.pixels = frames[i - 2].pixels;
                for (uint32_t y = 5; y < 8; ++y)
                    for (uint32_t x = 9; x < 12; ++x) f.row(y)[x * c.channels] ^= 0x05;
            } else if (i == 4) {
                f.pixels = frames[3].pixels;
            } else {
                f.pixels.resize(std::size_t(W) * H * c.channels);
                for (uint32_t y = 0; y < H; ++y)
                    for (uint32_t x = 0; x < W; ++x)
                        for (uint32_t k = 0; k < c.channels; ++k)
                            f.row(y)[x * c.channels + k] = i == 0 ? uint8_t(x * 5 + y * 3 + k * 40) : noise();
            }
            // Folding to 16 keeps every sample a valid palette index, including the XOR-changed
            // block.
            if (c.type == 3)
                for (uint8_t& p : f.pixels) p %= 16;
            // Byte p is an alpha sample when p % 4 == 3. p % 28 == 3 makes every seventh pixel
            // transparent (pixels 0, 7, 14 and so on) and the rest opaque.
            if (c.type == 6)
                for (std::size_t p = 3; p < f.pixels.size(); p += 4) f.pixels[p] = p % 28 == 3 ? 0 : 255;
        }
        for (const apng_writer_switches& sw : {apng_writer_switches{false, false}, apng_writer_switches{true, true}}) {
            file_context ctx = context_with_level(1);
            std::vector<uint8_t> png;
            // The arguments are 3 plays and hidden frame 0: frame 0 becomes the default image
            // only.
            ASSERT_EQ(write_apng_file(png, frames, 3, 1, sw, ctx, {}), 0);
            const std::string path = scratch.file("hidden.png");
            tavik_test::write_all(path, png);

            // The default image comes first, without an fcTL; acTL counts the animation only.
            const chunk_list chunks = list_chunks(png);
            const auto idat = std::find(chunks.types.begin(), chunks.types.end(), "IDAT");
            const auto fctl = std::find(chunks.types.begin(), chunks.types.end(), "fcTL");
            // The IDAT of the default image must come before the first fcTL.
            EXPECT_LT(idat, fctl);
            EXPECT_EQ(chunks.actl_frames, c.frame_count - 1);
            ASSERT_EQ(chunks.operations.size(), c.frame_count - 1);
            // operations[0] belongs to frame 1, the animation's first frame. It must not dispose
            // to "previous" (2) and must blend with "source" (0).
            EXPECT_NE(chunks.operations[0].first, 2);
            EXPECT_EQ(chunks.operations[0].second, 0);
            if (c.frame_count == 5) {
                EXPECT_EQ(chunks.operations[1].first, 2);  // frame 3 returns to frame 1
            }
            std::string report;
            ASSERT_EQ(run_python(compositor_script() + " validate '" + path + "'", &report), 0) << report;
            EXPECT_EQ(tavik_test::run_shell("pngcheck -q '" + path + "' > /dev/null"), 0);

            // Read back: the hidden image first, then every frame of the animation.
            std::vector<row_image> canvases;
            apng_facts facts;
            // Reading back returns the hidden image as canvases[0], so the counts match the frames
            // written.
            EXPECT_EQ(read_apng_frames(png, canvases, facts), 0);
            EXPECT_EQ(facts.loop_count, 3u);
            ASSERT_EQ(canvases.size(), frames.size());
            for (uint32_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(normalised(canvases[i].pixels), frame_rgba(frames[i], frames[0])) << "frame " << i;
                if (i > 0) {
                    // Delays are checked only for animated frames; the hidden image has no fcTL.
                    EXPECT_TRUE(same_delay(canvases[i].delay_num, canvases[i].delay_den, i + 1, 25));
                }
            }
            // What a viewer shows, by the independent compositor.
            composed shown;
            ASSERT_TRUE(compose(path, shown));
            // The compositor shows only the animation, which shifts the indices by one.
            ASSERT_EQ(shown.canvases.size(), frames.size() - 1);
            for (uint32_t i = 1; i < frames.size(); ++i)
                EXPECT_EQ(shown.canvases[i - 1], frame_rgba(frames[i], frames[0])) << "frame " << i;
        }
    }
}

TEST(ApngWriter, SingleFrameIsAPlainPng) {
    std::vector<frame_image> frames(1);
    frame_image& f = frames[0];
    f.width = 3;
    f.height = 2;
    f.channels = 1;
    f.color_type = 3;
    f.palette_count = 2;
    f.trns_count = 1;
    f.trns[0] = 0;
    // Palette indices for a 3 × 2 image; index 0 is the transparent entry.
    f.pixels = {0, 1, 1, 0, 1, 0};
    // Hiding the only frame would leave an animation of none: a plain PNG either way.
    for (uint32_t first : {0u, 1u}) {
        file_context ctx = context_with_level(0);
        std::vector<uint8_t> png;
        // Loop count 0, default switches and no ICC profile.
        ASSERT_EQ(write_apng_file(png, frames, 0, first, {}, ctx, {}), 0);
        // No acTL or fcTL: the output is a plain PNG.
        const std::vector<std::string> expected = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"};
        EXPECT_EQ(list_chunks(png).types, expected);
        EXPECT_EQ(ctx.width, 3u);
        EXPECT_EQ(ctx.height, 2u);
        // 3 × 2 = 6 pixels.
        EXPECT_EQ(ctx.pixel_count, 6u);
    }
}

TEST(ApngWriter, UnusableFramesFail) {
    file_context ctx = context_with_level(0);
    std::vector<uint8_t> png = {1, 2, 3};
    // An empty frame list fails with 1 and clears the output, even though it was filled
    // beforehand.
    EXPECT_EQ(write_apng_file(png, {}, 0, 0, {}, ctx, {}), 1);
    EXPECT_TRUE(png.empty());
    std::vector<frame_image> frames(2);
    for (frame_image& f : frames) {
        f.width = 2;
        f.height = 2;
        f.channels = 4;
        f.color_type = 6;
        f.pixels.assign(16, 0);
    }
    // The output is refilled because the failed call above emptied it.
    png = {1, 2, 3};
    EXPECT_EQ(write_apng_file(png, frames, 0, 2, {}, ctx, {}), 1);  // only frame 0 can be hidden
    EXPECT_TRUE(png.empty());
    // 12 bytes, where 2 × 2 pixels × 4 channels need 16.
    frames[1].pixels.resize(12);  // not a whole canvas
    EXPECT_EQ(write_apng_file(png, frames, 0, 0, {}, ctx, {}), 1);
    EXPECT_TRUE(png.empty());
}

// The zlib header's first byte keeps compression method 8 in its low four bits. Its high four bits
// give the window as 2^(n+8), so 0x78 means 32 KiB and 0x08 means 256 bytes. The second byte's low
// five bits make (first × 256 + second) divisible by 31.
TEST(ApngWriter, ZlibWindowIsNarrowedToTheCanvas) {
    struct window_case {
        uint64_t raw_size;
        uint8_t first, second;
    };
    const window_case cases[] = {
        {100, 0x08, 0xD7},   // 256-byte window
        {256, 0x08, 0xD7},
        {300, 0x18, 0},      // 512-byte window, check bits recomputed
        {32768, 0x78, 0xDA}, // already the smallest that covers it
        {40000, 0x78, 0xDA},
    };
    // Every case starts from a 32 KiB window with check byte 0xDA.
    for (const window_case& c : cases) {
        uint8_t header[2] = {0x78, 0xDA};
        narrow_zlib_window(header, 2, c.raw_size);
        EXPECT_EQ(header[0], c.first) << c.raw_size;
        // A zero expected second byte leaves it unchecked. The two checks below still pin it down;
        // for 0x18 it must be 0xD3, since 0x18 × 256 + 0xD3 = 6355 = 31 × 205.
        if (c.second != 0) {
            EXPECT_EQ(header[1], c.second) << c.raw_size;
        }
        // For example, 0x08 × 256 + 0xD7 = 2263 = 31 × 73.
        EXPECT_EQ((header[0] * 256 + header[1]) % 31, 0) << c.raw_size;
        // The top two level bits stay 11, as in 0xDA, and the preset-dictionary bit stays clear.
        EXPECT_EQ(header[1] & 0xE0, 0xC0) << c.raw_size;
    }
    // A 256-byte window with level bits 00: 0x08 × 256 + 0x1D = 2077 = 31 × 67. A raw size of
    // 100000 must not widen it.
    uint8_t stored[2] = {0x08, 0x1D};  // already narrow: unchanged
    narrow_zlib_window(stored, 2, 100000);
    EXPECT_EQ(stored[0], 0x08);
    EXPECT_EQ(stored[1], 0x1D);
}

}  // namespace
