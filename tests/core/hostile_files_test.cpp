// Files whose headers claim far more pixels than their data can hold, on every road: a JPEG in
// the default run (probe and re-encode), losslessly and re-encoded; a still PNG; an animation
// whose IHDR and fcTL chunks claim more. Each is refused before anything is allocated for the
// claim (bench/hostile_memory.py measures that); here: its result, and the file and its folder
// as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checksums.h"
#include "driver.h"
#include "run_options.h"
#include "test_support.h"
#include "zelkpng.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tavik_test::read_all;
using tavik_test::ScratchDir;
using tavik_test::write_all;

void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A JPEG whose first frame header claims width x height.
Bytes jpeg_claiming(Bytes jpeg, uint32_t width, uint32_t height) {
    for (size_t pos = 2; pos + 9 <= jpeg.size();) {
        const int marker = jpeg[pos + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            jpeg[pos + 5] = uint8_t(height >> 8);
            jpeg[pos + 6] = uint8_t(height);
            jpeg[pos + 7] = uint8_t(width >> 8);
            jpeg[pos + 8] = uint8_t(width);
            return jpeg;
        }
        pos += 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// A PNG whose IHDR, and every fcTL (placed at 0, 0), claim width x height, CRCs made right.
Bytes png_claiming(Bytes png, uint32_t width, uint32_t height) {
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t length = be32(&png[pos]);
        uint8_t* type = &png[pos + 4];
        const bool ihdr = std::string(type, type + 4) == "IHDR", fctl = std::string(type, type + 4) == "fcTL";
        if (ihdr || fctl) {
            uint8_t* size = type + (ihdr ? 4 : 8);
            put_be32(size, width);
            put_be32(size + 4, height);
            if (fctl) {
                put_be32(size + 8, 0);
                put_be32(size + 12, 0);
            }
            put_be32(type + 4 + length, checksum::crc32_update(0, type, length + 4));
        }
        pos += 12 + size_t(length);
    }
    return png;
}

Bytes fixture(const std::string& name) { return read_all(tavik_test::data_dir() + "/" + name); }

TEST(HostileFiles, ClaimsBeyondTheDataAreRefusedOnEveryRoad) {
    const Bytes progressive = fixture("jpg/progressive_444_icc_app13.jpg");
    const Bytes baseline = fixture("jpg/hopper_orientation_6.jpg");
    // A progressive file of more scans than any encoder writes: its last scan 1,500 times more.
    Bytes many_scans = progressive;
    {
        size_t last = 0;
        for (size_t pos = 0; pos + 1 < progressive.size() - 2; ++pos)
            if (progressive[pos] == 0xFF && progressive[pos + 1] == 0xDA) last = pos;
        const Bytes scan(progressive.begin() + long(last), progressive.end() - 2);
        many_scans.resize(progressive.size() - 2);
        for (int i = 0; i < 1500; ++i) many_scans.insert(many_scans.end(), scan.begin(), scan.end());
        many_scans.push_back(0xFF);
        many_scans.push_back(0xD9);
    }
    struct Case {
        const char* what;
        Bytes file;
        const char* name;
        std::vector<const char*> options;
        uint8_t result;
    };
    const uint8_t png_refusal = zelkpng::kInflatedSizeMismatch;  // the codec's own error number
    const Case cases[] = {
        {"progressive JPEG, 11585 x 11585, default run", jpeg_claiming(progressive, 11585, 11585), "p.jpg", {}, 1},
        {"progressive JPEG, 11585 x 11585, lossless", jpeg_claiming(progressive, 11585, 11585), "p.jpg", {"-lossless"}, 1},
        {"baseline JPEG, 11585 x 11585, re-encoded", jpeg_claiming(baseline, 11585, 11585), "b.jpg", {"-q=70"}, 1},
        {"baseline JPEG, 65535 x 2048, rotated", jpeg_claiming(baseline, 65535, 2048), "b.jpg", {"-rotate"}, 1},
        {"JPEG of 1,500 more scans, lossless", many_scans, "s.jpg", {"-lossless"}, 1},
        {"JPEG of 1,500 more scans, default run", many_scans, "s.jpg", {}, 1},
        {"RGBA PNG, 16383 x 16383", png_claiming(fixture("zelkpng/basn6a08.png"), 16383, 16383), "a.png", {}, png_refusal},
        {"1-bit grey PNG, 16383 x 16383", png_claiming(fixture("zelkpng/basn0g01.png"), 16383, 16383), "g.png", {"-lossless"},
         png_refusal},
        {"interlaced palette PNG, 16383 x 16383", png_claiming(fixture("zelkpng/s07i3p02.png"), 16383, 16383), "i.png", {},
         png_refusal},
        {"animation, 8192 x 8192", png_claiming(fixture("apng/dispose_op_previous.png"), 8192, 8192), "an.png", {}, 1},
        {"animation, 16384 x 4096", png_claiming(fixture("apng/delay.png"), 16384, 4096), "an.png", {"-lossless"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir.file(c.name);
        write_all(path, c.file);
        default_flags flags;
        std::vector<const char*> argv = {"tavik", "-process=1"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(parse_command_line(int(argv.size()), argv.data(), flags).outcome, parse_outcome::run);
        ASSERT_FALSE(finalize_flags(flags));
        EXPECT_EQ(process_file(path.c_str(), flags), c.result);
        EXPECT_EQ(read_all(path), c.file);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.name});
    }
}

}  // namespace
