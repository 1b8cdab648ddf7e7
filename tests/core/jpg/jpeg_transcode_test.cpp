// The transcode's entry called directly, for what the road's own options do not reach: the
// re-encode's "-rotate" pre-pass (trimmed transform, level 0, always written) and a follow-up
// pass whose library errors leave the result alone.
#include <gtest/gtest.h>

#include "file_context.h"
#include "jpg/jpeg_transcode.h"
#include "jpg_test_support.h"
#include "run_options.h"

using tavik_test::read_all;
using tavik_test::ScratchDir;

namespace {

// Builds a context from default flags with the file's current byte count as its expected size,
// then marks it as a three-channel, not-all-grey picture; the size is read when the context is
// built, so a file changed afterwards no longer matches it.
file_context context_for(const std::string& path) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(read_all(path).size()));
    ctx.channels = 3;
    ctx.all_grey = 0;
    return ctx;
}

}  // namespace

// A 33 x 33 picture sampled 2x2 has partial 16-pixel MCUs on its right and bottom edges, which a
// lossless turn can only trim; orientations 6, 3 and 8 map to -rotate 90, 180 and 270.
TEST(JpegTranscode, RotationPrepassTrimsAndAlwaysWrites) {
    ScratchDir dir;
    const std::string in = dir.file("odd.jpg");
    jpg_test::make_jpeg(in, 33, 33, "-sample 2x2 -quality 90");
    for (int orientation : {6, 3, 8}) {
        file_context ctx = context_for(in);
        // Although the level starts at 4, the pre-pass is expected to drop it to 0, reset the
        // orientation to 1 and stop keeping EXIF.
        ctx.jpeg_prepass = 1;
        ctx.rotate = 1;
        ctx.orientation = uint8_t(orientation);
        ctx.jpeg_level = 4;
        std::string out = dir.file("prepass.jpg");
        // Removing any earlier output means the file compared below must have been written by this
        // call.
        std::remove(out.c_str());
        EXPECT_EQ(transcode_jpeg_lossless(in.c_str(), out.c_str(), ctx), 0);
        EXPECT_EQ(ctx.jpeg_level, 0);
        EXPECT_EQ(ctx.orientation, 1);
        EXPECT_EQ(ctx.keep_exif, 0);
        const char* turn = orientation == 6 ? "-rotate 90" : orientation == 3 ? "-rotate 180" : "-rotate 270";
        std::string ref = dir.file("ref.jpg");
        ASSERT_EQ(jpg_test::jpegtran(std::string("-copy none -trim ") + turn, in, ref), 0);
        // Both files are compared from their first DQT on, so the segments ahead of it take no
        // part in the match.
        EXPECT_EQ(jpg_test::from_first_dqt(read_all(out)), jpg_test::from_first_dqt(read_all(ref)))
            << orientation;
    }
}

// Halving a fixture's bytes leaves a truncated file for the follow-up pass, which reads it and
// writes back to the same path.
TEST(JpegTranscode, FollowUpPassErrorLeavesTheResult) {
    ScratchDir dir;
    std::vector<uint8_t> good = read_all(jpg_test::fixture("hopper_orientation_7.jpg"));
    std::string path = dir.file("cut.jpg");
    tavik_test::write_all(path, {good.begin(), good.begin() + long(good.size() / 2)});
    for (bool fail_file : {true, false}) {
        file_context ctx = context_for(path);
        ctx.jpeg_level = 1;
        transcode_options options;
        options.fail_file_on_error = fail_file;
        // With fail_file_on_error the error is reported as 1, otherwise as 0, but in both cases
        // the cut file keeps its size.
        EXPECT_EQ(transcode_jpeg_lossless(path.c_str(), path.c_str(), ctx, options), fail_file ? 1 : 0);
        EXPECT_EQ(read_all(path).size(), good.size() / 2);
    }
    // A source whose size is not the one the context expects is not read at all.
    file_context ctx = context_for(path);
    // A context expecting one byte more than the file holds makes the call return 1.
    ctx.original_size += 1;
    EXPECT_EQ(transcode_jpeg_lossless(path.c_str(), path.c_str(), ctx), 1);
}

// Each case is run at 1, 2 and 8 threads; the single-thread run comes first and sets the reference
// that the other runs must match byte for byte.
TEST(JpegTranscode, CandidatesOnSeveralThreadsGiveTheSameFile) {
    ScratchDir dir;
    const std::string colour = dir.file("colour.jpg"), grey = dir.file("grey.jpg");
    jpg_test::make_jpeg(colour, 320, 240, "-sample 2x2 -quality 92");
    const std::string ppm = dir.file("grey.ppm");
    // Multiplying one byte by 0x010101 gives equal red, green and blue, so the picture is grey;
    // for example x = 1, y = 7 gives 10, stored as 0x0A0A0A.
    jpg_test::write_ppm(ppm, 320, 240, [](int x, int y) { return uint32_t((x * 3 + y * y / 7) & 0xFF) * 0x010101u; });
    ASSERT_TRUE(jpg_test::cjpeg("-sample 1x1 -quality 92", ppm, grey));
    const struct {
        const char* what;
        const std::string* file;
        int orientation;  // applied under "-rotate" (exact for these sizes)
        bool all_grey;    // a grey conversion: two passes at levels 3 and 4
    } cases[] = {
        {"as it stands", &colour, 1, false},
        {"rotated by orientation 6", &colour, 6, false},
        {"grey conversion", &grey, 1, true},
    };
    for (const auto& c : cases) {
        for (int level : {3, 4}) {
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            const std::vector<uint8_t> source = read_all(*c.file);
            std::vector<uint8_t> reference;
            for (int threads : {1, 2, 8}) {
                file_context ctx = context_for(*c.file);
                ctx.jpeg_level = uint8_t(level);
                ctx.file_threads = uint8_t(threads);
                ctx.rotate = c.orientation != 1;
                ctx.orientation = uint8_t(c.orientation);
                ctx.all_grey = c.all_grey;
                std::vector<uint8_t> out;
                transcode_options options;
                options.to_memory = &out;
                // The source is passed as bytes and the result is collected in out, so no output
                // path is given.
                EXPECT_EQ(transcode_jpeg_lossless(source, nullptr, ctx, options), 0);
                ASSERT_FALSE(out.empty()) << threads;
                if (threads == 1) reference = out;
                EXPECT_EQ(out, reference) << threads << " threads";
            }
            // The file decodes as jpegtran's transform of the source does.
            const std::string written = dir.file("out.jpg"), expected = dir.file("expected.jpg");
            tavik_test::write_all(written, reference);
            const std::string transform = c.all_grey ? "-grayscale" : c.orientation == 6 ? "-rotate 90" : "";
            ASSERT_EQ(jpg_test::jpegtran("-copy none " + transform, *c.file, expected), 0);
            // The decoded pixels are compared rather than the bytes, since the two encoders' files
            // may differ in layout.
            EXPECT_EQ(jpg_test::djpeg("-pnm", written), jpg_test::djpeg("-pnm", expected));
        }
    }
}
