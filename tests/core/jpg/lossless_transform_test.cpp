// The lossless transform module against jpegtran: every orientation code on pictures of every
// sampling layout and odd sizes, with and without "perfect" and "trim", the grey reduction, crop,
// wipe and drop-in, compared byte for byte after the library's own headers.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>

#include "jpg/exif_fields.h"
#include "jpg/jpeg_jump_error.h"
#include "jpg/jpeg_memory_destination.h"
#include "jpg/lossless_transform.h"
#include "jpg_test_support.h"

using jpg_test::fixture;
using tavik_test::ScratchDir;

namespace {

// Everything one module run owns, behind one pointer so that an error jump leaves the frame
// that armed it with nothing to unwind.
struct module_run {
    // One error manager serves all three library structs (the other two point at it in
    // run_module), so a failure in any of them longjmps back to the single setjmp there.
    jpeg_jump_error error;
    jpeg_decompress_struct src;
    jpeg_decompress_struct drop;
    jpeg_compress_struct dst;
    // Set right after each jpeg_create_* call, so that after a jump the destructor destroys only
    // the structs that were actually created.
    bool src_made = false, drop_made = false, dst_made = false;
    // jpeg_mem_src reads these buffers in place, so they must live as long as src and drop do;
    // keeping them in the same object ties their lifetimes together.
    std::vector<uint8_t> input, drop_input;
    jpeg_memory_destination destination;
    encoded_jpeg out;
    lossless_transform_plan plan;
    module_run() {
        std::memset(&src, 0, sizeof src);
        std::memset(&drop, 0, sizeof drop);
        std::memset(&dst, 0, sizeof dst);
    }
    // The compressor is destroyed first, then the drop and source decompressors.
    ~module_run() {
        if (dst_made) jpeg_destroy_compress(&dst);
        if (drop_made) jpeg_destroy_decompress(&drop);
        if (src_made) jpeg_destroy_decompress(&src);
    }
};

// written: the module produced a file; refused: plan_lossless_transform declined before any
// coefficients were read; library_error: libjpeg raised an error and control came back through the
// jump.
enum class outcome { written, refused, library_error };

// Reads the source header, and the drop picture's header and coefficients when one is given, then
// plans. Only when the plan is accepted does it read the source coefficients and write the
// destination. Every library call after setjmp may jump back to it.
outcome run_module(module_run& r) {
    r.src.err = init_jpeg_jump_error(r.error);
    r.drop.err = &r.error.manager;
    r.dst.err = &r.error.manager;
    // A nonzero return means the shared error handler jumped here; whatever was created is cleaned
    // up later by the caller's module_run.
    if (setjmp(r.error.jump)) return outcome::library_error;
    jpeg_create_decompress(&r.src);
    r.src_made = true;
    jpeg_create_compress(&r.dst);
    r.dst_made = true;
    jpeg_mem_src(&r.src, r.input.data(), static_cast<unsigned long>(r.input.size()));
    // Marker saving has to be requested before jpeg_read_header, because that call is what reads
    // and stores the APPn and COM segments.
    save_markers_for_copy(&r.src, 2);
    jpeg_read_header(&r.src, TRUE);
    // The drop picture's coefficients are read before planning, so the plan can see its layout
    // through drop_source and drop_arrays.
    if (!r.drop_input.empty()) {
        jpeg_create_decompress(&r.drop);
        r.drop_made = true;
        jpeg_mem_src(&r.drop, r.drop_input.data(), static_cast<unsigned long>(r.drop_input.size()));
        jpeg_read_header(&r.drop, TRUE);
        r.plan.drop_source = &r.drop;
        r.plan.drop_arrays = jpeg_read_coefficients(&r.drop);
    }
    if (!plan_lossless_transform(&r.src, r.plan)) return outcome::refused;
    jvirt_barray_ptr* src_arrays = jpeg_read_coefficients(&r.src);
    // Order matters: the critical parameters are copied first, prepare_transform_destination then
    // adjusts them for the plan, and the output options are set before jpeg_write_coefficients,
    // which starts compression with them.
    jpeg_copy_critical_parameters(&r.src, &r.dst);
    jvirt_barray_ptr* arrays = prepare_transform_destination(&r.src, &r.dst, src_arrays, r.plan);
    use_memory_destination(&r.dst, r.destination, r.out);
    // Huffman optimisation mirrors the -optimize given to jpegtran. The JFIF segment is dropped
    // because only the bytes from the first DQT onward are compared.
    r.dst.optimize_coding = TRUE;
    r.dst.write_JFIF_header = FALSE;
    jpeg_write_coefficients(&r.dst, arrays);
    // Fills the destination arrays after jpeg_write_coefficients has registered them and before
    // jpeg_finish_compress writes them out.
    run_lossless_transform(&r.src, &r.dst, src_arrays, r.plan);
    jpeg_finish_compress(&r.dst);
    return outcome::written;
}

std::vector<uint8_t> bytes_of(const encoded_jpeg& e) { return {e.data, e.data + e.size}; }

// Each channel is a different linear mix of x and y kept to 8 bits. For example, at (10, 2) red is
// 76, green is 42 and blue is 20, giving 0x4C2A14.
uint32_t gradient(int x, int y) {
    return uint32_t((x * 7 + y * 3) & 0xFF) << 16 | uint32_t((x * 2 + y * 11) & 0xFF) << 8 |
           uint32_t((x * y) & 0xFF);
}

struct picture {
    const char* name;
    std::string path;
};

// Fixtures of every sampling layout, odd sizes included, made once per test.
std::vector<picture> pictures(const ScratchDir& dir) {
    // At 33 x 33 with 2x2 sampling the picture is not a whole number of 16-pixel iMCUs, so every
    // transform meets partial edge blocks.
    std::string odd = dir.file("420_33x33.jpg");
    jpg_test::make_jpeg(odd, 33, 33, "-sample 2x2 -quality 90");
    std::vector<picture> out = {
        {"420_33x33", odd},
        {"420_128x128", fixture("hopper_orientation_2.jpg")},
        {"444_progressive_100x100", fixture("progressive_444_icc_app13.jpg")},
    };
    // A single 45 x 37 PPM, odd in both directions, is the source for all five cjpeg layouts
    // below.
    std::string ppm = dir.file("g.ppm");
    jpg_test::write_ppm(ppm, 45, 37, gradient);
    struct made { const char* name; const char* options; };
    const made layouts[] = {
        {"422_45x37", "-sample 2x1"},
        {"440_45x37", "-sample 1x2"},
        {"odd_2x2_1x2_1x2_45x37", "-sample 2x2,1x2,1x2"},
        {"grey_45x37", "-grayscale"},
        {"rgb_45x37", "-rgb -sample 2x2,1x1,1x1"},
    };
    for (const made& m : layouts) {
        std::string path = dir.file(std::string(m.name) + ".jpg");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. A failed layout is still reported.
        EXPECT_TRUE(jpg_test::cjpeg(m.options, ppm, path)) << m.name;
        out.push_back({m.name, path});
    }
    return out;
}

// Codes with no case here, such as transform_none in the crop cases, give an empty switch, so the
// jpegtran options then start with a blank.
const char* jpegtran_switch(int32_t code) {
    switch (code) {
    case transform_flip_horizontal: return "-flip horizontal";
    case transform_flip_vertical: return "-flip vertical";
    case transform_transpose: return "-transpose";
    case transform_transverse: return "-transverse";
    case transform_rotate_90: return "-rotate 90";
    case transform_rotate_180: return "-rotate 180";
    case transform_rotate_270: return "-rotate 270";
    default: return "";
    }
}

// Runs the module with `setup` and jpegtran with `options` and expects the same outcome and,
// when both wrote a file, the same bytes.
void expect_like_jpegtran(const ScratchDir& dir, const picture& p, const std::string& options,
                          const std::function<void(lossless_transform_plan&)>& setup,
                          const std::string& drop = "") {
    auto run = std::make_unique<module_run>();
    run->input = tavik_test::read_all(p.path);
    if (!drop.empty()) run->drop_input = tavik_test::read_all(drop);
    // The plan is filled before run_module so that plan_lossless_transform sees it. A failing
    // ASSERT inside setup only leaves the lambda, and the run still goes ahead.
    setup(run->plan);
    outcome got = run_module(*run);
    std::string ref = dir.file("ref.jpg");
    // Removing the old reference means the file read below can only come from this jpegtran run.
    std::remove(ref.c_str());
    int status = jpg_test::jpegtran("-copy none -optimize " + options, p.path, ref);
    SCOPED_TRACE(std::string(p.name) + " jpegtran " + options);
    // When jpegtran refuses, the module has to refuse as well; either refused or library_error
    // counts.
    if (status != 0) {
        EXPECT_NE(got, outcome::written);
        return;
    }
    ASSERT_EQ(got, outcome::written);
    // Only the bytes from the first DQT onward are compared, since the two tools write their
    // leading headers differently.
    EXPECT_EQ(jpg_test::from_first_dqt(bytes_of(run->out)),
              jpg_test::from_first_dqt(tavik_test::read_all(ref)));
}

}  // namespace

