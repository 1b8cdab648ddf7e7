// Allocation failures in the libraries: every allocation of one decode or encode fails in turn
// (the PNG codec, the three deflate engines, the JPEG encoder). Each run must end in the failure
// code of the library's interface, or in success with the very result of a run without
// failures; no exception may escape, and the sanitizer build checks that nothing leaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "jpgenc.h"
#include "level_deflate.h"
#include "optimal_deflate.h"
#include "test_support.h"
#include "zelkpng.h"
#include "zlib_stream.h"

namespace {

using alloc_faults::Armed;
using alloc_faults::fail_each_allocation;
using alloc_faults::Outcome;
using Bytes = std::vector<uint8_t>;

// The string keeps every byte, zeros included, so outputs compare and concatenate exactly.
std::string text_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Bytes that deflate to something between stored and trivial: text with repeats and noise.
Bytes sample_bytes(size_t n) {
    // A fixed linear congruential sequence from seed 12345 makes the input the same in every run.
    // When the top three bits of x are 0 (about one step in eight), a noise byte is taken from x;
    // otherwise a character of the 39-character word string, offset by x >> 30 (0 to 3), which
    // gives repeats for deflate to find.
    Bytes out(n);
    uint32_t x = 12345;
    const char* words = "pixel row filter palette deflate alpha ";
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = (x >> 29) == 0 ? uint8_t(x >> 16) : uint8_t(words[(i + (x >> 30)) % 39]);
    }
    return out;
}

Bytes fixture(const char* name) { return tavik_test::read_all(tavik_test::data_dir() + "/zelkpng/" + name); }

// ---- Deflate engines ----

Outcome zstream_round_trip(const Bytes& input, int level, int window_bits, int strategy) {
    using namespace zstream;
    Outcome o;
    // packed is made much larger than any output this input could deflate to, so one zs_finish
    // call can reach the stream end. back has 16 spare bytes.
    std::vector<uint8_t> packed(input.size() * 2 + 1024), back(input.size() + 16);
    int code = zs_ok, inflated = zs_ok;
    uint32_t packed_size = 0, back_size = 0;
    {
        // Only the library calls fall inside the armed stretch; the vectors were allocated before
        // it and are never failed.
        Armed armed;
        zlib_stream d;
        code = init_deflate_stream(&d, level, zs_deflated, window_bits, 8, strategy, zs_version, sizeof d);
        if (code == zs_ok) {
            d.next_in = input.data();
            d.avail_in = uint32_t(input.size());
            d.next_out = packed.data();
            d.avail_out = uint32_t(packed.size());
            code = deflate_step(&d, zs_finish);
            packed_size = d.total_out;
            // The stream is ended whatever deflate_step returned, so a half-built stream still
            // releases its memory and the sanitizer build would report any leak.
            end_deflate_stream(&d);
        }
        // Inflate runs only after a complete deflate. Both the packed and the restored bytes,
        // joined by "|", form the output that is compared.
        if (code == zs_stream_end) {
            zlib_stream i;
            inflated = init_inflate_stream_bits(&i, window_bits, zs_version, sizeof i);
            if (inflated == zs_ok) {
                i.next_in = packed.data();
                i.avail_in = packed_size;
                i.next_out = back.data();
                i.avail_out = uint32_t(back.size());
                inflated = inflate_step(&i, zs_finish);
                back_size = i.total_out;
                end_inflate_stream(&i);
            }
        }
    }
    o.ok = code == zs_stream_end && inflated == zs_stream_end;
    o.output = text_of(packed.data(), packed_size) + "|" + text_of(back.data(), back_size);
    // failing is the first call that did not reach the stream end. Only zs_mem_error is the
    // promised failure; when both calls succeed, ok is true and expected_error is not consulted.
    const int failing = code != zs_stream_end ? code : inflated;
    o.expected_error = failing == zs_mem_error;
    o.error = stream_error_text(failing);
    return o;
}

TEST(AllocationFailures, ZlibInterfaceDeflateAndInflate) {
    const Bytes input = sample_bytes(70000);
    struct Case {
        int level, window_bits, strategy;
    } cases[] = {{6, 15, zstream::zs_default_strategy}, {9, -12, zstream::zs_filtered}, {1, 9, zstream::zs_rle}};
    for (const Case& c : cases) {
        const std::string what = "zlib-interface level " + std::to_string(c.level) + " window " + std::to_string(c.window_bits);
        // Requiring more than zero allocations makes sure the armed stretch allocates at all;
        // otherwise no failure would have been tried.
        EXPECT_GT(fail_each_allocation(what, [&] { return zstream_round_trip(input, c.level, c.window_bits, c.strategy); }), 0);
    }
}

