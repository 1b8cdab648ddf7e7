// The check that a JPEG's data can hold the picture its frame header claims: every file djpeg
// decodes without a warning passes it; a header patched to claim more 8 x 8 blocks than its scans
// can code (two bits a block of every component in a sequential file, one in a progressive file)
// is refused, the shortest codes of the file's own Huffman tables raising those bounds, as is a
// file of more than max_jpeg_scans scans; arithmetic-coded files are judged by their scans only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jpg/jpeg_segments.h"
#include "jpg_test_support.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jpg_test::fixture;
using tavik_test::read_all;

bool can_hold(const Bytes& jpeg) { return jpeg_data_can_hold_picture(jpeg.data(), jpeg.size()); }

// Position of the first frame header's marker.
size_t frame_header(const Bytes& jpeg) {
    for (size_t pos = 2; pos + 4 <= jpeg.size();) {
        const int marker = jpeg[pos + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return pos;
        pos += 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    }
    return 0;
}

// The file with its frame header claiming width x height.
Bytes claiming(Bytes jpeg, uint32_t width, uint32_t height) {
    const size_t at = frame_header(jpeg);
    EXPECT_NE(at, 0u);
    jpeg[at + 5] = uint8_t(height >> 8);
    jpeg[at + 6] = uint8_t(height);
    jpeg[at + 7] = uint8_t(width >> 8);
    jpeg[at + 8] = uint8_t(width);
    return jpeg;
}

// Bytes of entropy-coded data in all scans, counted here on their own: each SOS header, then
// every byte up to a marker other than FF00 or RSTn.
size_t scan_bytes(const Bytes& jpeg) {
    size_t total = 0;
    for (size_t pos = 0; pos + 4 < jpeg.size(); ++pos) {
        if (jpeg[pos] != 0xFF || jpeg[pos + 1] != 0xDA) continue;
        const size_t length = size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        size_t end = pos + 2 + length;
        while (end + 1 < jpeg.size() &&
               !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
            ++end;
        if (end + 1 >= jpeg.size()) end = jpeg.size();  // the data runs to the end of the file
        total += end - (pos + 2 + length);
        pos = end - 1;
    }
    return total;
}

// 8 x 8 blocks of each component of a width x height picture with the file's sampling factors
// (ITU T.81, A.1.1: a component spans ceil(X x H / Hmax) columns).
std::vector<uint64_t> blocks_claimed(const Bytes& jpeg, uint32_t width, uint32_t height) {
    const size_t at = frame_header(jpeg);
    const int count = jpeg[at + 9];
    int max_h = 1, max_v = 1;
    for (int i = 0; i < count; ++i) {
        max_h = std::max(max_h, jpeg[at + 11 + 3 * i] >> 4);
        max_v = std::max(max_v, jpeg[at + 11 + 3 * i] & 15);
    }
    std::vector<uint64_t> blocks;
    for (int i = 0; i < count; ++i) {
        const uint64_t columns = (uint64_t(width) * (jpeg[at + 11 + 3 * i] >> 4) + max_h - 1) / max_h;
        const uint64_t rows = (uint64_t(height) * (jpeg[at + 11 + 3 * i] & 15) + max_v - 1) / max_v;
        blocks.push_back(((columns + 7) / 8) * ((rows + 7) / 8));
    }
    return blocks;
}

// Bits that width x height pixels need at `bits_per_block[i]` bits per block of component i.
uint64_t bits_needed(const Bytes& jpeg, uint32_t width, uint32_t height, const std::vector<uint64_t>& bits_per_block) {
    const std::vector<uint64_t> blocks = blocks_claimed(jpeg, width, height);
    uint64_t total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) total += blocks[i] * bits_per_block[std::min(i, bits_per_block.size() - 1)];
    return total;
}

// The widest claim 64 pixels high, in steps of 8, that needs at most `bits`.
uint32_t widest_within(const Bytes& jpeg, uint64_t bits, const std::vector<uint64_t>& bits_per_block) {
    uint32_t width = 8;
    while (width + 8 <= 65535 && bits_needed(jpeg, width + 8, 64, bits_per_block) <= bits) width += 8;
    return width;
}

// The widest claim 64 pixels high, in steps of 8, that the check accepts.
uint32_t widest_accepted(const Bytes& jpeg) {
    uint32_t width = 8;
    while (width + 8 <= 65535 && can_hold(claiming(jpeg, width + 8, 64))) width += 8;
    return width;
}

uint32_t noise(int x, int y) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    return (h ^ h >> 15) & 0xFFFFFFu;
}