TEST(LosslessTransform, EveryOrientationAndEdgeModeMatchesJpegtran) {
    ScratchDir dir;
    for (const picture& p : pictures(dir)) {
        // Walks every code from transform_flip_horizontal to transform_rotate_270, and for each
        // one tries the plain, perfect and trim edge modes.
        for (int32_t code = transform_flip_horizontal; code <= transform_rotate_270; ++code) {
            for (const char* mode : {"", "-perfect", "-trim"}) {
                // With the empty mode the options end in a blank, which the shell ignores.
                std::string options = std::string(jpegtran_switch(code)) + " " + mode;
                expect_like_jpegtran(dir, p, options, [&](lossless_transform_plan& plan) {
                    plan.transform_code = code;
                    // Each flag is set only for its own mode, so the plain run leaves both perfect
                    // and trim false.
                    plan.perfect = std::strcmp(mode, "-perfect") == 0;
                    plan.trim = std::strcmp(mode, "-trim") == 0;
                });
            }
        }
    }
}

TEST(LosslessTransform, SlowHorizontalFlipEqualsInPlaceFlip) {
    ScratchDir dir;
    for (const picture& p : pictures(dir)) {
        // The slow flip path has to give the very bytes jpegtran gives, the same bytes the default
        // path is held to in the test above.
        expect_like_jpegtran(dir, p, "-flip horizontal", [](lossless_transform_plan& plan) {
            plan.transform_code = transform_flip_horizontal;
            plan.slow_horizontal_flip = true;
        });
    }
}

