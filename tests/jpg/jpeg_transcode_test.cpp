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

file_context context_for(const std::string& path) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(read_all(path).size()));
    ctx.channels = 3;
    ctx.all_grey = 0;
    return ctx;
}

}  // namespace

TEST(JpegTranscode, RotationPrepassTrimsAndAlwaysWrites) {
    ScratchDir dir;
    const std::string in = dir.file("odd.jpg");
    jpg_test::make_jpeg(in, 33, 33, "-sample 2x2 -quality 90");
    for (int orientation : {6, 3, 8}) {
        file_context ctx = context_for(in);
        ctx.jpeg_prepass = 1;
        ctx.rotate = 1;
        ctx.orientation = uint8_t(orientation);
        ctx.jpeg_level = 4;
        std::string out = dir.file("prepass.jpg");
        std::remove(out.c_str());
        EXPECT_EQ(transcode_jpeg_lossless(in.c_str(), out.c_str(), ctx), 0);
        EXPECT_EQ(ctx.jpeg_level, 0);
        EXPECT_EQ(ctx.orientation, 1);
        EXPECT_EQ(ctx.keep_exif, 0);
        const char* turn = orientation == 6 ? "-rotate 90" : orientation == 3 ? "-rotate 180" : "-rotate 270";
        std::string ref = dir.file("ref.jpg");
        ASSERT_EQ(jpg_test::jpegtran(std::string("-copy none -trim ") + turn, in, ref), 0);
        EXPECT_EQ(jpg_test::from_first_dqt(read_all(out)), jpg_test::from_first_dqt(read_all(ref)))
            << orientation;
    }
}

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
        EXPECT_EQ(transcode_jpeg_lossless(path.c_str(), path.c_str(), ctx, options), fail_file ? 1 : 0);
        EXPECT_EQ(read_all(path).size(), good.size() / 2);
    }
    // A source whose size is not the one the context expects is not read at all.
    file_context ctx = context_for(path);
    ctx.original_size += 1;
    EXPECT_EQ(transcode_jpeg_lossless(path.c_str(), path.c_str(), ctx), 1);
}
