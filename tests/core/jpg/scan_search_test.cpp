// The scan-script validator, the candidate scripts and the per-scan measurement.
#include <gtest/gtest.h>

#include "jpg/scan_search.h"
#include "jpg_test_support.h"

namespace {

// Zero-initialised, so unused component_index slots and fields stay 0. comps must not hold more
// indices than component_index has room for.
jpeg_scan_info scan(std::vector<int> comps, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = int(comps.size());
    for (size_t i = 0; i < comps.size(); ++i) s.component_index[i] = comps[i];
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

const std::vector<scan_component> ycc420 = {{2, 2}, {1, 1}, {1, 1}};

// libjpeg's standard progressive script for three components (ITU T.81 allows it; it is what
// jpeg_simple_progression writes).
std::vector<jpeg_scan_info> standard_script() {
    // DC of all components first at Al 1, then AC bands, then the refinements: DC with Ah 1, Al 0,
    // and AC from Al 1 down to 0. Ten scans, a count the file test below relies on.
    return {scan({0, 1, 2}, 0, 0, 0, 1), scan({0}, 1, 5, 0, 2),  scan({2}, 1, 63, 0, 1),
            scan({1}, 1, 63, 0, 1),      scan({0}, 6, 63, 0, 2), scan({0}, 1, 63, 2, 1),
            scan({0, 1, 2}, 0, 0, 1, 0), scan({2}, 1, 63, 1, 0), scan({1}, 1, 63, 1, 0),
            scan({0}, 1, 63, 1, 0)};
}

}  // namespace

TEST(ScanSearch, ValidatorAcceptsCompleteScriptsOnly) {
    EXPECT_TRUE(scan_script_is_complete(standard_script(), ycc420));

    struct bad_case {
        const char* what;
        std::vector<jpeg_scan_info> script;
    };
    // Each broken script is the standard one with a single change: the last refinement removed, an
    // extra AC scan added, or the first two scans swapped.
    std::vector<jpeg_scan_info> no_final_refinement = standard_script();
    no_final_refinement.pop_back();
    std::vector<jpeg_scan_info> coded_twice = standard_script();
    coded_twice.push_back(scan({1}, 1, 63, 0, 0));
    std::vector<jpeg_scan_info> ac_first = standard_script();
    std::swap(ac_first[0], ac_first[1]);
    const std::vector<bad_case> cases = {
        {"a refinement missing", no_final_refinement},
        {"a coefficient coded twice", coded_twice},
        {"AC before DC", ac_first},
        {"DC and AC in one scan",
         {scan({0}, 0, 63, 0, 0), scan({1}, 0, 63, 0, 0), scan({2}, 0, 63, 0, 0)}},
        {"AC of two components in one scan",
         {scan({0, 1, 2}, 0, 0, 0, 0), scan({0, 1}, 1, 63, 0, 0), scan({2}, 1, 63, 0, 0)}},
        {"refinement skipping a bit",
         {scan({0, 1, 2}, 0, 0, 0, 2), scan({0, 1, 2}, 0, 0, 2, 0), scan({0}, 1, 63, 0, 0),
          scan({1}, 1, 63, 0, 0), scan({2}, 1, 63, 0, 0)}},
        {"components out of frame order",
         {scan({2, 1, 0}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0), scan({1}, 1, 63, 0, 0),
          scan({2}, 1, 63, 0, 0)}},
        {"a component never coded", {scan({0, 1}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0), scan({1}, 1, 63, 0, 0)}},
        {"Se past 63", {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 64, 0, 0)}},
        {"empty", {}},
    };
    for (const bad_case& c : cases) EXPECT_FALSE(scan_script_is_complete(c.script, ycc420)) << c.what;

    // Eleven blocks in one MCU cannot be interleaved (ITU T.81, B.2.3).
    const std::vector<scan_component> wide = {{3, 3}, {1, 1}, {1, 1}};
    EXPECT_FALSE(scan_script_is_complete(
        {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 63, 0, 0), scan({1}, 1, 63, 0, 0),
         scan({2}, 1, 63, 0, 0)},
        wide));
}

TEST(ScanSearch, EveryCandidateIsComplete) {
    const std::vector<std::vector<scan_component>> layouts = {
        {{1, 1}},
        {{2, 2}},
        {{2, 2}, {1, 1}, {1, 1}},
        {{1, 1}, {1, 1}, {1, 1}},
        {{2, 2}, {1, 2}, {1, 2}},
        {{1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{4, 2}, {1, 1}, {1, 1}},  // 10 blocks: still interleavable
        {{4, 4}, {1, 1}, {1, 1}},  // 18 blocks: DC per component only
    };
    // At each level, every layout must get at least two candidate scripts, and every candidate
    // must pass the validator.
    for (int level : {3, 4}) {
        for (const auto& comps : layouts) {
            auto candidates = scan_candidates(level, comps);
            EXPECT_GE(candidates.size(), 2u);
            for (const auto& script : candidates) {
                EXPECT_TRUE(scan_script_is_complete(script, comps))
                    << "level " << level << ", " << comps.size() << " components";
            }
        }
    }
}

TEST(ScanSearch, ScanSizesAddUpToTheFile) {
    // A progressive file made by cjpeg: the scans' sizes plus the head before the frame header
    // and the EOI add up to the file.
    tavik_test::ScratchDir dir;
    std::string ppm = dir.file("p.ppm"), jpeg = dir.file("p.jpg");
    jpg_test::write_ppm(ppm, 40, 24, [](int x, int y) { return uint32_t(x * 5 ^ y * 9) * 0x010203u; });
    ASSERT_TRUE(jpg_test::cjpeg("-progressive -optimize", ppm, jpeg));
    std::vector<uint8_t> bytes = tavik_test::read_all(jpeg);
    std::vector<size_t> sizes = measure_scan_sizes(bytes.data(), bytes.size());
    ASSERT_EQ(sizes.size(), 10u);  // libjpeg's standard script for three components
    size_t frame_end = 0;
    // Walks the segments after the 2-byte SOI. Each length counts its own two bytes, so the next
    // marker is at i + 2 + length. The walk stops at the progressive frame header, 0xC2.
    for (size_t i = 2; i + 3 < bytes.size();) {
        size_t length = size_t(bytes[i + 2]) << 8 | bytes[i + 3];
        if (bytes[i + 1] == 0xC2) {
            frame_end = i + 2 + length;
            break;
        }
        i += 2 + length;
    }
    ASSERT_NE(frame_end, 0u);
    // frame_end covers everything up to and including the frame header; the 2 added bytes are the
    // EOI marker.
    size_t total = frame_end + 2;
    for (size_t s : sizes) total += s;
    EXPECT_EQ(total, bytes.size());

    // A file cut 40 bytes short and a file that starts with a PNG signature both give an empty
    // result instead of partial sizes.
    EXPECT_TRUE(measure_scan_sizes(bytes.data(), bytes.size() - 40).empty());
    const unsigned char not_jpeg[] = {0x89, 'P', 'N', 'G', 0, 0};
    EXPECT_TRUE(measure_scan_sizes(not_jpeg, sizeof not_jpeg).empty());
}