TEST(LosslessTransform, GreyReductionWithAndWithoutRotation) {
    ScratchDir dir;
    for (const picture& p : pictures(dir)) {
        // A subsampled first component or an RGB picture is refused (library error), as
        // jpegtran refuses it.
        expect_like_jpegtran(dir, p, "-grayscale", [](lossless_transform_plan& plan) {
            plan.force_grey = true;
        });
        expect_like_jpegtran(dir, p, "-grayscale -rotate 90 -trim", [](lossless_transform_plan& plan) {
            plan.force_grey = true;
            plan.transform_code = transform_rotate_90;
            plan.trim = true;
        });
    }
}

TEST(LosslessTransform, CropWindowsMatchJpegtran) {
    ScratchDir dir;
    // Offsets both on and off the block grid, windows with no transform, and windows combined with
    // a flip or rotation. The same geometry text goes to both the module and jpegtran.
    const struct {
        const char* geometry;
        int32_t code;
    } cases[] = {
        {"20x10+3+5", transform_none},
        {"16x16+16+8", transform_none},
        {"9x30+0+0", transform_none},
        {"20x12+5+3", transform_rotate_90},
        {"17x9+1+2", transform_flip_horizontal},
        {"17x9+1+9", transform_flip_horizontal},
        {"12x12+4+4", transform_rotate_180},
    };
    for (const picture& p : pictures(dir)) {
        for (const auto& c : cases) {
            std::string options = std::string(jpegtran_switch(c.code)) + " -crop " + c.geometry;
            expect_like_jpegtran(dir, p, options, [&](lossless_transform_plan& plan) {
                // Parsing fills the crop fields; the transform code is set afterwards so that it
                // does not depend on anything the parser sets.
                ASSERT_TRUE(parse_crop_geometry(plan, c.geometry));
                plan.transform_code = c.code;
            });
        }
    }
}

