// Quality rule, quality estimate and the DQT/SOF readers, checked against cjpeg's files.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jpgenc.h"
#include "jpgenc_quant_tables.h"
#include "md5sum.h"
#include "jpgenc_test_util.h"
#include "test_support.h"

namespace {

using jpgenc::kStandardQuant;
using jpgenc::kZigzag;

std::string CjpegFile(const tavik_test::ScratchDir& dir, const std::string& ppm, const std::string& options) {
    std::string out = dir.file("out.jpg");
    std::string cmd = "cjpeg " + options + " -outfile '" + out + "' '" + ppm + "' 2>/dev/null";
    if (tavik_test::run_shell(cmd) != 0) return "";
    return jpgenc_test::ReadFile(out);
}

// SOI, one DQT segment holding `tables` (each: Pq/Tq byte then entries), padding, EOI.
std::string StreamWithDqt(const std::vector<std::string>& segments, size_t pad = 16) {
    std::string s = "\xFF\xD8";
    for (auto& payload : segments) {
        size_t len = payload.size() + 2;
        s += "\xFF\xDB";
        s += static_cast<char>(len >> 8);
        s += static_cast<char>(len & 255);
        s += payload;
    }
    s += std::string(pad, '\0');
    s += "\xFF\xD9";
    return s;
}

std::string Table8(int id, uint8_t fill) { return std::string(1, static_cast<char>(id)) + std::string(64, static_cast<char>(fill)); }

TEST(QualityRule, ScaleAndMatrices) {
    EXPECT_EQ(jpgenc::QualityToScale(-3), 5000);
    EXPECT_EQ(jpgenc::QualityToScale(0), 5000);
    EXPECT_EQ(jpgenc::QualityToScale(33), 151);  // 5000 / 33 = 151.52, floored
    EXPECT_FLOAT_EQ(jpgenc::QualityToScale(75.3f), 49);
    EXPECT_EQ(jpgenc::QualityToScale(50), 100);
    EXPECT_EQ(jpgenc::QualityToScale(100), 0);

    uint8_t m[64];
    jpgenc::MakeQuantMatrix(0, 0, m);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(m[i], 255);
    jpgenc::MakeQuantMatrix(100, 1, m);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(m[i], 1);
    jpgenc::MakeQuantMatrix(50, 0, m);
    EXPECT_EQ(0, std::memcmp(m, kStandardQuant[0], 64));
    jpgenc::MakeQuantMatrix(75, 0, m);
    EXPECT_EQ(m[0], 8);
    jpgenc::MakeQuantMatrix(75, 1, m);
    EXPECT_EQ(m[0], 9);
    EXPECT_EQ(jpgenc::EstimateQuality(m, 1), 75);
    EXPECT_EQ(jpgenc::EstimateQuality(kStandardQuant[0], 0), 50);
    uint8_t ones[64];
    std::memset(ones, 1, 64);
    EXPECT_EQ(jpgenc::EstimateQuality(ones, 0), 100);
}

// cjpeg's baseline tables are the same rule (and so are the tables the encoder writes with
// adaptive quantisation off), and the estimate finds the quality back from every file cjpeg
// writes (when two qualities give the same luma matrix, the lower one is reported).
TEST(QualityRule, MatchesCjpegForEveryQuality) {
    tavik_test::ScratchDir dir;
    std::string ppm = dir.file("in.ppm");
    const std::vector<uint8_t> rgb = jpgenc_test::MakePicture(16, 16);
    jpgenc_test::WritePpm(ppm, rgb, 16, 16);
    for (int q = 1; q <= 100; ++q) {
        jpgenc::EncodeSettings settings(static_cast<float>(q));
        settings.adaptive_quantization = false;
        settings.yuv_mode = 1;
        std::string ours;
        ASSERT_TRUE(jpgenc::EncodeToString(rgb.data(), 16, 16, 48, settings, &ours));
        uint8_t written[2][64];
        ASSERT_EQ(jpgenc::ReadQuantTablesFromString(ours, written), 2);
        SCOPED_TRACE("quality " + std::to_string(q));
        for (const char* extra : {" -baseline", ""}) {
            std::string jpeg = CjpegFile(dir, ppm, "-quality " + std::to_string(q) + extra);
            ASSERT_FALSE(jpeg.empty());
            uint8_t tables[2][64];
            ASSERT_EQ(jpgenc::ReadQuantTablesFromString(jpeg, tables), 2);
            uint8_t expect[64];
            for (int t = 0; t < 2; ++t) {
                jpgenc::MakeQuantMatrix(static_cast<float>(q), t, expect);
                EXPECT_EQ(0, std::memcmp(expect, tables[t], 64)) << "table " << t << extra;
                EXPECT_EQ(0, std::memcmp(written[t], tables[t], 64)) << "written table " << t << extra;
            }
            float estimate = jpgenc::EstimateQuality(tables[0], 0);
            if (estimate != q) {
                jpgenc::MakeQuantMatrix(estimate, 0, expect);
                EXPECT_LT(estimate, q);
                EXPECT_EQ(0, std::memcmp(expect, tables[0], 64)) << "estimate " << estimate;
            }
        }
    }
}

TEST(ReadQuantTables, SizeFloorAndSignature) {
    uint8_t t[2][64];
    std::string s = StreamWithDqt({Table8(0, 7)}, 0);
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(s.substr(0, 68), t), 0);
    // The last 8 bytes are never examined: the segment (71 bytes with SOI) needs 79 in all.
    s = s.substr(0, 71) + std::string(8, '\0');
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(s, t), 1);
    EXPECT_EQ(t[0][5], 7);
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(s.substr(0, 78), t), 0);
    s[0] = 0;
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(s, t), 0);
    EXPECT_EQ(jpgenc::ReadQuantTables(nullptr, 1000, t), 0);
}