TEST(AllocationFailures, LevelLibraryCompressors) {
    const Bytes input = sample_bytes(60000);
    for (int level : {0, 1, 6, 10, 12, 77, 89}) {
        auto op = [&] {
            Outcome o;
            Bytes out(level_lib::level_zlib_bound(nullptr, input.size()));
            uint64_t n = 0;
            bool made = false;
            {
                Armed armed;
                level_lib::LevelCompressor* c = level_lib::create_level_compressor(level);
                made = c != nullptr;
                if (made) n = level_lib::level_zlib_deflate(c, input.data(), input.size(), out.data(), out.size());
                level_lib::free_level_compressor(c);
            }
            // An output length of 0 is the library's failure report.
            o.ok = n != 0;
            o.output = text_of(out.data(), n);
            // No compressor (null) is how the library reports memory it could not get; a made
            // compressor must then finish, since the output room is the bound.
            o.expected_error = !made;
            o.error = made ? "compressor made but no output" : "no compressor";
            return o;
        };
        EXPECT_GT(fail_each_allocation("level " + std::to_string(level), op), 0);
    }
}

TEST(AllocationFailures, OptimalParseEngine) {
    // Each allocation costs a whole run, so the total time grows with allocations times input
    // size; the sanitizer build gets a smaller input.
    const Bytes input = sample_bytes(tavik_test::sanitized_build() ? 12000 : 30000);
    struct Case {
        uint32_t level, threads;
    } cases[] = {{2, 1}, {4, 1}, {9, 1}, {3, 2}};
    for (const Case& c : cases) {
        tavik_optimal::OptimalOptions options;
        tavik_optimal::options_from_level(&options, c.level, c.threads, 0, 2, 0);
        options.threaded_min_bytes = 4096;  // let the threaded case start its threads
        auto op = [&] {
            Outcome o;
            uint8_t* out = nullptr;
            size_t size = 0;
            int status;
            {
                Armed armed;
                status = tavik_optimal::optimal_zlib_compress(&options, input.data(), input.size(), &out, &size);
            }
            o.ok = status == tavik_optimal::kOptimalOk;
            o.output = text_of(out, size);
            o.expected_error = status == tavik_optimal::kOptimalOutOfMemory;
            o.error = tavik_optimal::optimal_status_text(status);
            // out is freed outside the armed stretch after being copied into the output; freeing
            // null is harmless when nothing was produced.
            std::free(out);
            return o;
        };
        const std::string what = "optimal level " + std::to_string(c.level) + ", " + std::to_string(c.threads) + " threads";
        EXPECT_GT(fail_each_allocation(what, op), 0);
    }
}

// ---- PNG codec ----

// The encoder's deflate hook over the level-based library, so that its allocations fail in
// turn too.
uint32_t level_hook(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                    const zelkpng::PngCompressSettings*) {
    // Every failure here (no compressor, no buffer, or no output) is returned as kOutOfMemory, the
    // code the encoder's interface promises for memory. On success, ownership of buffer passes out
    // through *out.
    level_lib::LevelCompressor* c = level_lib::create_level_compressor(6);
    if (c == nullptr) return zelkpng::kOutOfMemory;
    const uint64_t bound = level_lib::level_deflate_bound(nullptr, in_size);
    auto* buffer = static_cast<uint8_t*>(std::malloc(bound));
    // When malloc failed, n stays 0 and the failure path below frees the null pointer and returns.
    uint64_t n = buffer ? level_lib::level_deflate(c, in, in_size, buffer, bound) : 0;
    level_lib::free_level_compressor(c);
    if (n == 0) {
        std::free(buffer);
        return zelkpng::kOutOfMemory;
    }
    *out = buffer;
    *out_size = n;
    return 0;
}

TEST(AllocationFailures, PngCodecDecode) {
    // Grey 2-bit interlaced, palette, 16-bit grey+alpha interlaced, RGB with a tRNS key.
    for (const char* name : {"basi0g02.png", "basn3p08.png", "basi4a16.png", "tbrn2c08.png", "s07i3p02.png"}) {
        const Bytes png = fixture(name);
        // Each fixture is decoded with conversion on (convert_to_raw 1) and off, in its own mode,
        // so both decoder paths allocate under faults.
        for (bool own_mode : {false, true}) {
            auto op = [&] {
                Outcome o;
                Bytes pixels;
                uint32_t w = 0, h = 0, error;
                {
                    Armed armed;
                    zelkpng::State state;
                    state.decoder_settings.convert_to_raw = own_mode ? 0 : 1;
                    error = zelkpng::decode_png_to_vector(pixels, w, h, state, png);
                }
                o.ok = error == 0;
                // The dimensions lead the output, so the same pixel bytes with other dimensions
                // still count as another result.
                o.output = std::to_string(w) + "x" + std::to_string(h) + text_of(pixels.data(), pixels.size());
                o.expected_error = error == zelkpng::kOutOfMemory;
                o.error = "error " + std::to_string(error);
                return o;
            };
            EXPECT_GT(fail_each_allocation(std::string("decode ") + name + (own_mode ? " (own mode)" : ""), op), 0);
        }
    }
}

