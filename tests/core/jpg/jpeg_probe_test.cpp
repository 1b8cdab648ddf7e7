// The probe: Exif orientation from hand-made segments with the exact bounds, the ICC signature,
// size and components, the grey test and the quality estimate against cjpeg's own quality.
#include <gtest/gtest.h>

#include <cstring>

#include "file_context.h"
#include "jpg/jpeg_options.h"
#include "jpg/jpeg_probe.h"
#include "jpg_test_support.h"
#include "run_options.h"

using tavik_test::ScratchDir;

namespace {

// Multiplying one byte by 0x010101 copies it into three byte lanes, so every channel of the pixel
// is equal. For example, at x = 1, y = 2 the byte is 11 and the pixel is 0x0B0B0B.
uint32_t grey_ramp(int x, int y) { return uint32_t((x * 5 + y * 3) & 0xFF) * 0x010101u; }
// The grey ramp with one bit flipped in the top byte lane at pixel (13, 9). One pixel out of 960
// is not grey, and that is all that separates colour.jpg from the grey fixtures in the grey test.
uint32_t colour_ramp(int x, int y) { return grey_ramp(x, y) ^ uint32_t(x == 13 && y == 9 ? 0x400000 : 0); }

// The flags ask for rotation, so the Exif cases can check ctx.rotate against the orientation the
// probe finds. The size passed is the file's byte count, read again for each rewrite of the same
// path.
file_context context_for(const std::string& path) {
    default_flags flags;
    flags.rotate = 1;
    file_context ctx;
    init_file_context(&ctx, flags, uint32_t(tavik_test::read_all(path).size()));
    return ctx;
}

// Inserts segments (marker, payload) right after SOI.
std::vector<uint8_t> with_segments(std::vector<uint8_t> jpeg,
                                   const std::vector<std::pair<int, std::vector<uint8_t>>>& segs) {
    std::vector<uint8_t> head;
    for (const auto& [marker, payload] : segs) {
        // The length field counts its own two bytes and is big-endian, as JPEG requires. A 24-byte
        // payload is written as FF, marker, 00, 1A.
        size_t length = payload.size() + 2;
        head.insert(head.end(), {0xFF, uint8_t(marker), uint8_t(length >> 8), uint8_t(length)});
        head.insert(head.end(), payload.begin(), payload.end());
    }
    // Offset 2 is just past the FF D8 start marker, so the added segments come before every
    // segment the encoder wrote, in the order given.
    jpeg.insert(jpeg.begin() + 2, head.begin(), head.end());
    return jpeg;
}

// An Exif payload with IFD0 at `ifd0` holding `entries` entries, the orientation entry (SHORT
// `value`) last.
std::vector<uint8_t> exif(bool little, uint32_t ifd0, int entries, int value) {
    // Six bytes of Exif header come first, and every TIFF offset, ifd0 included, counts from the
    // byte after them.
    std::vector<uint8_t> d = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](uint16_t v) {
        if (little) d.insert(d.end(), {uint8_t(v), uint8_t(v >> 8)});
        else d.insert(d.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](uint32_t v) {
        if (little) d.insert(d.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        else d.insert(d.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    d.insert(d.end(), little ? std::initializer_list<uint8_t>{'I', 'I'} : std::initializer_list<uint8_t>{'M', 'M'});
    u16(42);
    // The offset is written in full, but the padding below uses only its low 16 bits. For 65536
    // nothing is padded, the entries land at TIFF offset 8, and the header points far past the
    // payload, so the probe falls back to orientation 1.
    u32(ifd0);
    while (d.size() < 6 + (ifd0 & 0xFFFF)) d.push_back(0);
    // Worked size: with ifd0 = 8 the padding adds nothing, since 6 + 8 bytes are already there.
    // One entry then gives 6 + 8 + 2 + 12 + 4 = 32 bytes.
    u16(uint16_t(entries));
    for (int i = 0; i < entries; ++i) {
        bool last = i == entries - 1;
        // Each entry is 12 bytes: tag, type, count 1, and a four-byte value field whose first two
        // bytes hold the SHORT. The filler entries before the last one make the probe step over
        // other tags.
        u16(last ? 0x0112 : 0x010F);  // Orientation, else Make
        u16(3);                       // SHORT
        u32(1);
        u16(last ? uint16_t(value) : 0);
        u16(0);
    }
    // A next-IFD offset of 0 ends the chain. The fits_entry case below cuts these four bytes off
    // and still expects the orientation to be read.
    u32(0);
    return d;
}

struct fixture_files {
    ScratchDir dir;
    std::string colour, grey3, grey1;
};

void make_fixtures(fixture_files& f) {
    std::string ppm = f.dir.file("c.ppm"), gppm = f.dir.file("g.ppm");
    jpg_test::write_ppm(ppm, 40, 24, colour_ramp);
    jpg_test::write_ppm(gppm, 40, 24, grey_ramp);
    f.colour = f.dir.file("colour.jpg");
    f.grey3 = f.dir.file("grey3.jpg");
    f.grey1 = f.dir.file("grey1.jpg");
    ASSERT_TRUE(jpg_test::cjpeg("-quality 75 -sample 1x1", ppm, f.colour));
    ASSERT_TRUE(jpg_test::cjpeg("-quality 95", gppm, f.grey3));
    ASSERT_TRUE(jpg_test::cjpeg("-grayscale", gppm, f.grey1));
}

}  // namespace

TEST(JpegProbe, ExifOrientationAndItsBounds) {
    fixture_files f;
    make_fixtures(f);
    const std::vector<uint8_t> base = tavik_test::read_all(f.grey1);
    const std::vector<uint8_t> xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd',
                                      'o', 'b', 'e', '.', 'c', 'o', 'm', '/', 'x', 'a', 'p', 0};
    std::vector<uint8_t> short_exif = exif(true, 8, 1, 6);
    // 17 bytes keep the 6-byte Exif header, the 8-byte TIFF header, the entry count's two bytes
    // and a single byte of the first entry.
    short_exif.resize(17);
    // IFD0 with two entries whose second (the orientation) ends one byte past the payload.
    std::vector<uint8_t> cut_entry = exif(true, 8, 2, 6);
    // 6 + 8 + 2 + 24 - 1 = 39 bytes. The second entry loses its last value byte while its SHORT,
    // stored in the first two value bytes, is still there; the expected 1 shows the whole 12-byte
    // entry must fit.
    cut_entry.resize(6 + 8 + 2 + 24 - 1);
    std::vector<uint8_t> fits_entry = exif(true, 8, 2, 6);
    // 40 bytes end exactly at the second entry's end, with no next-IFD offset, and the orientation
    // is still read.
    fits_entry.resize(6 + 8 + 2 + 24);
    struct probe_case {
        const char* what;
        std::vector<std::pair<int, std::vector<uint8_t>>> segments;
        int orientation;
    };
    // Values 0 and 9 leave the default 1. The XMP case shows a non-Exif APP1 is stepped over. The
    // value-9 case before an Exif 6 shows that a second Exif segment is not consulted once a first
    // one was found.
    const std::vector<probe_case> cases = {
        {"little-endian 6", {{0xE1, exif(true, 8, 3, 6)}}, 6},
        {"big-endian SHORT 6", {{0xE1, exif(false, 8, 3, 6)}}, 6},
        {"orientation 8 at a far IFD0", {{0xE1, exif(true, 200, 1, 8)}}, 8},
        {"orientation 9", {{0xE1, exif(true, 8, 1, 9)}}, 1},
        {"orientation 0", {{0xE1, exif(true, 8, 1, 0)}}, 1},
        {"IFD0 offset 65536", {{0xE1, exif(true, 65536, 1, 6)}}, 1},
        {"shorter than 18 bytes", {{0xE1, short_exif}}, 1},
        {"orientation entry cut by the end", {{0xE1, cut_entry}}, 1},
        {"orientation entry ending at the end", {{0xE1, fits_entry}}, 6},
        // The first Exif segment counts wherever it stands; a later one does not (readers show
        // the picture by the first).
        {"XMP first, Exif second", {{0xE1, xmp}, {0xE1, exif(true, 8, 1, 6)}}, 6},
        {"Exif without orientation, then Exif 6", {{0xE1, exif(true, 8, 1, 9)}, {0xE1, exif(true, 8, 1, 6)}}, 1},
        {"no APP1", {}, 1},
    };
    // Every case rewrites the same scratch file from the untouched base, so no segment carries
    // over from one case to the next.
    for (const probe_case& c : cases) {
        std::string path = f.dir.file("exif.jpg");
        tavik_test::write_all(path, with_segments(base, c.segments));
        file_context ctx = context_for(path);
        probe_jpeg(tavik_test::read_all(path), ctx);
        EXPECT_EQ(ctx.result, 0) << c.what;
        EXPECT_EQ(ctx.orientation, c.orientation) << c.what;
        // The rotate flag set by context_for remains only for orientations other than 1.
        EXPECT_EQ(ctx.rotate, c.orientation != 1 ? 1 : 0) << c.what;
    }
}

TEST(JpegProbe, IccSignatureNeedsMoreThanTwelveBytes) {
    fixture_files f;
    make_fixtures(f);
    const std::vector<uint8_t> base = tavik_test::read_all(f.colour);
    // Twelve bytes are exactly the ICC_PROFILE signature with its terminating zero. thirteen adds
    // one byte after it, and other spoils the first letter.
    std::vector<uint8_t> twelve = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    std::vector<uint8_t> thirteen = twelve;
    thirteen.push_back(1);
    std::vector<uint8_t> other = thirteen;
    other[0] = 'M';
    // An MPF APP2 placed ahead of the profile. The probe must keep looking through later APP2
    // segments, and the last case shows the twelve-byte bound still holds there.
    const std::vector<uint8_t> mpf = {'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    const struct {
        std::vector<std::vector<uint8_t>> app2;
        int has_icc;
    } cases[] = {{{twelve}, 0}, {{thirteen}, 1}, {{other}, 0}, {{mpf, thirteen}, 1}, {{mpf, twelve}, 0}};
    for (const auto& c : cases) {
        std::vector<std::pair<int, std::vector<uint8_t>>> segments;
        for (const std::vector<uint8_t>& payload : c.app2) segments.push_back({0xE2, payload});
        std::string path = f.dir.file("icc.jpg");
        tavik_test::write_all(path, with_segments(base, segments));
        file_context ctx = context_for(path);
        probe_jpeg(tavik_test::read_all(path), ctx);
        EXPECT_EQ(ctx.has_icc, c.has_icc) << c.app2.size() << " segments, last " << c.app2.back().size();
    }
}

TEST(JpegProbe, GreyProfileIsKnownByTheColourSpaceOfChunkOne) {
    fixture_files f;
    make_fixtures(f);
    const std::vector<uint8_t> base = tavik_test::read_all(f.grey1);
    // An ICC_PROFILE chunk `sequence` of `count` whose profile bytes are the first `bytes` of a
    // header naming `space` at offset 16.
    auto chunk = [](int sequence, int count, const char* space, size_t bytes) {
        std::vector<uint8_t> d = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                  uint8_t(sequence), uint8_t(count)};
        // The device class field at offset 12 and the colour space field at 16..19 sit where the
        // ICC header places them. bytes trims the copy so the colour space field can be cut short.
        std::vector<uint8_t> header(24, 0);
        std::memcpy(header.data() + 12, "mntr", 4);
        std::memcpy(header.data() + 16, space, 4);
        d.insert(d.end(), header.begin(), header.begin() + long(bytes));
        return d;
    };
    // Chunk 1 decides wherever it stands among the APP2 segments, and GRAY in any later chunk does
    // not count. Twenty profile bytes (offsets 0..19) are the fewest that still hold the whole
    // colour space field.
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> app2;
        int icc_grey;
    } cases[] = {
        {"GRAY in chunk 1 of 1", {chunk(1, 1, "GRAY", 24)}, 1},
        {"colour space field just inside", {chunk(1, 1, "GRAY", 20)}, 1},
        {"colour space field cut short", {chunk(1, 1, "GRAY", 19)}, 0},
        {"RGB profile", {chunk(1, 1, "RGB ", 24)}, 0},
        {"chunk 1 after chunk 2", {chunk(2, 2, "RGB ", 24), chunk(1, 2, "GRAY", 24)}, 1},
        {"GRAY only in chunk 2", {chunk(1, 2, "RGB ", 24), chunk(2, 2, "GRAY", 24)}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, std::vector<uint8_t>>> segments;
        for (const std::vector<uint8_t>& payload : c.app2) segments.push_back({0xE2, payload});
        std::string path = f.dir.file("grey_icc.jpg");
        tavik_test::write_all(path, with_segments(base, segments));
        file_context ctx = context_for(path);
        probe_jpeg(tavik_test::read_all(path), ctx);
        // Every payload here is longer than twelve bytes, so has_icc is 1 in all cases and only
        // icc_grey varies.
        EXPECT_EQ(ctx.has_icc, 1) << c.what;
        EXPECT_EQ(ctx.icc_grey, c.icc_grey) << c.what;
    }
}

TEST(JpegProbe, SizeComponentsAndGreyTest) {
    fixture_files f;
    make_fixtures(f);
    // All fixtures are 40 x 24 = 960 pixels. grey3 keeps three components although its pixels are
    // grey, grey1 has one component, and colour differs from grey by its single off-grey pixel.
    const struct {
        std::string path;
        int channels;
        int all_grey;
    } cases[] = {{f.colour, 3, 0}, {f.grey3, 3, 1}, {f.grey1, 1, 1}};
    for (const auto& c : cases) {
        file_context ctx = context_for(c.path);
        probe_jpeg(tavik_test::read_all(c.path), ctx);
        EXPECT_EQ(ctx.result, 0);
        EXPECT_EQ(ctx.width, 40u);
        EXPECT_EQ(ctx.height, 24u);
        EXPECT_EQ(ctx.pixel_count, 960u);
        EXPECT_EQ(ctx.channels, c.channels) << c.path;
        EXPECT_EQ(ctx.all_grey, c.all_grey) << c.path;
    }
}

TEST(JpegProbe, QualityEstimateEqualsCjpegQuality) {
    ScratchDir dir;
    std::string ppm = dir.file("q.ppm");
    // Red grows with x and blue with y in steps of 16, so the 16 x 16 source is not grey. In the
    // loop below, the trailing space keeps -grayscale apart from the -quality option appended to
    // it.
    jpg_test::write_ppm(ppm, 16, 16, [](int x, int y) { return uint32_t(x * 16) << 16 | uint32_t(y * 16); });
    // Grey files are estimated from their own table like colour files.
    for (const std::string grey : {"", "-grayscale "}) {
        for (int q : {30, 50, 75, 89, 95}) {
            SCOPED_TRACE(grey);
            std::string jpeg = dir.file("q" + std::to_string(q) + ".jpg");
            ASSERT_TRUE(jpg_test::cjpeg(grey + "-quality " + std::to_string(q), ppm, jpeg));
            // The file goes to the lossless road exactly when its quality is below the target.
            for (int target : {q, q + 1}) {
                // Target q must leave mode 0 and target q + 1 must set mode 1, so both checks pass
                // only when the estimate equals q exactly.
                file_context ctx = context_for(jpeg);
                ctx.mode = 0;
                ctx.quality = uint8_t(target);
                probe_jpeg(tavik_test::read_all(jpeg), ctx);
                EXPECT_EQ(ctx.mode, target > q ? 1 : 0) << "quality " << q << " target " << target;
            }
            // With "-resize=" no estimate is made.
            file_context ctx = context_for(jpeg);
            ctx.mode = 0;
            // Quality 100 lies above every tested q, so without the resize these runs would take
            // the lossless road. Mode staying 0 shows the estimate was skipped.
            ctx.quality = 100;
            ctx.resize = 100;
            probe_jpeg(tavik_test::read_all(jpeg), ctx);
            EXPECT_EQ(ctx.mode, 0);
        }
    }
}

TEST(JpegProbe, DamagedFilesFailWithResultOne) {
    fixture_files f;
    make_fixtures(f);
    std::vector<uint8_t> bytes = tavik_test::read_all(f.colour);
    std::string path = f.dir.file("bad.jpg");
    size_t sof = 0;
    // Finds the first baseline SOF0 marker after SOI. The bound i + 8 < size keeps the precision,
    // height and width bytes changed below inside the file.
    for (size_t i = 2; i + 8 < bytes.size() && sof == 0; ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) sof = i;
    }
    ASSERT_NE(sof, 0u);
    // A 12-bit frame: the library refuses it.
    std::vector<uint8_t> twelve_bit = bytes;
    // Offset 4 from the marker is the sample precision byte, after FF C0 and the two length bytes.
    twelve_bit[sof + 4] = 12;
    tavik_test::write_all(path, twelve_bit);
    file_context ctx = context_for(path);
    EXPECT_EQ(probe_jpeg(tavik_test::read_all(path), ctx), 1);
    // Failure shows both in the return value and in ctx.result.
    EXPECT_EQ(ctx.result, 1);