// The file with its last scan repeated `copies` more times before EOI.
Bytes with_repeated_scan(const Bytes& jpeg, size_t copies) {
    size_t eoi = jpeg.size() - 2, last = 0;
    for (size_t pos = 0; pos + 1 < eoi; ++pos)
        if (jpeg[pos] == 0xFF && jpeg[pos + 1] == 0xDA) last = pos;
    Bytes out(jpeg.begin(), jpeg.begin() + long(eoi));
    for (size_t i = 0; i < copies; ++i) out.insert(out.end(), jpeg.begin() + long(last), jpeg.begin() + long(eoi));
    out.insert(out.end(), jpeg.begin() + long(eoi), jpeg.end());
    return out;
}

size_t scan_count(const Bytes& jpeg) {
    size_t n = 0;
    walk_jpeg_segments(jpeg.data(), jpeg.size(), [&](size_t, uint8_t marker, size_t) { n += marker == 0xDA; });
    return n;
}

TEST(JpegDataCheck, EveryCleanlyDecodedFilePasses) {
    std::vector<std::string> files;
    for (const char* name : {"progressive_444_icc_app13.jpg", "hopper_orientation_6.jpg", "hopper_orientation_5.jpg"})
        files.push_back(fixture(name));
    const std::string corpus = tavik_test::corpus_dir();
    for (const tavik_test::CorpusEntry& e : tavik_test::corpus_index()) {
        if (e.format != "jpeg" || (tavik_test::sanitized_build() && e.bytes > 150000)) continue;
        files.push_back(corpus + "/" + e.path);
    }
    size_t clean = 0;
    for (const std::string& path : files) {
        // djpeg decodes the whole data (at an eighth of the size) and fails on any warning.
        if (jpg_test::djpeg("-scale 1/8 -pnm", path).empty()) continue;
        ++clean;
        EXPECT_TRUE(can_hold(read_all(path))) << path;
    }
    EXPECT_GE(clean, 3u);
}