TEST(AllocationFailures, PngCodecEncode) {
    struct Case {
        const char* source;
        uint32_t filter_strategy;  // 8 entropy, 5 and 9 row trials, 10 and 11 stream trials
        uint32_t interlace;
        int32_t palette_strategy;  // 0 keeps the order, 1 YUV sort, 2 nearest chain, 36 recolours transparent pixels
    } cases[] = {
        {"basn3p08.png", 8, 0, 0}, {"basn3p08.png", 5, 0, 2},  {"tbrn2c08.png", 9, 1, 1},
        {"basi4a16.png", 10, 0, 0}, {"basn6a08.png", 11, 0, 36}, {"basi0g02.png", 8, 1, 0},
    };
    for (const Case& c : cases) {
        // The source is decoded once, outside any armed stretch, so these allocations are never
        // counted or failed.
        Bytes rgba;
        uint32_t w = 0, h = 0;
        {
            zelkpng::State state;
            ASSERT_EQ(zelkpng::decode_png_to_vector(rgba, w, h, state, fixture(c.source)), 0u) << c.source;
        }
        auto op = [&] {
            Outcome o;
            // Each run encodes a fresh copy, because palette strategy 36 can recolour transparent
            // pixels in place and would otherwise change the next run's input.
            Bytes image = rgba, png;
            uint32_t error;
            {
                Armed armed;
                zelkpng::State state;
                state.encoder_settings.filter_strategy = c.filter_strategy;
                state.png_info.interlace_method = c.interlace;
                state.encoder_settings.deflate_settings.deflate_hook = level_hook;
                zelkpng::PaletteOrderSettings order;
                order.strategy = c.palette_strategy;
                error = zelkpng::encode_png_to_vector(png, image, w, h, state, order);
            }
            o.ok = error == 0;
            o.output = text_of(png.data(), png.size());
            o.expected_error = error == zelkpng::kOutOfMemory;
            o.error = "error " + std::to_string(error);
            return o;
        };
        const std::string what = std::string("encode ") + c.source + " strategy " + std::to_string(c.filter_strategy) +
                                 " palette order " + std::to_string(c.palette_strategy);
        EXPECT_GT(fail_each_allocation(what, op), 0);
    }
}

// ---- JPEG encoder ----

TEST(AllocationFailures, JpegEncoder) {
    Bytes rgb(3 * 61 * 37);
    // A fixed pattern: 183 is the 61 * 3 bytes of one row, so the XOR term changes once per row;
    // byte 183 is the first with i / 183 = 1, which XORs 13 into its product term.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 7) ^ (i / 183 * 13));
    struct Case {
        int yuv_mode;  // 1 4:2:0, 2 sharp 4:2:0, 3 4:4:4, 4 grey
        uint8_t huffman_mode;
        bool adaptive, trellis;
        int passes;
        bool metadata;
    } cases[] = {
        {1, 0, false, false, 1, false}, {3, 1, true, false, 1, true}, {2, 1, true, true, 1, false},
        {4, 2, true, false, 1, false},  {1, 1, true, false, 3, false},
    };
    for (const Case& c : cases) {
        jpgenc::EncodeSettings settings(82);
        settings.yuv_mode = c.yuv_mode;
        settings.huffman_mode = c.huffman_mode;
        settings.adaptive_quantization = c.adaptive;
        settings.use_trellis = c.trellis;
        settings.passes = c.passes;
        settings.target_mode = 1;
        settings.target_value = 2500;
        if (c.metadata) {
            // The Exif header holds two zero bytes, so it is built with an explicit length of 6; a
            // plain literal would end at the first zero.
            settings.exif = std::string("Exif\0\0", 6) + std::string(40, 'e');
            settings.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>";
            settings.iccp = std::string(70000, 'i');  // spans two APP2 chunks
        }
        auto op = [&] {
            Outcome o;
            std::string jpeg;
            bool ok;
            {
                Armed armed;
                // The stride passed is 61 * 3, the exact row length of the tightly packed buffer.
                ok = jpgenc::EncodeToString(rgb.data(), 61, 37, 61 * 3, settings, &jpeg);
            }
            o.ok = ok;
            o.output = jpeg;
            o.expected_error = !ok && jpeg.empty();  // false with the output empty
            o.error = ok ? "" : "false, " + std::to_string(jpeg.size()) + " bytes left";
            return o;
        };
        const std::string what = "jpgenc yuv mode " + std::to_string(c.yuv_mode) + " huffman " +
                                 std::to_string(c.huffman_mode) + (c.trellis ? " trellis" : "") +
                                 (c.passes > 1 ? " search" : "") + (c.metadata ? " metadata" : "");
        // Each case must allocate inside its armed stretch, or the fault runs would test nothing.
        EXPECT_GT(fail_each_allocation(what, op), 0);
    }
}

}  // namespace