    // A frame header declaring 60000 x 60000 pixels is refused before anything is allocated,
    // whatever its component count.
    for (const std::string& file : {f.colour, f.grey1}) {
        std::vector<uint8_t> huge = tavik_test::read_all(file);
        size_t at = 0;
        for (size_t i = 2; i + 8 < huge.size() && at == 0; ++i) {
            if (huge[i] == 0xFF && huge[i + 1] == 0xC0) at = i;
        }
        ASSERT_NE(at, 0u);
        // Height at offsets 5..6 and width at 7..8 each become 0xEA60 = 60000, big-endian.
        huge[at + 5] = 0xEA, huge[at + 6] = 0x60, huge[at + 7] = 0xEA, huge[at + 8] = 0x60;
        tavik_test::write_all(path, huge);
        file_context big = context_for(path);
        // Both the three-component and the one-component fixture must fail this way.
        EXPECT_EQ(probe_jpeg(tavik_test::read_all(path), big), 1) << file;
    }
}

TEST(JpegOptions, ResolveAndScaleRules) {
    default_flags flags;
    auto fresh = [&](uint8_t channels, uint8_t strip) {
        file_context ctx;
        init_file_context(&ctx, flags, 1000);
        ctx.channels = channels;
        ctx.strip = strip;
        return ctx;
    };
    // With four channels and strip 2 the resolver fails the file with result 2. With strip 1 it
    // takes mode 1 at jpeg_level 1, unless to_srgb together with has_icc keeps mode 0 and level 0.
    file_context cmyk_strip = fresh(4, 2);
    resolve_jpeg_options(cmyk_strip);
    EXPECT_EQ(cmyk_strip.result, 2);
    file_context cmyk = fresh(4, 1);
    resolve_jpeg_options(cmyk);
    EXPECT_EQ(cmyk.result, 0);
    EXPECT_EQ(cmyk.mode, 1);
    EXPECT_EQ(cmyk.jpeg_level, 1);
    file_context cmyk_srgb = fresh(4, 1);
    cmyk_srgb.to_srgb = 1;
    cmyk_srgb.has_icc = 1;
    cmyk_srgb.mode = 0;
    resolve_jpeg_options(cmyk_srgb);
    EXPECT_EQ(cmyk_srgb.mode, 0);
    EXPECT_EQ(cmyk_srgb.jpeg_level, 0);
    // A one-component file whose profile is not marked grey loses both the profile and the sRGB
    // conversion.
    file_context grey = fresh(1, 1);
    grey.has_icc = 1;
    grey.to_srgb = 1;
    resolve_jpeg_options(grey);
    EXPECT_EQ(grey.to_srgb, 0);
    EXPECT_EQ(grey.has_icc, 0);
    EXPECT_EQ(grey.keep_icc, 0);
    EXPECT_EQ(grey.keep_exif, 0);  // orientation 1
    // A grey profile describes a one-component picture: it stays (and is never converted).
    file_context grey_profile = fresh(1, 1);
    grey_profile.has_icc = 1;
    grey_profile.icc_grey = 1;
    grey_profile.to_srgb = 1;
    resolve_jpeg_options(grey_profile);
    EXPECT_EQ(grey_profile.to_srgb, 0);
    EXPECT_EQ(grey_profile.has_icc, 1);
    EXPECT_EQ(grey_profile.keep_icc, 1);

    // 4000 / 4 = 1000 still reaches 900, while 4000 / 8 = 500 would not. The resize of 900 stays
    // in place for the rest of the shrink.
    file_context s = fresh(3, 1);
    s.width = 4000;
    s.height = 3000;
    s.resize = 900;
    choose_jpeg_scale(s);
    EXPECT_EQ(s.jpeg_scale, 4);
    EXPECT_EQ(s.resize, 900);
    s.jpeg_scale = 1;
    // A target equal to the longer side is no shrink at all, so the scale stays 1 and resize is
    // cleared to 0.
    s.resize = 4000;
    choose_jpeg_scale(s);
    EXPECT_EQ(s.jpeg_scale, 1);
    EXPECT_EQ(s.resize, 0);

    // Pairs checked: 100 drops to 99, 75 rises to 80 unless the picture is noisy, and a noisy 60
    // rises to 70.
    for (auto [q, noisy, want] : {std::tuple{100, 0, 99}, {75, 0, 80}, {75, 1, 75}, {60, 1, 70}}) {
        file_context c = fresh(3, 1);
        c.quality = uint8_t(q);
        c.noisy = uint8_t(noisy);
        clamp_jpeg_quality(c);
        EXPECT_EQ(c.quality, want);
    }
}