TEST(LosslessTransform, WipeAndDropMatchJpegtran) {
    ScratchDir dir;
    std::vector<picture> all = pictures(dir);
    for (const picture& p : all) {
        expect_like_jpegtran(dir, p, "-wipe 13x9+4+6", [](lossless_transform_plan& plan) {
            ASSERT_TRUE(parse_crop_geometry(plan, "13x9+4+6"));
            plan.transform_code = transform_wipe;
        });
    }
    // Drop a 4:2:0 picture into a 4:2:0 picture with the same tables: as jpegtran does.
    const std::string same = fixture("hopper_orientation_3.jpg");
    // all[1] is the 128 x 128 4:2:0 fixture. The drop goes at the origin and at an offset that
    // lies on 16-pixel boundaries in both directions.
    for (const char* at : {"+0+0", "+16+32"}) {
        expect_like_jpegtran(
            dir, all[1], std::string("-drop ") + at + " " + jpg_test::quote(same),
            [&](lossless_transform_plan& plan) {
                ASSERT_TRUE(parse_crop_geometry(plan, at));
                plan.transform_code = transform_drop;
            },
            same);
    }
}

TEST(LosslessTransform, DropWithOtherTablesKeepsTheDroppedPixels) {
    // The dropped picture (quality 100) has tables of all 1. Rescaled onto the common divisor of
    // both tables (1 again) its region decodes exactly to its own pixels. Rescaled onto the host's
    // coarser tables ("trim") it loses detail, but no more than jpegtran's "-trim -drop" loses,
    // and the host keeps its tables.
    ScratchDir dir;
    const std::string host = fixture("hopper_orientation_2.jpg");
    const std::string other = dir.file("q100_33x33.jpg");
    jpg_test::make_jpeg(other, 33, 33, "-sample 2x2 -quality 100");
    std::vector<uint8_t> dropped = jpg_test::djpeg("-ppm", other);
    ASSERT_FALSE(dropped.empty());
    // PPM headers: "P6\n128 128\n255\n" (15 bytes) and "P6\n33 33\n255\n" (13 bytes).
    const size_t host_head = 15, drop_head = 13;
    ASSERT_EQ(dropped.size(), drop_head + 33u * 33 * 3);
    // Sums the absolute differences over the top-left 32 x 32 pixels, all three channels, so 32 *
    // 3 bytes per row. Rows are 128 * 3 bytes apart in the host output and 33 * 3 bytes apart in
    // the dropped picture. Returns -1 when djpeg's output is not the expected size.
    auto region_error = [&](const std::string& jpeg) {
        std::vector<uint8_t> pixels = jpg_test::djpeg("-ppm", jpeg);
        EXPECT_EQ(pixels.size(), host_head + 128u * 128 * 3);
        if (pixels.size() != host_head + 128u * 128 * 3) return -1L;
        long total = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32 * 3; ++x) {
                total += std::abs(int(pixels[host_head + size_t(y) * 128 * 3 + size_t(x)]) -
                                  int(dropped[drop_head + size_t(y) * 33 * 3 + size_t(x)]));
            }
        }
        return total;
    };
    // Without trim the region must match exactly; with trim the module only has to do no worse
    // than jpegtran.
    for (bool trim : {false, true}) {
        auto run = std::make_unique<module_run>();
        run->input = tavik_test::read_all(host);
        run->drop_input = tavik_test::read_all(other);
        ASSERT_TRUE(parse_crop_geometry(run->plan, "+0+0"));
        run->plan.transform_code = transform_drop;
        run->plan.trim = trim;
        ASSERT_EQ(run_module(*run), outcome::written);
        std::string out = dir.file("dropped.jpg");
        // Written to disk because djpeg decodes from a file.
        tavik_test::write_all(out, bytes_of(run->out));
        long ours = region_error(out);
        if (!trim) {
            EXPECT_EQ(ours, 0);
            continue;
        }
        std::string ref = dir.file("ref.jpg");
        ASSERT_EQ(jpg_test::jpegtran("-copy none -optimize -trim -drop +0+0 " + jpg_test::quote(other), host, ref), 0);
        EXPECT_GE(ours, 0);
        EXPECT_LE(ours, region_error(ref));
        auto dqt = [](const std::vector<uint8_t>& b) {
            std::vector<uint8_t> d = jpg_test::from_first_dqt(b);
            // Keeps the DQT marker (2 bytes), its length (2) and two 65-byte tables: a one-byte
            // precision and id, then 64 eight-bit entries each.
            return std::vector<uint8_t>(d.begin(), d.begin() + 4 + 2 * 65);
        };
        // The host's tables stay in place, so the first two tables match those of the unchanged
        // host file.
        EXPECT_EQ(dqt(bytes_of(run->out)), dqt(tavik_test::read_all(host)));
    }
}

