// The metadata of the re-encode on hand-built segment lists: ICC chunk sets in every order and
// with gaps, extended XMP pieces (MD5 and main-packet reference), the carry rules of each strip
// level, and the MP index correction of data kept after the picture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_context.h"
#include "jpg/exif_fields.h"
#include "jpg/jpeg_metadata.h"
#include "jpg/jpeg_trailer.h"
#include "jpg_test_support.h"
#include "jpgenc.h"
#include "md5sum.h"
#include "run_options.h"

namespace {

// Owns the data of a list of segments.
struct segment_list {
    // Each item is a marker and its payload; view() points into these strings, so its records hold
    // only while items is not changed.
    std::vector<std::pair<int, std::string>> items;
    std::vector<jpeg_segment> view() const {
        std::vector<jpeg_segment> out;
        for (const auto& [marker, data] : items) {
            out.push_back({marker, reinterpret_cast<const uint8_t*>(data.data()), data.size()});
        }
        return out;
    }
    void add(int marker, const std::string& data) { items.push_back({marker, data}); }
};

// "ICC_PROFILE" plus its terminating NUL is 12 bytes, then the one-based sequence number and the
// chunk count, then the payload; icc_chunk(1, 2, "ab") is 16 bytes.
std::string icc_chunk(int sequence, int count, const std::string& bytes) {
    return std::string("ICC_PROFILE", 12) + char(sequence) + char(count) + bytes;
}

std::string exif_with_orientation(int orientation) {
    // "Exif\0\0", little-endian TIFF header, IFD0 at 8 with one SHORT entry.
    std::string s("Exif\0\0II*\0\x08\0\0\0\x01\0", 16);
    s += std::string("\x12\x01\x03\0\x01\0\0\0", 8);
    // The orientation goes into the low byte of the little-endian value field; the seven zeros are
    // its other three bytes and a next-IFD offset of 0, for 32 bytes in all.
    s += char(orientation);
    s += std::string("\0\0\0\0\0\0\0", 7);
    return s;
}

// Both signatures include their trailing NUL, 29 and 35 bytes, as the payloads are matched byte
// for byte.
const std::string xmp_signature("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string extension_signature("http://ns.adobe.com/xmp/extension/\0", 35);

// Most significant byte first: big_endian(0x20030000) gives 20 03 00 00.
std::string big_endian(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A piece is the extension signature, the 32-character GUID, the total length of the whole
// extension, this piece's offset into it, then its bytes.
std::string extension_piece(const std::string& guid, uint32_t total, uint32_t offset, const std::string& bytes) {
    return extension_signature + guid + big_endian(total) + big_endian(offset) + bytes;
}

// Every test starts from default flags and a 1000-byte file, keeping ICC and Exif with no sRGB
// conversion, so cases differ only in what they set afterwards.
file_context context(uint8_t strip) {
    default_flags flags;
    file_context ctx;
    init_file_context(&ctx, flags, 1000);
    ctx.strip = strip;
    ctx.keep_icc = 1;
    ctx.keep_exif = 1;
    ctx.to_srgb = 0;
    return ctx;
}

// An Adobe APP14 payload: version 100, two zero flag words, then the transform byte (0 for RGB or
// CMYK, 1 for YCbCr, 2 for YCCK).
std::string adobe(int transform) {
    return std::string("Adobe\0\x64\0\0\0\0", 11) + char(transform);
}

// A complete segment whose length field counts its own two bytes: raw(0xEC, "Ducky") is FF EC 00
// 07 followed by the five letters.
std::string raw(int marker, const std::string& data) {
    size_t n = data.size() + 2;
    return std::string{char(0xFF), char(marker), char(n >> 8), char(n & 0xFF)} + data;
}

}  // namespace

TEST(IccProfile, ChunksReassembleInSequenceOrderOrNotAtAll) {
    // Order of appearance does not matter, but a gap, a repeat, a count mismatch, a zero sequence
    // or count, or a profile of no bytes makes the set broken, and a broken set yields no profile
    // at all.
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        icc_chunks expected;
        std::string profile;
    } cases[] = {
        {"in order", {icc_chunk(1, 2, "ab"), icc_chunk(2, 2, "cd")}, icc_chunks::complete, "abcd"},
        {"2/2 before 1/2", {icc_chunk(2, 2, "cd"), icc_chunk(1, 2, "ab")}, icc_chunks::complete, "abcd"},
        {"1/3 and 3/3 only", {icc_chunk(1, 3, "ab"), icc_chunk(3, 3, "ef")}, icc_chunks::broken, ""},
        {"1/2 only", {icc_chunk(1, 2, "ab")}, icc_chunks::broken, ""},
        {"sequence 0", {icc_chunk(0, 1, "ab")}, icc_chunks::broken, ""},
        {"count 0", {icc_chunk(1, 0, "ab")}, icc_chunks::broken, ""},
        {"counts differ", {icc_chunk(1, 2, "ab"), icc_chunk(2, 3, "cd")}, icc_chunks::broken, ""},
        {"sequence twice", {icc_chunk(1, 2, "ab"), icc_chunk(1, 2, "cd")}, icc_chunks::broken, ""},
        {"sequence above count", {icc_chunk(3, 2, "ab"), icc_chunk(1, 2, "cd")}, icc_chunks::broken, ""},
        {"an empty chunk counts", {icc_chunk(1, 2, ""), icc_chunk(2, 2, "cd")}, icc_chunks::complete, "cd"},
        {"only empty chunks", {icc_chunk(1, 1, "")}, icc_chunks::broken, ""},
        {"none", {}, icc_chunks::absent, ""},
    };
    for (const auto& c : cases) {
        segment_list list;
        // An Exif APP1 comes first so a non-ICC segment stands before the chunks; the short APP2
        // appended last must be skipped without spoiling the result.
        list.add(0xE1, exif_with_orientation(6));
        for (const std::string& chunk : c.chunks) list.add(0xE2, chunk);
        list.add(0xE2, std::string("ICC", 3));  // too short to be a chunk
        std::string profile;
        // absent is returned only when no chunk was found; broken leaves the output string empty.
        EXPECT_EQ(reassemble_icc_profile(list.view(), &profile), c.expected) << c.name;
        EXPECT_EQ(profile, c.profile) << c.name;
    }
}

TEST(ExtendedXmp, PiecesAreAcceptedOnlyWhenComplete) {
    // 11 + 300 + 12 gives a 323-byte extension; its GUID is the upper-case hex MD5 of these bytes,
    // which the carry code checks.
    const std::string extension = "<x:xmpmeta>" + std::string(300, 'e') + "</x:xmpmeta>";
    const std::string guid = jpgenc::Md5HexUpper(extension);
    ASSERT_EQ(guid.size(), 32u);
    const std::string main_packet = "<rdf xmpNote:HasExtendedXMP=\"" + guid + "\"/>";
    const uint32_t total = uint32_t(extension.size());
    // Splits the extension into pieces of 100 and 223 bytes at offset 100.
    const std::string first = extension.substr(0, 100), rest = extension.substr(100);
    const std::string wrong_guid(32, 'A');
    // Overlapping pieces (423 bytes for 323), a piece ending at 473, or a declared length of
    // 0xFFFFFFF0 with only 323 bytes present are all refused, as is a GUID the main packet does
    // not name.
    const struct {
        const char* name;
        std::string main;
        std::vector<std::string> pieces;
        bool accepted;
    } cases[] = {
        {"two pieces", main_packet,
         {extension_piece(guid, total, 0, first), extension_piece(guid, total, 100, rest)}, true},
        {"pieces in reverse order", main_packet,
         {extension_piece(guid, total, 100, rest), extension_piece(guid, total, 0, first)}, true},
        {"main packet names it as an element",
         "<rdf><xmpNote:HasExtendedXMP>" + guid + "</xmpNote:HasExtendedXMP></rdf>",
         {extension_piece(guid, total, 0, extension)}, true},
        {"main packet names it in single quotes", "<rdf xmpNote:HasExtendedXMP='" + guid + "'/>",
         {extension_piece(guid, total, 0, extension)}, true},
        {"main packet does not name it", "<rdf/>", {extension_piece(guid, total, 0, extension)}, false},
        {"MD5 differs from the GUID", "<rdf xmpNote:HasExtendedXMP=\"" + wrong_guid + "\"/>",
         {extension_piece(wrong_guid, total, 0, extension)}, false},
        {"main packet names another GUID", "<rdf xmpNote:HasExtendedXMP=\"" + wrong_guid + "\"/>",
         {extension_piece(guid, total, 0, extension)}, false},
        {"pieces add up to more than the length", main_packet,
         {extension_piece(guid, total, 0, extension), extension_piece(guid, total, 0, first)}, false},
        {"a piece reaches past the length", main_packet,
         {extension_piece(guid, total, 250, rest)}, false},
        {"declared length beyond the pieces present", main_packet,
         {extension_piece(guid, 0xFFFFFFF0u, 0, extension)}, false},
        {"one piece missing", main_packet, {extension_piece(guid, total, 0, first)}, false},
    };
    for (const auto& c : cases) {
        segment_list list;
        // The main packet sits in the first APP1 under the XMP signature; the extension pieces
        // follow as further APP1 segments.
        list.add(0xE1, xmp_signature + c.main);
        for (const std::string& p : c.pieces) list.add(0xE1, p);
        jpgenc::EncodeSettings settings;
        file_context ctx = context(0);
        ASSERT_EQ(carry_jpeg_metadata(list.view(), settings, ctx, carry_target{}), carry_outcome::done) << c.name;
        // A refused extension drops only itself: the main packet stays.
        EXPECT_EQ(settings.xmp, c.accepted ? c.main + extension : c.main) << c.name;
    }
}

TEST(ExtendedXmp, TooLargeForOneSegment) {
    // The extension alone is max_xmp_payload bytes, so with the main packet in front the joined
    // XMP exceeds what one segment takes.
    const std::string extension(max_xmp_payload, 'x');
    const std::string guid = jpgenc::Md5HexUpper(extension);
    segment_list list;
    list.add(0xE1, xmp_signature + "<rdf xmpNote:HasExtendedXMP=\"" + guid + "\"/>");
    list.add(0xE1, extension_piece(guid, uint32_t(extension.size()), 0, extension.substr(0, 60000)));
    list.add(0xE1, extension_piece(guid, uint32_t(extension.size()), 60000, extension.substr(60000)));
    jpgenc::EncodeSettings settings;
    EXPECT_EQ(carry_jpeg_metadata(list.view(), settings, context(0), carry_target{}), carry_outcome::xmp_too_large);
    // On this outcome nothing is filled in: Exif, XMP and the APP markers all stay empty.
    EXPECT_TRUE(settings.xmp.empty() && settings.exif.empty() && settings.app_markers.empty());
    // At strip level 1 the XMP packet is not carried at all.
    EXPECT_EQ(carry_jpeg_metadata(list.view(), settings, context(1), carry_target{}), carry_outcome::done);
}

TEST(CarryMetadata, RulesOfEachStripLevel) {
    const std::string jfif("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
    const std::string app13 = "Photoshop 3.0";
    const std::string xmp = xmp_signature + "<x/>";
    struct expected {
        std::string exif, xmp, iccp, app_markers;
    };
    const struct {
        const char* name;
        uint8_t strip;
        bool to_srgb;
        int output_components;
        // exif is the TIFF data without the 6-byte "Exif\0\0" header, xmp the packet without its
        // signature, iccp the joined profile, and app_markers whole raw segments copied in order.
        std::vector<std::pair<int, std::string>> segments;
        expected out;
    } cases[] = {
        {"strip 0: APP0 first is not copied, APP13 after Exif is", 0, false, 3,
         {{0xE0, jfif}, {0xE1, exif_with_orientation(1)}, {0xED, app13}},
         {exif_with_orientation(1).substr(6), "", "", raw(0xED, app13)}},
        {"strip 0: the first Exif wins", 0, false, 3,
         {{0xE1, exif_with_orientation(3)}, {0xE1, exif_with_orientation(5)}},
         {exif_with_orientation(3).substr(6), "", "", ""}},
        {"strip 0: XMP and the profile", 0, false, 3,
         {{0xE1, xmp}, {0xE2, icc_chunk(1, 1, "P")}, {0xEC, "Ducky"}},
         {"", "<x/>", "P", raw(0xEC, "Ducky")}},
        {"strip 1: XMP and orientation 1 dropped, APP14 kept", 1, false, 3,
         {{0xE1, xmp}, {0xE1, exif_with_orientation(1)}, {0xEE, adobe(1)}},
         {"", "", "", raw(0xEE, adobe(1))}},
        {"strip 1: an Exif with orientation 6 and what follows it", 1, false, 3,
         {{0xE0, jfif}, {0xE1, exif_with_orientation(6)}, {0xED, app13}, {0xE1, xmp}, {0xEC, "Ducky"}},
         {exif_with_orientation(6).substr(6), "", "", raw(0xED, app13)}},
        {"strip 1 with -srgb: APP14 after a dropped segment goes", 1, true, 3,
         {{0xE1, xmp}, {0xEE, adobe(1)}}, {"", "", "", ""}},
        {"strip 1 with -srgb: APP14 after a carried segment stays", 1, true, 3,
         {{0xE1, exif_with_orientation(8)}, {0xEE, adobe(1)}},
         {exif_with_orientation(8).substr(6), "", "", raw(0xEE, adobe(1))}},
        {"APP14 of an RGB file says YCbCr in colour output", 1, false, 3,
         {{0xEE, adobe(0)}}, {"", "", "", raw(0xEE, adobe(1))}},
        {"APP14 of a YCCK file says YCbCr in colour output", 0, false, 3,
         {{0xEE, adobe(2)}}, {"", "", "", raw(0xEE, adobe(1))}},
        {"APP14 left as it is in grey output", 1, false, 1,
         {{0xEE, adobe(0)}}, {"", "", "", raw(0xEE, adobe(0))}},
        {"strip 1: the profile, wherever it stands", 1, false, 3,
         {{0xE2, std::string("MPF\0MM\0*\0\0\0\x08", 12)}, {0xE2, icc_chunk(2, 2, "Q")},
          {0xE1, xmp}, {0xE2, icc_chunk(1, 2, "P")}},
         {"", "", "PQ", ""}},
    };
    for (const auto& c : cases) {
        segment_list list;
        for (const auto& [marker, data] : c.segments) list.add(marker, data);
        file_context ctx = context(c.strip);
        ctx.to_srgb = c.to_srgb;
        carry_target target;
        // With one output component the APP14 transform byte stays as it was; with three it is
        // rewritten to 1 (YCbCr).
        target.output_components = c.output_components;
        jpgenc::EncodeSettings settings;
        // Filled beforehand so the test shows that carrying replaces app_markers rather than
        // adding to it.
        settings.app_markers = "left over";
        ASSERT_EQ(carry_jpeg_metadata(list.view(), settings, ctx, target), carry_outcome::done) << c.name;
        EXPECT_EQ(settings.exif, c.out.exif) << c.name;
        EXPECT_EQ(settings.xmp, c.out.xmp) << c.name;
        EXPECT_EQ(settings.iccp, c.out.iccp) << c.name;
        EXPECT_EQ(settings.app_markers, c.out.app_markers) << c.name;
    }
}

TEST(CarryMetadata, BrokenProfileIsNotDroppedSilently) {
    segment_list list;
    // One chunk of a declared two is a broken profile at both strip levels tried.
    list.add(0xE1, exif_with_orientation(6));
    list.add(0xE2, icc_chunk(1, 2, "P"));
    for (uint8_t strip : {0, 1}) {
        jpgenc::EncodeSettings settings;
        file_context ctx = context(strip);
        EXPECT_EQ(carry_jpeg_metadata(list.view(), settings, ctx, carry_target{}), carry_outcome::profile_broken);
        // A broken profile stops the carry before the Exif is filled in.
        EXPECT_TRUE(settings.exif.empty());
        // A profile that is not kept does not matter.
        ctx.keep_icc = 0;
        EXPECT_EQ(carry_jpeg_metadata(list.view(), settings, ctx, carry_target{}), carry_outcome::done);
    }
}

namespace {

// An MPF APP2 segment (CIPA DC-007) with a big-endian MP Index IFD of two entries: the first
// picture (`first_size` bytes, offset 0) and a second one at `second_offset` (from the MP
// header) of `second_size` bytes.
std::string mpf_segment(uint32_t first_size, uint32_t second_offset, uint32_t second_size) {
    // "MPF\0", then a big-endian TIFF header whose first IFD lies 8 bytes on; every offset inside
    // is counted from the MM.
    std::string s("MPF\0MM\0*\0\0\0\x08", 12);
    s += std::string("\0\x03", 2);                                   // three entries
    // Type 7 with count 4 fits its four bytes in the value field itself.
    s += std::string("\xB0\x00\0\x07\0\0\0\x04", 8) + "0100";        // MPFVersion
    s += std::string("\xB0\x01\0\x04\0\0\0\x01", 8) + big_endian(2);  // NumberOfImages
    // Two 16-byte MP entries (0x20 bytes) lie after the IFD: 8 bytes of header, 2 of count, 3 x 12
    // of entries and 4 of next-IFD offset make 50.
    s += std::string("\xB0\x02\0\x07\0\0\0\x20", 8) + big_endian(8 + 2 + 36 + 4);  // MPEntry
    s += big_endian(0);                                              // no next IFD
    // The first picture's entry has offset 0.
    s += big_endian(0x20030000) + big_endian(first_size) + big_endian(0) + std::string(4, '\0');
    // The second picture's offset is counted from the MP header, not from the start of the file.
    s += big_endian(0x00020002) + big_endian(second_size) + big_endian(second_offset) + std::string(4, '\0');
    return raw(0xE2, s);
}

std::string file_bytes(const std::string& path) {
    std::vector<uint8_t> b = tavik_test::read_all(path);
    return std::string(b.begin(), b.end());
}

// `jpeg` with `segment` inserted after SOI.
std::string with_segment(const std::string& jpeg, const std::string& segment) {
    // The first two bytes are SOI, so the segment becomes the first one of the file.
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

}  // namespace

TEST(JpegTrailer, MpIndexFollowsTheNewFirstPicture) {
    tavik_test::ScratchDir dir;
    jpg_test::make_jpeg(dir.file("a.jpg"), 40, 30, "-quality 90");
    jpg_test::make_jpeg(dir.file("b.jpg"), 40, 30, "-quality 50");
    jpg_test::make_jpeg(dir.file("c.jpg"), 40, 30, "-quality 70");
    const std::string first = file_bytes(dir.file("a.jpg")), second = file_bytes(dir.file("b.jpg"));
    const std::string smaller = file_bytes(dir.file("c.jpg"));
    // The segment's length does not depend on its values, as every field has a fixed size.
    const size_t mpf_length = mpf_segment(0, 0, 0).size();
    const uint32_t header = 2 + 8;  // MPF right after SOI: its MP header 8 bytes on
    // The first picture grows by the MPF segment; if a.jpg had 1000 bytes and the segment 80,
    // first_size is 1080 and the second offset 1070.
    const uint32_t first_size = uint32_t(first.size() + mpf_length);
    const std::string source =
        with_segment(first, mpf_segment(first_size, first_size - header, uint32_t(second.size()))) + second;
    tavik_test::write_all(dir.file("source.jpg"), {source.begin(), source.end()});
    // The joined file must still decode as a JPEG before its trailer is examined.
    ASSERT_EQ(jpg_test::djpeg("", dir.file("source.jpg")).empty(), false);

    const auto* bytes = reinterpret_cast<const uint8_t*>(source.data());
    // The trailer records where the first picture ends, where its MP header lies and how many
    // bytes follow.
    const jpeg_trailer trailer = find_jpeg_trailer(bytes, source.size());
    ASSERT_EQ(trailer.picture_length, first_size);
    ASSERT_EQ(trailer.mp_header, header);
    ASSERT_EQ(trailer.size, second.size());

    // The new first picture carries the same MPF segment further in, behind a comment segment.
    const std::string segment = mpf_segment(first_size, first_size - header, uint32_t(second.size()));
    // The MPF segment now stands behind a comment segment in a picture of another length, so the
    // MP header and the second picture both move and the offset must be rewritten.
    std::string picture = with_segment(smaller, raw(0xFE, "moved along") + segment);
    ASSERT_TRUE(append_jpeg_trailer(picture, trailer));
    tavik_test::write_all(dir.file("out.jpg"), {picture.begin(), picture.end()});
    // exiftool follows the MP index to the second picture; getting exactly its bytes shows the
    // rewritten offset points at it.
    ASSERT_EQ(tavik_test::run_shell("exiftool -b -MPImage2 " + jpg_test::quote(dir.file("out.jpg")) + " > " +
                                    jpg_test::quote(dir.file("second.jpg"))), 0);
    EXPECT_EQ(file_bytes(dir.file("second.jpg")), second);
    EXPECT_EQ(picture.substr(picture.size() - second.size()), second);

    // An index that does not point at the second picture is not rewritten into another lie.
    const std::string broken_segment = mpf_segment(first_size, first_size - header + 3, uint32_t(second.size()));
    const std::string broken = with_segment(first, broken_segment) + second;
    const jpeg_trailer broken_trailer =
        find_jpeg_trailer(reinterpret_cast<const uint8_t*>(broken.data()), broken.size());
    std::string untouched = with_segment(smaller, broken_segment);
    const std::string before = untouched;
    EXPECT_FALSE(append_jpeg_trailer(untouched, broken_trailer));
    EXPECT_EQ(untouched, before);

    // Without an MP header the bytes after the picture are appended as they are.
    const std::string padded = first + std::string(100, '\0');
    const jpeg_trailer padding = find_jpeg_trailer(reinterpret_cast<const uint8_t*>(padded.data()), padded.size());
    ASSERT_EQ(padding.size, 100u);
    std::string plain = smaller;
    EXPECT_TRUE(append_jpeg_trailer(plain, padding));
    EXPECT_EQ(plain, smaller + std::string(100, '\0'));
}

TEST(ExifOrientation, OnlyOneShortOfOneToEightCounts) {
    // An IFD0 entry for tag 0x0112 with the given type, count and 32-bit value field.
    auto entry = [](bool little, uint16_t type, uint32_t count, uint32_t value) {
        std::string s = little ? std::string("Exif\0\0II*\0\x08\0\0\0\x01\0", 16)
                               : std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01", 16);
        auto put = [&](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) s += char(v >> (little ? 8 * i : 8 * (bytes - 1 - i)));
        };
        put(0x0112, 2);
        put(type, 2);
        put(count, 4);
        if (type == 3) {  // a SHORT sits in the first two bytes of the value field
            put(value, 2);
            put(0, 2);
        } else {
            put(value, 4);
        }
        put(0, 4);
        return s;
    };
    const struct {
        const char* name;
        std::string data;
        int orientation;
    } cases[] = {
        {"SHORT 6, little-endian", entry(true, 3, 1, 6), 6},
        {"SHORT 6, big-endian", entry(false, 3, 1, 6), 6},
        {"SHORT 8", entry(true, 3, 1, 8), 8},
        {"SHORT 0x0106", entry(true, 3, 1, 0x0106), 0},
        {"SHORT 0x0106, big-endian", entry(false, 3, 1, 0x0106), 0},
        {"LONG 6", entry(true, 4, 1, 6), 0},
        {"two SHORTs", entry(true, 3, 2, 6), 0},
        {"SHORT 9", entry(true, 3, 1, 9), 0},
    };
    for (const auto& c : cases) {
        const auto* d = reinterpret_cast<const uint8_t*>(c.data.data());
        EXPECT_EQ(exif_orientation_value(d, c.data.size()), c.orientation) << c.name;
        // Only an entry of one SHORT is rewritten; writing into any other would change it into
        // something else than an orientation.
        std::string set = c.data;
        auto* p = reinterpret_cast<uint8_t*>(set.data());
        // Bytes 18 to 23 are the type and count; only SHORT with count 1, in either byte order,
        // qualifies.
        const bool one_short = c.data.substr(18, 6) == entry(true, 3, 1, 0).substr(18, 6) ||
                               c.data.substr(18, 6) == entry(false, 3, 1, 0).substr(18, 6);
        // Setting succeeds for every one-SHORT entry, even those whose old value, like 9 or
        // 0x0106, read as no orientation.
        EXPECT_EQ(exif_set_orientation(p, set.size(), 3), one_short) << c.name;
        EXPECT_EQ(exif_orientation_value(p, set.size()), one_short ? 3 : 0) << c.name;
        if (!one_short) {
            EXPECT_EQ(set, c.data) << c.name;
        }
    }
}
