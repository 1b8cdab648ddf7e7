// The animated-PNG writer: writes a list of equally sized frames (full canvases, all in frame 0's
// colour type, palette and tRNS) as an APNG file. For every frame after the first it estimates,
// with two fast deflate streams, each usable pairing of the previous frame's dispose operation
// with its own blend operation and changed rectangle, keeps the smallest, and compresses it with
// the engine the PNG level selects.
#pragma once

#include <cstdint>
#include <vector>

#include "file_context.h"
#include "png/apng/apng_frames.h"

// The two choices the road makes for the writer, per animation.
struct apng_writer_switches {
    bool filter_search = false;    // rows get the minimum-sum filter choice; else every row None
    bool reduced_filters = false;  // that choice tries only None, Average and Paeth
};

// Writes `frames` as a PNG file into `out` (replacing its contents): with one frame a plain PNG,
// with more an APNG with acTL (`loop_count` plays), fcTL and fdAT chunks. `first` is the index of
// the animation's first frame: 0, or 1 to write frame 0 as the default image only (IDAT without
// fcTL, shown by viewers that know no APNG) and frames 1 onwards as the animation, which acTL
// then counts without frame 0. `iccp`, when not empty, is a whole iCCP chunk written after IHDR.
// The deflate engine is ctx.plan.apng_engine (with ctx.thread_budget threads). Sets ctx.width,
// ctx.height and ctx.pixel_count to the canvas size. Returns 0, or 1 with `out` empty when the
// frames are unusable, `first` is above 1, or an engine fails.
int write_apng_file(std::vector<uint8_t>& out, const std::vector<frame_image>& frames, uint32_t loop_count,
                    uint32_t first, const apng_writer_switches& switches, file_context& ctx,
                    const std::vector<uint8_t>& iccp);

// Lowers the window field of a zlib header (RFC 1950) to the smallest window that still covers
// `raw_size` bytes and recomputes the check bits. Data that is not a deflate zlib stream with a
// window of at most 32 KB is left alone.
void narrow_zlib_window(uint8_t* data, std::size_t size, uint64_t raw_size);