TEST(ReadQuantTables, SegmentCases) {
    uint8_t t[2][64];
    // 16-bit entries: 300 is capped at 255, 0 is stored as 1; natural order through the zigzag.
    std::string wide(1, '\x10');
    for (int k = 0; k < 64; ++k) {
        int v = k == 0 ? 300 : k == 1 ? 0 : k;
        wide += static_cast<char>(v >> 8);
        wide += static_cast<char>(v & 255);
    }
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(StreamWithDqt({wide}), t), 1);
    EXPECT_EQ(t[0][0], 255);
    EXPECT_EQ(t[0][kZigzag[1]], 1);
    EXPECT_EQ(t[0][kZigzag[9]], 9);
    EXPECT_EQ(t[1][0], 0);

    // Ids 0, 1 and 2 in one segment.
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(StreamWithDqt({Table8(0, 3) + Table8(1, 4) + Table8(2, 5)}), t), 3);
    EXPECT_EQ(t[0][0], 3);
    EXPECT_EQ(t[1][63], 4);

    // Two segments both defining id 0: the later wins.
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(StreamWithDqt({Table8(0, 3), Table8(0, 9)}), t), 1);
    EXPECT_EQ(t[0][10], 9);

    // Precision 2 or id 4 refuses the data.
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(StreamWithDqt({Table8(0x20, 3)}), t), 0);
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(StreamWithDqt({Table8(4, 3)}), t), 0);
    // A table running past its segment refuses, keeping what was stored before.
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(StreamWithDqt({Table8(0, 6), Table8(1, 2).substr(0, 40)}), t), 0);
    EXPECT_EQ(t[0][0], 6);

    // SOS first: nothing counted.
    std::string sos = "\xFF\xD8\xFF\xDA";
    sos += std::string("\x00\x08", 2) + std::string(80, '\0');
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(sos, t), 0);
    // DQT after an SOS is not read.
    std::string after = StreamWithDqt({Table8(0, 3)});
    std::string with_sos = "\xFF\xD8\xFF\xDA" + std::string("\x00\x02", 2) + after.substr(2);
    EXPECT_EQ(jpgenc::ReadQuantTablesFromString(with_sos, t), 0);
}

TEST(ReadJpegDimensions, SamplingOfCjpegFiles) {
    tavik_test::ScratchDir dir;
    std::string ppm = dir.file("in.ppm");
    jpgenc_test::WritePpm(ppm, jpgenc_test::MakePicture(37, 21), 37, 21);
    struct Case {
        const char* options;
        int yuv420;
    } cases[] = {{"-sample 2x2", 1}, {"-sample 1x1", 0}, {"-sample 2x1", 0}, {"-grayscale", 0}};
    for (auto& c : cases) {
        std::string jpeg = CjpegFile(dir, ppm, c.options);
        int w = 0, h = 0, yuv = -1;
        ASSERT_TRUE(jpgenc::ReadJpegDimensionsFromString(jpeg, &w, &h, &yuv)) << c.options;
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 21);
        EXPECT_EQ(yuv, c.yuv420) << c.options;
    }
    std::string jpeg = CjpegFile(dir, ppm, "");
    int w, h;
    EXPECT_FALSE(jpgenc::ReadJpegDimensionsFromString(jpeg.substr(0, 40), &w, &h, nullptr));
    EXPECT_FALSE(jpgenc::ReadJpegDimensionsFromString(jpeg, nullptr, &h, nullptr));
}