TEST(LosslessTransform, PlanSizesOfOddPictures) {
    // A 4:2:0 picture of 1000 x 750: rotation by 90 degrees is not exact (750 is not a multiple
    // of 16); trimming drops the partial iMCU row that would have to move.
    ScratchDir dir;
    std::string ppm = dir.file("big.ppm"), jpeg = dir.file("big.jpg");
    jpg_test::write_ppm(ppm, 1000, 750, gradient);
    ASSERT_TRUE(jpg_test::cjpeg("-sample 2x2", ppm, jpeg));
    // ok says whether the run should be written rather than refused; w and h are the planned
    // output size, checked only when ok.
    struct expectation { int32_t code; bool perfect, trim, ok; uint32_t w, h; };
    // 1000 / 16 = 62.5 and 750 / 16 = 46.875. Trimming gives 992 = 62 * 16 and 736 = 46 * 16.
    // Rotation by 90 trims only the height, which becomes the output width (736 x 1000); rotation
    // by 180 trims both (992 x 736); transpose needs no trim and gives 750 x 1000 even with
    // perfect.
    const expectation cases[] = {
        {transform_rotate_90, true, false, false, 0, 0},
        {transform_rotate_90, false, true, true, 736, 1000},
        {transform_rotate_180, false, true, true, 992, 736},
        {transform_transpose, true, false, true, 750, 1000},
        {transform_transpose, false, true, true, 750, 1000},
    };
    for (const expectation& e : cases) {
        auto run = std::make_unique<module_run>();
        run->input = tavik_test::read_all(jpeg);
        run->plan.transform_code = e.code;
        run->plan.perfect = e.perfect;
        run->plan.trim = e.trim;
        outcome got = run_module(*run);
        SCOPED_TRACE(e.code);
        // A perfect request that cannot be met is refused before any coefficients are read, not
        // reported as a library error.
        ASSERT_EQ(got, e.ok ? outcome::written : outcome::refused);
        if (!e.ok) continue;
        EXPECT_EQ(run->plan.output_width, e.w);
        EXPECT_EQ(run->plan.output_height, e.h);
    }
}

TEST(LosslessTransform, TransformIsExactTable) {
    // 32 x 24 with 16 x 8 iMCUs: width exact, height exact; 40 x 20: neither.
    for (int32_t code = 0; code <= 9; ++code) {
        EXPECT_TRUE(transform_is_exact(32, 24, 16, 8, code)) << code;
    }
    // Neither 40 nor 20 is a multiple of 16; of codes 0 to 9, only 0, 3, 8 and 9 are expected to
    // stay exact.
    const bool expected[] = {true, false, false, true, false, false, false, false, true, true};
    for (int32_t code = 0; code <= 9; ++code) {
        EXPECT_EQ(transform_is_exact(40, 20, 16, 16, code), expected[code]) << code;
    }
    // A width of 32 is a multiple of 16 but a height of 20 is not: flip horizontal and rotate 270
    // stay exact, rotate 90 does not.
    EXPECT_TRUE(transform_is_exact(32, 20, 16, 16, transform_flip_horizontal));
    EXPECT_TRUE(transform_is_exact(32, 20, 16, 16, transform_rotate_270));
    EXPECT_FALSE(transform_is_exact(32, 20, 16, 16, transform_rotate_90));
}

