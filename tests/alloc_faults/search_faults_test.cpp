// Allocation failures inside the lossless search: a trial encode that fails leaves no PNG (fewer
// than 38 bytes), and such a trial must never become the result. With every allocation of the
// search failing in turn, the search either reports the failure or leaves a PNG that decodes to
// the picture -- never a success with nothing (or a broken file) to write. The road turns an
// allocation that throws into a failed file; so does this test.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "search_test_support.h"
#include "failing_allocator.h"
#include "test_support.h"
#include "png/still/lossless_search.h"

namespace {

using alloc_faults::Armed;
using alloc_faults::fail_each_allocation;
using alloc_faults::Outcome;
using search_test::Bytes;

TEST(AllocationFailures, LosslessSearchNeverTakesAFailedTrial) {
    struct Case {
        const char* name;
        Bytes png;
        bool sanitized;  // also run in the sanitizer build (thousands of runs: left to the release build)
    };
    uint32_t seed = 41;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    // A palette file of 256 random colours, one random index per pixel: noisy, so the colour-type
    // trial's PNG challenges the final encode's.
    Bytes plte(3 * 256), indices(32 * 32);
    for (uint8_t& v : plte) v = uint8_t(next());
    for (uint32_t i = 0; i < 256; ++i) indices[i] = uint8_t(i);
    for (size_t i = 256; i < indices.size(); ++i) indices[i] = uint8_t(next());
    const Case cases[] = {
        {"noisy palette", search_test::png_of_rows(32, 32, 3, indices, plte), false},
        // 17 colours in runs: trials, the truecolour check and the palette orderings.
        {"palette output", search_test::rgba_png(16, 12, [](uint32_t x, uint32_t y, uint8_t* p) {
             const uint32_t k = (x / 2 + y * 5 + (x * y) / 7) % 17;
             p[0] = uint8_t(k * 6), p[1] = uint8_t(255 - k * 5), p[2] = uint8_t(k * k), p[3] = 255;
         }),
         true},
    };
    for (const Case& c : cases) {
        if (tavik_test::sanitized_build() && !c.sanitized) continue;
        tavik_test::ReferenceImage picture;
        ASSERT_TRUE(tavik_test::libpng_decode(c.png, false, picture));
        auto op = [&] {
            search_test::search_input in;
            Outcome o;
            if (!search_test::prepare(c.png, 1, in)) {
                o.error = "the road stops before its search";
                return o;
            }
            Bytes out;
            uint8_t result;
            try {
                Armed armed;
                result = search_lossless_encoding(out, in.pixels, in.state, in.ctx);
            } catch (const std::bad_alloc&) {
                result = result_failed;
            }
            o.ok = result == result_ok;
            o.output.assign(out.begin(), out.end());
            o.expected_error = result == result_failed || result == zelkpng::kOutOfMemory;
            o.error = "result " + std::to_string(result) + ", " + std::to_string(out.size()) + " bytes";
            return o;
        };
        auto same_picture = [&](const std::string& output) {
            return search_test::decodes_to(Bytes(output.begin(), output.end()), picture.pixels, picture.width,
                                           picture.height);
        };
        EXPECT_GT(fail_each_allocation(c.name, op, same_picture), 0);
    }
}

}  // namespace