// A sequential file needs, per 8 x 8 block of every component, its DC table's shortest code and
// its AC table's end-of-block code (or a code and a bit for a last coefficient); a progressive
// file its DC table's shortest code in the first DC scans. With the standard tables of ITU T.81
// Annex K (what cjpeg writes without -optimize) that is 2 + 3 bits per luminance block and 2 + 2
// per chrominance block: the widest claim those bits allow passes and 8 pixels more do not. Any
// file is held at least to 2 bits a block (sequential) or 1 (progressive), and the recipe's
// claim of 11585 x 11585 pixels is refused.
TEST(JpegDataCheck, ClaimsBeyondWhatTheScansCanCodeAreRefused) {
    tavik_test::ScratchDir dir;
    jpg_test::write_ppm(dir.file("noise.ppm"), 64, 64, noise);
    ASSERT_TRUE(jpg_test::cjpeg("", dir.file("noise.ppm"), dir.file("standard.jpg")));
    ASSERT_TRUE(jpg_test::cjpeg("-progressive", dir.file("noise.ppm"), dir.file("progressive.jpg")));
    const Bytes standard = read_all(dir.file("standard.jpg"));
    {
        SCOPED_TRACE("standard tables");
        const uint32_t width = widest_within(standard, scan_bytes(standard) * 8, {5, 4});
        EXPECT_TRUE(can_hold(claiming(standard, width, 64)));
        EXPECT_FALSE(can_hold(claiming(standard, width + 8, 64)));
    }
    struct Case {
        std::string path;
        uint64_t fewest_bits;
    } cases[] = {{fixture("progressive_444_icc_app13.jpg"), 1},
                 {fixture("hopper_orientation_6.jpg"), 2},
                 {dir.file("standard.jpg"), 2},
                 {dir.file("progressive.jpg"), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Bytes jpeg = read_all(c.path);
        ASSERT_TRUE(can_hold(jpeg));
        const uint32_t width = widest_accepted(jpeg);
        EXPECT_GT(width, 8u);
        ASSERT_LT(width, 65528u);
        EXPECT_LE(width, widest_within(jpeg, scan_bytes(jpeg) * 8, {c.fewest_bits}));
        EXPECT_FALSE(can_hold(claiming(jpeg, width + 8, 64)));
        EXPECT_FALSE(can_hold(claiming(jpeg, 11585, 11585)));
        // A size the data can hold stays accepted whatever else it claims.
        EXPECT_TRUE(can_hold(claiming(jpeg, 16, 16)));
    }
}

TEST(JpegDataCheck, MoreThanAThousandScansAreRefused) {
    const Bytes jpeg = read_all(fixture("progressive_444_icc_app13.jpg"));
    const size_t scans = scan_count(jpeg);
    ASSERT_GT(scans, 1u);
    const Bytes most = with_repeated_scan(jpeg, max_jpeg_scans - scans);
    EXPECT_EQ(scan_count(most), max_jpeg_scans);
    EXPECT_TRUE(can_hold(most));
    EXPECT_FALSE(can_hold(with_repeated_scan(jpeg, max_jpeg_scans - scans + 1)));
}

// Stray bytes where a marker belongs are passed over as libjpeg passes them (with a warning):
// such a file is judged by its scans like any other.
TEST(JpegDataCheck, StrayBytesBeforeAMarkerArePassedOver) {
    Bytes jpeg = read_all(fixture("hopper_orientation_6.jpg"));
    size_t sos = 2;
    while (sos + 4 <= jpeg.size() && jpeg[sos + 1] != 0xDA) sos += 2 + (size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
    ASSERT_LT(sos + 4, jpeg.size());
    jpeg.insert(jpeg.begin() + long(sos), {0x12, 0x34, 0x56});
    EXPECT_TRUE(can_hold(jpeg));
    EXPECT_FALSE(can_hold(claiming(jpeg, 11585, 11585)));
}

// The flattest pictures an encoder makes, with Huffman tables fitted to them, come close to the
// bound and still pass: a flat grey and a flat colour picture, sequential and progressive.
TEST(JpegDataCheck, FlatPicturesWithFittedTablesPass) {
    tavik_test::ScratchDir dir;
    jpg_test::write_ppm(dir.file("grey.ppm"), 1024, 768, [](int, int) { return 0x808080u; });
    jpg_test::write_ppm(dir.file("red.ppm"), 1024, 768, [](int, int) { return 0xFF0000u; });
    for (const char* picture : {"grey", "red"}) {
        for (const char* options : {"-optimize", "-optimize -progressive", "-optimize -sample 1x1", "-grayscale -optimize"}) {
            SCOPED_TRACE(std::string(picture) + " " + options);
            ASSERT_TRUE(jpg_test::cjpeg(options, dir.file(std::string(picture) + ".ppm"), dir.file("flat.jpg")));
            EXPECT_TRUE(can_hold(read_all(dir.file("flat.jpg"))));
        }
    }
}

// Arithmetic coding may spend less than a bit on a block: only the scan count is checked.
TEST(JpegDataCheck, ArithmeticCodedFilesAreNotJudgedByBits) {
    tavik_test::ScratchDir dir;
    jpg_test::write_ppm(dir.file("flat.ppm"), 64, 64, [](int, int) { return 0x808080u; });
    for (const char* options : {"-arithmetic", "-arithmetic -progressive", ""}) {
        SCOPED_TRACE(options);
        ASSERT_TRUE(jpg_test::cjpeg(options, dir.file("flat.ppm"), dir.file("flat.jpg")));
        const Bytes jpeg = read_all(dir.file("flat.jpg"));
        EXPECT_TRUE(can_hold(jpeg));
        const bool arithmetic = std::string(options).find("arithmetic") != std::string::npos;
        EXPECT_EQ(can_hold(claiming(jpeg, 8192, 8192)), arithmetic);
    }
}

// The walk finds the same picture end as libjpeg's reading of the file does: EOI just after the
// last scan, with data after it (as a Multi-Picture file has) left out.
TEST(JpegDataCheck, WalkEndsAtTheFirstPicturesEoi) {
    Bytes jpeg = read_all(fixture("hopper_orientation_6.jpg"));
    const size_t end = walk_jpeg_segments(jpeg.data(), jpeg.size(), [](size_t, uint8_t, size_t) {});
    EXPECT_EQ(end, jpeg.size());
    Bytes two = jpeg;
    two.insert(two.end(), jpeg.begin(), jpeg.end());
    EXPECT_EQ(walk_jpeg_segments(two.data(), two.size(), [](size_t, uint8_t, size_t) {}), jpeg.size());
    // Cut inside the last scan: no end, and the scan's bytes are counted to the end of the data.
    const Bytes cut(jpeg.begin(), jpeg.end() - 100);
    size_t last_scan = 0;
    EXPECT_EQ(walk_jpeg_segments(cut.data(), cut.size(), [&](size_t, uint8_t m, size_t n) { if (m == 0xDA) last_scan = n; }), 0u);
    EXPECT_GT(last_scan, 0u);
    EXPECT_EQ(scan_bytes(cut), last_scan);
}

}  // namespace
