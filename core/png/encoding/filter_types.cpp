// The filter-type reader: inflates the image data of a PNG and collects the filter byte that
// starts every scanline (PNG standard, 7.3 and 9); a diagnostic prints them for a developer.
#include "png/encoding/filter_types.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "png/encoding/png_chunk_walk.h"

namespace {

// This caps each piece that the inflate grows its output by at 4 MiB.
constexpr uint64_t max_inflate_piece = uint64_t{4} << 20;

// It frees the inflate's malloc'd output when filter_types_per_pass returns, whichever return is
// taken.
struct malloc_bytes {
    uint8_t* data = nullptr;
    ~malloc_bytes() { std::free(data); }
};

// Collects the first byte of each of `rows` scanlines of `line_bytes` bytes starting at `start`.
void collect_rows(std::vector<uint8_t>& list, const uint8_t* scanlines, uint64_t start, uint32_t rows,
                  uint64_t line_bytes) {
    list.reserve(rows);
    // Each scanline is one filter byte followed by line_bytes of pixel data, so row y's filter
    // byte sits at start + y * (line_bytes + 1); with 30-byte lines that is 0, 31, 62 and so on,
    // computed in 64 bits.
    for (uint32_t y = 0; y < rows; ++y) list.push_back(scanlines[start + y * (line_bytes + 1)]);
}

// Bits are rounded up to whole bytes: width 3 at 1 bit per pixel gives (3 + 7) / 8 = 1 byte.
uint64_t line_bytes_of(uint32_t width, uint32_t bits_per_pixel) { return (uint64_t(width) * bits_per_pixel + 7) / 8; }

}  // namespace

uint32_t filter_types_per_pass(std::vector<std::vector<uint8_t>>& lists, const std::vector<uint8_t>& png) {
    // Because the lists are cleared first, every failure return leaves them empty.
    lists.clear();
    zelkpng::State state;
    uint32_t width = 0, height = 0;
    if (zelkpng::read_png_header(width, height, state, png.data(), png.size()) != zelkpng::kOk) return 1;
    if (uint64_t(width) * height > zelkpng::kMaxPixels) return 1;

    std::vector<uint8_t> idat;
    png_chunk_walker walk(png.data(), png.size());
    png_chunk chunk;
    while (walk.next(chunk)) {
        // The IDAT payloads are joined in file order into one zlib stream, and the walk stops at
        // IEND so later chunks are never read.
        if (std::strcmp(chunk.type, "IDAT") == 0) idat.insert(idat.end(), chunk.data, chunk.data + chunk.length);
        if (std::strcmp(chunk.type, "IEND") == 0) break;
    }
    if (walk.status() != chunk_walk_status::ok) return 1;

    const zelkpng::PngInfo& info = state.png_info;
    const uint32_t bpp = zelkpng::bits_per_pixel(info.color_mode);
    const bool adam7 = info.interlace_method == 1;
    zelkpng::Adam7Layout layout{};
    uint64_t expected;
    if (adam7) {
        zelkpng::adam7_pass_layout(layout, width, height, bpp);
        // filter_start[7] is where the bytes of all seven passes end, so it equals the total size
        // of the filtered data.
        expected = layout.filter_start[7];
    } else {
        // For example, a 10x2 RGB image at 8 bits per sample has 30-byte lines, so 2 * 31 = 62
        // bytes.
        expected = uint64_t(height) * (line_bytes_of(width, bpp) + 1);
    }
    // The cap keeps expected + 1 within uint32_t for piece_size.
    if (expected == 0 || expected > 0xFFFFFFFEu) return 1;
    // The inflate grows its output piece by piece: pieces of a few megabytes keep the peak near
    // the size of the data itself for large images.
    const uint32_t piece_size = uint32_t(std::min<uint64_t>(expected + 1, max_inflate_piece));

    malloc_bytes scanlines;
    size_t size = 0;
    zelkpng::PngDecompressSettings settings;
    const uint32_t code = zelkpng::inflate_zlib_stream(&scanlines.data, &size, idat.data(), idat.size(), settings,
                                                       piece_size);
    // The inflated size has to match exactly; a short or overlong stream would move every filter
    // byte out of place.
    if (code != zelkpng::kOk || size != expected) return 1;

    if (!adam7) {
        lists.resize(1);
        collect_rows(lists[0], scanlines.data, 0, height, line_bytes_of(width, bpp));
    } else {
        lists.resize(7);
        for (int pass = 0; pass < 7; ++pass) {
            const uint32_t pass_width = layout.pass_width[pass], pass_height = layout.pass_height[pass];
            // A pass with no pixels, as in small Adam7 images, keeps an empty list and is skipped
            // here.
            if (pass_width == 0 || pass_height == 0) continue;
            collect_rows(lists[pass], scanlines.data, layout.filter_start[pass], pass_height,
                         line_bytes_of(pass_width, bpp));
        }
    }
    for (const std::vector<uint8_t>& list : lists) {
        for (uint8_t type : list) {
            // Filter types run from 0 to 4, so a larger byte means the data is not laid out as
            // expected, and every list is discarded.
            if (type > 4) {
                lists.clear();
                return 1;
            }
        }
    }
    return 0;
}

