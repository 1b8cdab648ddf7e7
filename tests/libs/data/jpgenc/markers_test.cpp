// The segments around the scan: their layout and order, metadata round trips (read back with
// libjpeg-turbo and a small parser) and every size limit at its boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_test_util.h"

namespace {

using jpgenc_test::Segments;

// Fills n bytes from a linear congruential generator seeded by seed, taking the top byte of each
// state, so payloads vary but repeat exactly.
std::string Payload(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = static_cast<uint32_t>(seed);
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Result {
    bool ok;
    std::string jpeg;
};

// Encodes the test picture at a tight stride of 3 * w. r.jpeg keeps whatever the entry point left,
// so a failure can be checked for an empty string.
Result EncodeWith(const jpgenc::EncodeSettings& settings, int w = 20, int h = 12) {
    auto rgb = jpgenc_test::MakePicture(w, h);
    Result r;
    r.ok = jpgenc::EncodeToString(rgb.data(), w, h, 3 * w, settings, &r.jpeg);
    return r;
}

TEST(Markers, LayoutOfColourAndGreyStreams) {
    // Modes 1 and 3 give three components and mode 4 gives one, which drops the second DC/AC table
    // pair.
    for (int mode : {1, 3, 4}) {
        jpgenc::EncodeSettings s;
        s.yuv_mode = mode;
        Result r = EncodeWith(s);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.jpeg.substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(r.jpeg.substr(r.jpeg.size() - 2), "\xFF\xD9");
        auto seg = Segments(r.jpeg);
        const bool grey = mode == 4;
        std::vector<int> markers;
        for (auto& x : seg) markers.push_back(x.marker);
        std::vector<int> expect = {0xFFDB, 0xFFC0, 0xFFC4, 0xFFC4};
        if (!grey) expect.insert(expect.end(), {0xFFC4, 0xFFC4});
        expect.push_back(0xFFDA);
        ASSERT_EQ(markers, expect);
        // DQT is 2 + 65 bytes per table, for one or two tables. SOF is 8 + 3 per component, and
        // SOS is 6 + 2 per component.
        EXPECT_EQ(seg[0].payload.size() + 2, grey ? 67u : 132u);
        EXPECT_EQ(seg[1].payload.size() + 2, grey ? 11u : 17u);
        EXPECT_EQ(seg.back().payload.size() + 2, grey ? 8u : 12u);
        // DHT class/id order: DC0, AC0, DC1, AC1.
        EXPECT_EQ(seg[2].payload[0], 0x00);
        EXPECT_EQ(seg[3].payload[0], 0x10);
        if (!grey) {
            EXPECT_EQ(seg[4].payload[0], 0x01);
            EXPECT_EQ(seg[5].payload[0], 0x11);
        }
        const std::string& sof = seg[1].payload;
        // Byte 7 of the SOF payload holds the first component's sampling factors: 0x22 (2x2) for
        // mode 1, 0x11 otherwise.
        EXPECT_EQ(static_cast<uint8_t>(sof[7]), mode == 1 ? 0x22 : 0x11);
        const std::string& sos = seg.back().payload;
        // SOS byte 2 selects the luma tables (DC0/AC0), and byte 4 selects the second component's
        // tables (DC1/AC1).
        EXPECT_EQ(sos[2], 0x00);
        if (!grey) {
            EXPECT_EQ(sos[4], 0x11);
        }
    }
}

TEST(Markers, MetadataRoundTripsInOrder) {
    jpgenc::EncodeSettings s;
    // Raw segments with their own lengths, copied ahead of the rest: a COM of length 7 holding
    // five bytes and an APP13 of length 4.
    s.app_markers = std::string("\xFF\xFE\x00\x07hello", 9) + std::string("\xFF\xED\x00\x04\x01\x02", 6);
    s.exif = Payload(1000, 1);
    // A chunk carries at most 65,519 bytes of profile, so 200,000 bytes need four chunks.
    s.iccp = Payload(200000, 2);  // four chunks
    s.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    Result r = EncodeWith(s);
    ASSERT_TRUE(r.ok);
    auto seg = Segments(r.jpeg);
    ASSERT_GE(seg.size(), 8u);
    EXPECT_EQ(seg[0].marker, 0xFFFE);
    EXPECT_EQ(seg[0].payload, "hello");
    EXPECT_EQ(seg[1].marker, 0xFFED);
    EXPECT_EQ(seg[2].marker, 0xFFE1);
    EXPECT_EQ(seg[2].payload, std::string("Exif\0\0", 6) + s.exif);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seg[3 + i].marker, 0xFFE2);
        // After the 12-byte ICC_PROFILE tag come the 1-based chunk number and the chunk count.
        EXPECT_EQ(seg[3 + i].payload[12], i + 1);
        EXPECT_EQ(seg[3 + i].payload[13], 4);
    }
    EXPECT_EQ(seg[7].marker, 0xFFE1);
    EXPECT_EQ(seg[7].payload, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + s.xmp);
    EXPECT_EQ(jpgenc_test::ReadIccWithLibjpeg(r.jpeg), s.iccp);
    auto d = jpgenc_test::Decode(r.jpeg);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.warnings, 0);
}

