// Helpers of the tests that call a still-PNG search directly: an RGBA PNG written with the
// system zlib, the road's state right before its search (the file scanned, decoded and analysed
// as the road does it in lossless mode), and what an encoded PNG shows of the search's decisions
// (colour type, palette, row filter types).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "file_context.h"
#include "option_rules.h"
#include "png/analysis/image_stats.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/png_chunk_scan.h"
#include "reference_codecs.h"
#include "zelkpng.h"

namespace search_test {

using Bytes = std::vector<uint8_t>;

inline void put_be32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

inline void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// A PNG of width x height (no filter, zlib level 9) of 8-bit samples of `color_type` (6: RGBA,
// 3: palette indices into the RGB triples of `plte`), rows of `row_bytes` bytes back to back.
inline Bytes png_of_rows(uint32_t width, uint32_t height, uint8_t color_type, const Bytes& samples,
                         const Bytes& plte = {}) {
    const size_t row_bytes = size_t(width) * (color_type == 6 ? 4 : 1);
    Bytes rows;
    for (uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), samples.begin() + y * row_bytes, samples.begin() + (y + 1) * row_bytes);
    }
    uLongf size = compressBound(uLong(rows.size()));
    Bytes idat(size);
    if (compress2(idat.data(), &size, rows.data(), uLong(rows.size()), 9) != Z_OK) return {};
    idat.resize(size);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    if (!plte.empty()) put_chunk(png, "PLTE", plte);
    put_chunk(png, "IDAT", idat);
    put_chunk(png, "IEND", {});
    return png;
}

// An 8-bit RGBA PNG of width x height; `pixel(x, y, rgba)` fills each pixel.
template <class Pixel>
Bytes rgba_png(uint32_t width, uint32_t height, Pixel pixel) {
    Bytes samples;
    samples.reserve(size_t(height) * width * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t rgba[4];
            pixel(x, y, rgba);
            samples.insert(samples.end(), rgba, rgba + 4);
        }
    return png_of_rows(width, height, 6, samples);
}

// The road's codec state, pixels and file context right before its search.
struct search_input {
    file_context ctx;
    zelkpng::State state;
    Bytes pixels;
};

// Scans, decodes and analyses `png` as the still-PNG road does under "-lossless" at PNG level
// `level`, with the given thread budget and single-input switch. False when the road would stop
// before its search.
inline bool prepare(const Bytes& png, uint8_t level, search_input& in, uint8_t thread_budget = 1,
                    bool single_input = false) {
    default_flags flags;
    flags.lossless = 1;
    flags.png_level = level;
    flags.thread_budget = thread_budget;
    flags.single_input = single_input ? 1 : 0;
    file_context& ctx = in.ctx;
    init_file_context(&ctx, flags, uint32_t(png.size()));
    install_default_engine(in.state, ctx);
    if (scan_png_chunks(png, in.state, ctx) != result_ok) return false;
    uint32_t width = 0, height = 0;
    if (zelkpng::decode_png_to_vector(in.pixels, width, height, in.state, png) != zelkpng::kOk) return false;
    ctx.width = width;
    ctx.height = height;
    if (in.state.png_info.color_mode.color_type == 3) palette_fingerprint(which_file, in.state, ctx);
    read_color_type(which_file, in.state, ctx);
    if (ctx.alpha_possible) analyse_alpha(in.pixels.data(), ctx);
    if (ctx.color_type == 3 && ctx.trns_length != 0) recount_palette_alpha(in.state, ctx);
    test_greyscale(in.pixels.data(), ctx);
    if (choose_color_type(in.pixels.data(), in.state, ctx) != result_ok) return false;
    analyse_neighbours(in.pixels.data(), ctx);
    decide_keep_alpha(ctx);
    reconcile_flags(ctx);
    return true;
}

// The engine id that the quick-engine choice installs for `ctx` (the trials' engine).
inline uint8_t quick_engine_id(const file_context& ctx) {
    file_context copy = ctx;
    zelkpng::State scratch;
    install_engine(choose_deflate_engine(true, copy), scratch, copy);
    return copy.engine_id;
}

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The data of the first chunk of `type`; empty when there is none.
inline Bytes chunk_data(const Bytes& png, const char* type) {
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(&png[at]);
        if (at + 12 + uint64_t(length) > png.size()) break;
        if (std::string(png.begin() + at + 4, png.begin() + at + 8) == type)
            return Bytes(png.begin() + at + 8, png.begin() + at + 8 + length);
        at += 12 + size_t(length);
    }
    return {};
}

// IHDR's colour type; 0xFF when there is no IHDR.
inline uint8_t color_type_of(const Bytes& png) {
    const Bytes ihdr = chunk_data(png, "IHDR");
    return ihdr.size() == 13 ? ihdr[9] : 0xFF;
}

// The filter type byte of every row of a non-interlaced PNG, read from its image data inflated
// by the system zlib; empty when it does not inflate or the PNG is interlaced.
inline Bytes row_filter_types(const Bytes& png) {
    const Bytes ihdr = chunk_data(png, "IHDR");
    if (ihdr.size() != 13 || ihdr[12] != 0) return {};
    static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t width = be32(&ihdr[0]), height = be32(&ihdr[4]);
    const uint64_t row_bytes = (width * channels[ihdr[9] % 7] * ihdr[8] + 7) / 8;
    const Bytes rows = tavik_test::png_filtered_rows(png);
    if (rows.size() != height * (row_bytes + 1)) return {};
    Bytes types;
    for (uint64_t y = 0; y < height; ++y) types.push_back(rows[y * (row_bytes + 1)]);
    return types;
}

// True when libpng decodes `png` to the RGBA pixels (width x height); fully transparent pixels
// match whatever their colour (the searches may recolour them).
inline bool decodes_to(const Bytes& png, const Bytes& rgba, uint32_t width, uint32_t height) {
    tavik_test::ReferenceImage decoded;
    if (!tavik_test::libpng_decode(png, false, decoded) || decoded.width != width || decoded.height != height ||
        decoded.pixels.size() != rgba.size())
        return false;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] == 0 && decoded.pixels[i + 3] == 0) continue;
        if (!std::equal(rgba.begin() + i, rgba.begin() + i + 4, decoded.pixels.begin() + i)) return false;
    }
    return true;
}

}  // namespace search_test
