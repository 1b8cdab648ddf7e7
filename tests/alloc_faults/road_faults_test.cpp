// Allocation failures on the roads: one file through each (still PNG, animated PNG, JPEG), in a
// lossless run, with every allocation of tavik's own code failing in turn. A file that fails
// keeps every byte, with result 1 (or the PNG codec's 83); a file that succeeds is the run's usual output, or another
// output with the same pixels (a search that lost a trial); nothing escapes or ends the process,
// and the sanitizer build checks that nothing leaks.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "driver.h"
#include "failing_allocator.h"
#include "reference_codecs.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using alloc_faults::Armed;
using alloc_faults::fail_each_allocation;
using alloc_faults::Outcome;
using tavik_test::read_all;
using tavik_test::write_all;
using Bytes = std::vector<uint8_t>;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// RGB rows of a JPEG by libjpeg; empty when it reports an error or a warning.
Bytes libjpeg_pixels(const Bytes& jpeg) {
    struct Jump {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    } error;
    jpeg_decompress_struct src;
    src.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Jump*>(c->err)->jump, 1); };
    error.manager.emit_message = [](j_common_ptr c, int level) {
        if (level < 0) ++c->err->num_warnings;
    };
    jpeg_create_decompress(&src);
    Bytes pixels;
    if (setjmp(error.jump) == 0) {
        jpeg_mem_src(&src, jpeg.data(), jpeg.size());
        jpeg_read_header(&src, TRUE);
        src.out_color_space = JCS_RGB;
        jpeg_start_decompress(&src);
        const size_t row = size_t(src.output_width) * 3;
        pixels.resize(row * src.output_height);
        while (src.output_scanline < src.output_height) {
            JSAMPROW p = pixels.data() + row * src.output_scanline;
            jpeg_read_scanlines(&src, &p, 1);
        }
        jpeg_finish_decompress(&src);
        if (error.manager.num_warnings != 0) pixels.clear();
    } else {
        pixels.clear();
    }
    jpeg_destroy_decompress(&src);
    return pixels;
}

// The same picture: RGBA by libpng (every frame is not compared: an animation must come out
// as the usual output), RGB by libjpeg.
bool same_pixels(const Bytes& a, const Bytes& b) {
    if (a.size() >= 2 && a[0] == 0xFF && a[1] == 0xD8) {
        const Bytes pa = libjpeg_pixels(a);
        return !pa.empty() && pa == libjpeg_pixels(b);
    }
    tavik_test::ReferenceImage ia, ib;
    return tavik_test::libpng_decode(a, false, ia) && tavik_test::libpng_decode(b, false, ib) &&
           ia.width == ib.width && ia.height == ib.height && ia.pixels == ib.pixels;
}

TEST(AllocationFailures, OneFileThroughEachRoad) {
    struct Case {
        const char* fixture;  // under tests/data
        const char* name;
        std::vector<const char*> options;
        bool other_outputs_allowed;  // a lossless picture may come out another valid way
        bool sanitized = true;       // also run in the sanitizer build
    } cases[] = {
        {"samples/endless-sky-effect-afterburner+0.png", "still.png", {"-lossless", "-png-s0"}, true},
        // Every trial of the default level's search, thousands of runs: left to the release build.
        {"samples/endless-sky-effect-afterburner+0.png", "still.png", {"-lossless"}, true, false},
        {"apng/dispose_op_previous.png", "animation.png", {"-lossless", "-png-s0"}, false},
        {"jpg/hopper_orientation_6.jpg", "photo.jpg", {"-lossless"}, true},
        {"jpg/hopper_orientation_6.jpg", "photo.jpg", {"-rotate"}, false},  // re-encoded
    };
    for (const Case& c : cases) {
        if (tavik_test::sanitized_build() && !c.sanitized) continue;
        const Bytes input = read_all(tavik_test::data_dir() + "/" + c.fixture);
        tavik_test::ScratchDir dir;
        const std::string path = dir.file(c.name);
        default_flags flags;
        std::vector<const char*> argv = {"tavik", "-process=1"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(parse_command_line(int(argv.size()), argv.data(), flags).outcome, parse_outcome::run);
        ASSERT_FALSE(finalize_flags(flags));
        flags.single_input = 1;
        std::string what = c.fixture;
        for (const char* o : c.options) what += std::string(" ") + o;
        auto op = [&] {
            write_all(path, input);
            uint8_t result;
            {
                Armed armed;
                result = process_file(path.c_str(), flags);
            }
            Outcome o;
            const Bytes now = read_all(path);
            o.ok = result == 0;
            o.output = as_text(now);
            // 1, or on the PNG roads the codec's error for memory.
            o.expected_error = (result == 1 || result == 83) && now == input;
            o.error = "result " + std::to_string(result) + (now == input ? ", file unchanged" : ", file changed");
            return o;
        };
        auto equivalent = [&](const std::string& output) {
            return c.other_outputs_allowed && same_pixels(input, as_bytes(output));
        };
        EXPECT_GT(fail_each_allocation(what, op, equivalent), 0);
    }
}

}  // namespace