uint32_t filter_types_per_row(std::vector<uint8_t>& out, const std::vector<uint8_t>& png, uint32_t height) {
    out.clear();
    std::vector<std::vector<uint8_t>> lists;
    if (filter_types_per_pass(lists, png) != 0) return 1;
    if (lists.size() == 1) {
        // An image with fewer rows than height fails instead of returning a partial list.
        if (lists[0].size() < height) return 1;
        out.assign(lists[0].begin(), lists[0].begin() + height);
        return 0;
    }
    // Adam7: the two passes that hold half of the rows each (sixth and seventh, indexes 5 and 6).
    const std::vector<uint8_t>& even_rows = lists[5];
    const std::vector<uint8_t>& odd_rows = lists[6];
    out.reserve(height);
    for (uint32_t row = 0; row < height; ++row) {
        const std::vector<uint8_t>& pass = row % 2 == 0 ? even_rows : odd_rows;
        // A pass list that runs out before height rows clears out, keeping the rule that out is
        // either complete or empty.
        if (row / 2 >= pass.size()) {
            out.clear();
            return 1;
        }
        out.push_back(pass[row / 2]);
    }
    return 0;
}

uint32_t png_analyse_display_filter(const std::vector<uint8_t>& png) {
    static const char heading[] = "png_analyse_display_filter (255 max!):";
    static const char* const names[] = {"None", "Sub", "Up", "Average", "Paeth"};  // PNG standard, 9.2
    constexpr uint32_t max_rows = 257;
    zelkpng::State state;
    uint32_t width = 0, height = 0;
    if (zelkpng::read_png_header(width, height, state, png.data(), png.size()) != zelkpng::kOk) return 1;
    std::vector<uint8_t> rows;
    // Reading the header again here gives the height, and at most 257 rows are asked for.
    if (filter_types_per_row(rows, png, std::min(height, max_rows)) != 0) return 1;

    // sizeof counts the terminating zero, so subtracting 1 makes the dashes exactly as long as the
    // heading text.
    const std::string dashes(sizeof heading - 1, '-');
    std::printf("%s\n%s\n%s\n", dashes.c_str(), heading, dashes.c_str());
    for (size_t row = 0; row < rows.size(); ++row) {
        // Each type here is at most 4, because filter_types_per_pass rejects larger ones, so it
        // always indexes one of the five names.
        std::printf("row %zu: %u %s\n", row, unsigned{rows[row]}, names[rows[row]]);
    }
    std::printf("%s\n", dashes.c_str());
    std::fflush(stdout);
    return 0;
}

uint32_t reuse_row_filters(std::vector<uint8_t>& filters, const std::vector<uint8_t>& png, uint32_t height,
                           zelkpng::State& state) {
    zelkpng::PngEncoderSettings& settings = state.encoder_settings;
    // A PNG of height 0 gives an empty list, which also falls back to the entropy strategy.
    if (filter_types_per_row(filters, png, height) != 0 || filters.empty()) {
        settings.filter_strategy = zelkpng::kFilterEntropy;
        settings.row_filters = nullptr;
        settings.row_filter_count = 0;
        return 1;
    }
    settings.filter_strategy = zelkpng::kFilterCallerRows;
    // The settings keep a pointer into filters rather than a copy, so filters must not be resized
    // or destroyed while they are in use.
    settings.row_filters = filters.data();
    settings.row_filter_count = filters.size();
    return 0;
}