TEST(LosslessTransform, ParseCropGeometry) {
    lossless_transform_plan plan;
    ASSERT_TRUE(parse_crop_geometry(plan, "100x200+10+20"));
    EXPECT_TRUE(plan.crop);
    EXPECT_EQ(plan.crop_width, 100u);
    EXPECT_EQ(plan.crop_height, 200u);
    EXPECT_EQ(plan.crop_x, 10u);
    EXPECT_EQ(plan.crop_y, 20u);
    // A plain number and a plain + offset give mode 1; a missing width gives mode 0 (see
    // only_offset below).
    EXPECT_EQ(plan.crop_width_mode, 1);
    EXPECT_EQ(plan.crop_x_mode, 1);
    EXPECT_EQ(plan.crop_y_mode, 1);

    lossless_transform_plan modes;
    // An f after the width gives mode 3, an r after the height gives mode 4, and - offsets give
    // mode 2. An upper-case X works as the separator.
    ASSERT_TRUE(parse_crop_geometry(modes, "64fX48r-3-4"));
    EXPECT_EQ(modes.crop_width_mode, 3);
    EXPECT_EQ(modes.crop_height_mode, 4);
    EXPECT_EQ(modes.crop_x_mode, 2);
    EXPECT_EQ(modes.crop_y_mode, 2);

    lossless_transform_plan only_offset;
    ASSERT_TRUE(parse_crop_geometry(only_offset, "+5"));
    EXPECT_EQ(only_offset.crop_width_mode, 0);
    EXPECT_EQ(only_offset.crop_x, 5u);

    // A trailing x, a bare +, a trailing +, a wrong separator and a third offset are all rejected,
    // and a rejected parse leaves crop unset.
    for (const char* bad : {"100x", "+", "100x200+", "10+5+", "10y20", "10x20+1+2+3"}) {
        lossless_transform_plan p;
        EXPECT_FALSE(parse_crop_geometry(p, bad)) << bad;
        EXPECT_FALSE(p.crop) << bad;
    }
}

TEST(LosslessTransform, TransposeRewritesExifPixelDimensions) {
    // A little-endian Exif segment: IFD0 with the Exif IFD pointer, the Exif IFD with
    // PixelXDimension (SHORT 48) and PixelYDimension (SHORT 32).
    std::vector<uint8_t> seg = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,
                                1, 0,                                    // IFD0: one entry
                                0x69, 0x87, 4, 0, 1, 0, 0, 0, 26, 0, 0, 0,  // Exif IFD at 26
                                0, 0, 0, 0,                              // next IFD
                                2, 0,                                    // Exif IFD: two entries
                                0x02, 0xA0, 3, 0, 1, 0, 0, 0, 48, 0, 0, 0,
                                0x03, 0xA0, 3, 0, 1, 0, 0, 0, 32, 0, 0, 0,
                                0, 0, 0, 0};
    // New dimensions of 32 x 48, the old ones swapped as a transpose would leave them.
    ASSERT_TRUE(exif_update_pixel_dimensions(seg.data(), seg.size(), 32, 48));
    const uint8_t x_entry[] = {0x02, 0xA0, 4, 0, 1, 0, 0, 0, 32, 0, 0, 0};
    const uint8_t y_entry[] = {0x03, 0xA0, 4, 0, 1, 0, 0, 0, 48, 0, 0, 0};
    // The 6 skips the Exif name and its two zero bytes to reach the TIFF header. The Exif IFD
    // begins at 26, its first 12-byte entry follows the 2-byte count at 28, and the second entry
    // is at 40.
    EXPECT_EQ(std::memcmp(seg.data() + 6 + 28, x_entry, 12), 0);
    EXPECT_EQ(std::memcmp(seg.data() + 6 + 40, y_entry, 12), 0);
    // Cut inside the Exif IFD's entries: nothing past the end is touched.
    std::vector<uint8_t> cut(seg.begin(), seg.begin() + 6 + 30);
    EXPECT_FALSE(exif_update_pixel_dimensions(cut.data(), cut.size(), 1, 1));
}