// Each limit at its boundary; a refusal fails the encode and leaves the output string empty.
TEST(Markers, SizeLimits) {
    struct Case {
        const char* what;
        size_t size;
        bool ok;
        size_t chunks;
    } cases[] = {
        {"exif", 65527, true, 1},   {"exif", 65528, false, 0},   {"xmp", 65504, true, 1},
        {"xmp", 65505, false, 0},   {"icc", 65519, true, 1},     {"icc", 65520, true, 2},
        {"icc", 255 * 65519, true, 255}, {"icc", 255 * 65519 + 1, false, 0},
    };
    // Each limit is 65,535 minus the 2 length bytes and the header: 6 for Exif, 29 for XMP and 14
    // for ICC. ICC may span at most 255 chunks, as its count is one byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.size));
        jpgenc::EncodeSettings s;
        s.exif = "small exif";
        std::string payload = Payload(c.size, 7);
        if (std::string(c.what) == "exif") s.exif = payload;
        if (std::string(c.what) == "xmp") s.xmp = payload;
        if (std::string(c.what) == "icc") s.iccp = payload;
        Result r = EncodeWith(s, 3, 3);
        EXPECT_EQ(r.ok, c.ok);
        if (!c.ok) {
            EXPECT_TRUE(r.jpeg.empty());
            continue;
        }
        auto seg = Segments(r.jpeg);
        size_t chunks = 0;
        for (auto& x : seg) {
            if (x.marker == 0xFFE2) ++chunks;
            EXPECT_LE(x.payload.size() + 2, 65535u);
        }
        if (std::string(c.what) == "icc") {
            EXPECT_EQ(chunks, c.chunks);
            EXPECT_EQ(jpgenc_test::ReadIccWithLibjpeg(r.jpeg), payload);
        } else {
            // found ends true only if the segment ending with the payload is exactly 65,535 bytes
            // with its length field, the largest possible.
            bool found = false;
            for (auto& x : seg)
                if (x.marker == 0xFFE1 && x.payload.size() >= c.size &&
                    x.payload.compare(x.payload.size() - c.size, c.size, payload) == 0)
                    found = x.payload.size() + 2 == 65535;
            EXPECT_TRUE(found);
        }
        EXPECT_TRUE(jpgenc_test::Decode(r.jpeg).ok);
    }
}

// A refused XMP packet leaves SOI and the earlier segments in a caller's sink.
TEST(Markers, RefusedSegmentKeepsEarlierBytesInSink) {
    auto rgb = jpgenc_test::MakePicture(8, 8);
    jpgenc::EncodeSettings s;
    s.exif = "abc";
    s.xmp = std::string(65505, 'x');
    std::string out;
    jpgenc::Sink<std::string> sink(&out);
    EXPECT_FALSE(jpgenc::EncodeWithSettings(rgb.data(), 8, 8, 24, s, &sink));
    EXPECT_EQ(out.substr(0, 4), "\xFF\xD8\xFF\xE1");
    // The 15 bytes are SOI (2), the APP1 marker and length (4), the Exif header (6) and "abc" (3).
    // The refused XMP adds nothing.
    EXPECT_EQ(out.size(), 2u + 4 + 6 + 3);
}

}  // namespace