TEST(Md5, KnownVectorsAndMd5sum) {
    EXPECT_EQ(jpgenc::Md5HexUpper(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(jpgenc::Md5HexUpper("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(jpgenc::Md5HexUpper("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57EDF4A22BE3C955AC49DA2E2107B67A");
    // Lengths around the padding boundaries, against the md5sum tool.
    tavik_test::ScratchDir dir;
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 100000u}) {
        std::string data(n, '\0');
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + n) & 255);
        tavik_test::write_all(dir.file("d"), std::vector<uint8_t>(data.begin(), data.end()));
        ASSERT_EQ(tavik_test::run_shell("md5sum '" + dir.file("d") + "' | cut -c1-32 | tr a-f A-F > '" +
                                        dir.file("h") + "'"), 0);
        std::string expect = jpgenc_test::ReadFile(dir.file("h")).substr(0, 32);
        EXPECT_EQ(jpgenc::Md5HexUpper(data), expect) << n;
    }
}

TEST(Md5, RefusesFourGigabytes) {
    uint8_t byte = 0;
    jpgenc::Md5Digest digest{};
    digest[0] = 42;
    EXPECT_FALSE(jpgenc::Md5(&byte, size_t{1} << 32, &digest));  // checked before any read
    EXPECT_EQ(digest[0], 42);
    EXPECT_TRUE(jpgenc::Md5(&byte, 1, &digest));
}

}  // namespace

namespace {

// The readers face untrusted files: every corpus JPEG (the corrupt ones included) and thousands
// of truncated or mutated copies of a real file are read without reading out of bounds (checked
// by the sanitizer build), and cjpeg files agree with what the readers report.
TEST(ReadQuantTables, SurvivesCorruptAndTruncatedFiles) {
    std::vector<std::string> files;
    const std::string corpus = tavik_test::corpus_dir();
    for (const tavik_test::CorpusEntry& e : tavik_test::corpus_index())
        if (e.format == "jpeg") files.push_back(jpgenc_test::ReadFile(corpus + "/" + e.path));
    tavik_test::ScratchDir dir;
    jpgenc_test::WritePpm(dir.file("in.ppm"), jpgenc_test::MakePicture(40, 30), 40, 30);
    ASSERT_EQ(tavik_test::run_shell("cjpeg -quality 83 -outfile '" + dir.file("c.jpg") + "' '" + dir.file("in.ppm") + "'"), 0);
    const std::string base = jpgenc_test::ReadFile(dir.file("c.jpg"));
    files.push_back(base);
    uint32_t x = 5;
    const int mutations = tavik_test::sanitized_build() ? 2000 : 6000;
    for (int i = 0; i < mutations; ++i) {
        std::string m = base;
        x = x * 1103515245u + 12345u;
        if (i % 3 == 0) {
            m.resize(x % base.size());
        } else {
            for (int k = 0; k < 1 + i % 4; ++k) {
                x = x * 1103515245u + 12345u;
                m[(x >> 8) % m.size()] = static_cast<char>(x >> 24);
            }
        }
        files.push_back(m);
    }
    int read_ok = 0;
    for (const std::string& f : files) {
        // An exact-size heap copy, so that the sanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[f.size()]);
        std::memcpy(exact.get(), f.data(), f.size());
        uint8_t t[2][64];
        int n = jpgenc::ReadQuantTables(exact.get(), f.size(), t);
        EXPECT_LE(n, 4);
        int w = 0, h = 0, yuv = 0;
        if (jpgenc::ReadJpegDimensions(exact.get(), f.size(), &w, &h, &yuv)) ++read_ok;
        EXPECT_GE(jpgenc::EstimateQuality(t[0], 0), 0);
    }
    EXPECT_GT(read_ok, 0);
    uint8_t t[2][64];
    ASSERT_EQ(jpgenc::ReadQuantTablesFromString(base, t), 2);
    EXPECT_EQ(jpgenc::EstimateQuality(t[0], 0), 83);
}

}  // namespace
