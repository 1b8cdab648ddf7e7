// The APNG writer and its per-frame search (see apng_writer.h). Chunk layout: the PNG standard and
// the APNG format (acTL, fcTL, fdAT; one sequence counter shared by fcTL and fdAT, from 0).
//
// The search pairs the dispose operation of frame i with the rectangle and blend operation of
// frame i + 1. Candidate k means dispose k / 2 (0 none, 1 background, 2 previous) and blend k % 2
// (0 source, 1 over). For each dispose kind the writer knows the canvas a viewer holds after
// disposing frame i (frame i itself; frame i with its rectangle cleared; the canvas before frame
// i), so frame i + 1 needs only the rectangle where its canvas differs from that one; with blend
// over, the unchanged pixels inside the rectangle can be written as the transparent key, which
// usually compresses better.
#include "png/apng/apng_writer.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "checksums.h"
#include "level_deflate.h"
#include "optimal_deflate.h"
#include "png/encoding/deflate_engines.h"
#include "zelkpng.h"
#include "zlib_stream.h"

namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Writes `v` most significant byte first, the order PNG uses for chunk lengths, fields and CRCs;
// for example 0x0102 becomes 00 00 01 02.
void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// Keeps only the low 16 bits of `v`, high byte first; the fcTL delay fields are the only caller.
void store_be16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// A candidate for the next frame: its pixels (`image`, inside the rectangle), the estimated size.
struct frame_op {
    // Not owned: it points into the caller's frames or the writer's own canvases, which must still
    // hold the same pixels when compress_rect_final re-filters the rectangle.
    const frame_image* image = nullptr;
    // The estimate stream's total_out, or UINT32_MAX when that estimate did not finish, so a
    // failed candidate loses against every finished one.
    uint32_t size = 0;
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool valid = false;
    // Tells compress_rect_final to repeat the minimum-sum filter choice instead of writing every
    // row with filter None.
    bool filtered = false;
};

// PNG row filters (PNG standard, 9.2), left neighbour `bpp` bytes back, 0 before the row start.
uint8_t paeth_predictor(int a, int b, int c) {
    // Ties go to a, then to b. For example, a=10, b=20, c=15 gives p=15, pa=5, pb=5 and pc=0, so c
    // is returned.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return pb <= pc ? uint8_t(b) : uint8_t(c);
}

// Cost of a filtered row: the sum of the bytes taken as signed values, by magnitude. Stops
// counting once `limit` is passed.
uint64_t row_cost(const uint8_t* row, std::size_t length, uint64_t limit) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // A byte read as signed counts by its magnitude, so 255 (−1) costs 1 and 128 costs 128.
        sum += row[i] <= 127 ? row[i] : 256 - row[i];
        // A sum already past `limit` cannot win, because callers keep a filter only when its cost
        // is strictly lower.
        if (sum > limit) break;
    }
    return sum;
}

// `above` is null for the first row of a rectangle, so b and c read as 0 there. Type 0 or an
// unknown type copies the row. The subtraction wraps mod 256: a byte of 5 with a prediction of 10
// stores 251.
void filter_row(uint8_t type, uint8_t* out, const uint8_t* row, const uint8_t* above, std::size_t length,
                uint32_t bpp) {
    for (std::size_t i = 0; i < length; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = above != nullptr ? above[i] : 0;
        const int c = (above != nullptr && i >= bpp) ? above[i - bpp] : 0;
        int predicted = 0;
        switch (type) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: predicted = paeth_predictor(a, b, c); break;
            default: break;
        }
        out[i] = uint8_t(row[i] - predicted);
    }
}

// Holds the canvas facts, the reusable estimate stream, the six-entry candidate table and the
// canvases that model each dispose kind between the steps of write.
class apng_writer {
public:
    apng_writer(const std::vector<frame_image>& frames, const apng_writer_switches& switches, file_context& ctx)
        : frames_(frames), switches_(switches), ctx_(ctx) {}
    ~apng_writer() {
        // The stream is ended only if set_up managed to open it.
        if (stream_open_) zstream::end_deflate_stream(&stream_);
    }

    bool write(std::vector<uint8_t>& out, uint32_t loop_count, uint32_t first, const std::vector<uint8_t>& iccp);

private:
    bool set_up();
    void write_chunk(const char* type, const uint8_t* data, std::size_t length, bool with_sequence);
    void write_fctl(uint32_t frame, uint32_t dispose, uint32_t blend);
    bool write_image_data(uint32_t frame_index);
    void find_diff_rect(const frame_image& previous, const frame_image& next, frame_image& diff, uint32_t pair,
                        bool key_usable);
    bool estimate_rect_size(const frame_image& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                            uint32_t k);
    void filter_rows_min_sum(const frame_image& image, uint32_t x, uint32_t width, uint32_t first_row,
                             uint32_t row_count, std::vector<uint8_t>* output);
    bool compress_rect_final(uint32_t k);
    bool compress_whole_canvas(const frame_image& frame);
    void fill_rect_with_key(frame_image& canvas, const frame_op& rect) const;
    bool changed_pixel_is_opaque(const uint8_t* pixel) const;

    // Held by reference, so the caller's vector must outlive the writer.
    const std::vector<frame_image>& frames_;
    apng_writer_switches switches_;
    file_context& ctx_;
    std::vector<uint8_t>* out_ = nullptr;

    uint32_t w_ = 0, h_ = 0, bpp_ = 0;
    uint64_t raw_size_ = 0;          // h * (w * bpp + 1): a whole canvas's filtered data
    // key_ holds one byte (grey sample or palette index) or three (RGB); only the first bpp_ bytes
    // are read. It is set only when key_present_.
    bool key_present_ = false;
    uint8_t key_[3] = {0, 0, 0};
    // A single counter, taken by both write_fctl and write_chunk with a sequence, so fcTL and fdAT
    // numbers interleave in file order.
    uint32_t sequence_ = 0;
    // Indexed by k = 2 * dispose + blend, as in the search described above.
    frame_op ops_[6];
    frame_op current_;               // rectangle of the frame whose data is in compressed_
    // Blend operation of the frame whose data is in compressed_; its fcTL is written one loop step
    // later.
    uint32_t current_blend_ = 0;
    std::vector<uint8_t> compressed_;
    std::vector<uint8_t> filtered_;  // the filtered rectangle handed to the final engine
    std::vector<uint8_t> rows_[5];   // one candidate row per filter type, type byte first
    // Sized once to the deflate bound of a whole canvas, so the estimate of any rectangle fits.
    std::vector<uint8_t> estimate_out_;
    zstream::zlib_stream stream_;
    bool stream_open_ = false;
    // Full-canvas copies made only for animations. background_ is frame i with its rectangle
    // cleared to the key, previous_ is the canvas before frame i, and diff_[d] is the next frame
    // with its unchanged pixels replaced, one per dispose kind.
    frame_image background_, previous_, diff_[3];
};

bool apng_writer::set_up() {
    const frame_image& f0 = frames_[0];
    w_ = f0.width;
    h_ = f0.height;
    bpp_ = f0.channels;
    // Every sample is written as 8 bits (see IHDR), so a pixel has between 1 and 4 bytes.
    if (w_ == 0 || h_ == 0 || bpp_ == 0 || bpp_ > 4) return false;
    for (const frame_image& f : frames_)
        if (f.width != w_ || f.height != h_ || f.channels != bpp_ || f.color_type != f0.color_type ||
            f.pixels.size() != std::size_t(w_) * h_ * bpp_)
            return false;
    // For example, a 10×4 RGBA canvas gives 4 × (40 + 1) = 164 bytes.
    raw_size_ = uint64_t(h_) * (uint64_t(w_) * bpp_ + 1);

    // The transparent key that blend over and dispose background need.
    if (f0.color_type == zelkpng::kColorGrey && f0.trns_count > 0) {
        key_present_ = true;
        key_[0] = f0.trns[1];
    } else if (f0.color_type == zelkpng::kColorRgb && f0.trns_count >= 6) {
        key_present_ = true;
        key_[0] = f0.trns[1];
        key_[1] = f0.trns[3];
        key_[2] = f0.trns[5];
    } else if (f0.color_type == zelkpng::kColorPalette) {
        for (int32_t i = 0; i < f0.trns_count && i < f0.palette_count; ++i)
            if (f0.trns[i] == 0) {
                key_present_ = true;
                key_[0] = uint8_t(i);
                break;
            }
    }

    const std::size_t row_bytes = std::size_t(w_) * bpp_;
    // Each candidate row starts with its filter type byte and has room for a whole canvas row, so
    // any rectangle width fits.
    for (int t = 0; t < 5; ++t) rows_[t].assign(row_bytes + 1, uint8_t(t));
    const int strategy = switches_.filter_search ? zstream::zs_filtered : zstream::zs_default_strategy;
    // A fast level 2 stream with a full 32 KB window, used only for size estimates; it uses the
    // filtered strategy when rows get filter search.
    if (zstream::init_deflate_stream(&stream_, 2, zstream::zs_deflated, 15, 8, strategy, zstream::zs_version,
                                     int(sizeof(zstream::zlib_stream))) != zstream::zs_ok)
        return false;
    stream_open_ = true;
    // Clamped so the bound request fits in 32 bits.
    const uint32_t estimate_in = uint32_t(raw_size_ > 0xFFFFFFF0u ? 0xFFFFFFF0u : raw_size_);
    estimate_out_.resize(zstream::deflate_output_bound(&stream_, estimate_in) + 64);
    // A single frame never reaches the dispose search, so the canvases are copied only for
    // animations.
    if (frames_.size() > 1) {
        background_ = f0;
        previous_ = f0;
        for (frame_image& d : diff_) d = f0;
    }
    return true;
}

// Chunk layout of the PNG standard; fdAT gets the next sequence number in front of its data.
void apng_writer::write_chunk(const char* type, const uint8_t* data, std::size_t length, bool with_sequence) {
    std::vector<uint8_t>& out = *out_;
    const std::size_t start = out.size();
    // The length field counts the data and the sequence number, but not the type or the CRC.
    const uint32_t total = uint32_t(length + (with_sequence ? 4 : 0));
    out.resize(start + 8 + (with_sequence ? 4 : 0));
    store_be32(out.data() + start, total);
    std::memcpy(out.data() + start + 4, type, 4);
    if (with_sequence) store_be32(out.data() + start + 8, sequence_++);
    if (length > 0) out.insert(out.end(), data, data + length);
    uint8_t crc[4];
    // The CRC covers type, sequence number and data, which is total + 4 bytes from the type. For
    // example, fdAT with 100 data bytes has length 104 and a CRC over 108 bytes.
    store_be32(crc, checksum::crc32_update(0, out.data() + start + 4, total + 4));
    out.insert(out.end(), crc, crc + 4);
}

// Takes its rectangle from current_, so it must come after compress_rect_final for that frame and
// before the next one replaces it. The sequence number sits inside the 26-byte body, so
// write_chunk is asked to add none.
void apng_writer::write_fctl(uint32_t frame, uint32_t dispose, uint32_t blend) {
    uint8_t data[26];
    store_be32(data, sequence_++);
    store_be32(data + 4, current_.width);
    store_be32(data + 8, current_.height);
    store_be32(data + 12, current_.x);
    store_be32(data + 16, current_.y);
    store_be16(data + 20, frames_[frame].delay_num);
    store_be16(data + 22, frames_[frame].delay_den);
    data[24] = uint8_t(dispose);
    data[25] = uint8_t(blend);
    write_chunk("fcTL", data, sizeof data, false);
}

// Writes whatever compressed_ holds. Index 0 means the default image, or the first frame when the
// animation starts at 0, and goes out as IDAT; any other index goes out as fdAT, numbered by
// sequence_.
bool apng_writer::write_image_data(uint32_t frame_index) {
    if (compressed_.empty()) return false;
    narrow_zlib_window(compressed_.data(), compressed_.size(), raw_size_);
    if (frame_index == 0)
        write_chunk("IDAT", compressed_.data(), compressed_.size(), false);
    else
        write_chunk("fdAT", compressed_.data(), compressed_.size(), true);
    return true;
}

// A pixel of the next frame that blend over would put down unchanged: fully opaque. Palette
// entries can be translucent, so a palette frame is checked entry by entry.
bool apng_writer::changed_pixel_is_opaque(const uint8_t* pixel) const {
    const frame_image& f0 = frames_[0];
    switch (f0.color_type) {
        // Indexes past the tRNS entries have alpha 255, so they are opaque.
        case zelkpng::kColorPalette: return pixel[0] >= f0.trns_count || f0.trns[pixel[0]] == 255;
        case zelkpng::kColorGrey: return pixel[0] != key_[0];
        case zelkpng::kColorRgb: return !(pixel[0] == key_[0] && pixel[1] == key_[1] && pixel[2] == key_[2]);
        case zelkpng::kColorGreyAlpha: return pixel[1] == 255;
        default: return pixel[3] == 255;
    }
}

// Scans the whole canvas for the bounding box of changed pixels. In `diff`, changed pixels are
// copied from `next`, and unchanged ones become fully transparent (alpha formats) or the key, so
// that with blend over they leave the canvas as it was. Blend over stays allowed only while every
// changed pixel is fully opaque, because a translucent pixel would be mixed with what is beneath
// it instead of replacing it.
void apng_writer::find_diff_rect(const frame_image& previous, const frame_image& next, frame_image& diff,
                                 uint32_t pair, bool key_usable) {
    uint32_t min_x = w_, min_y = h_, max_x = 0, max_y = 0;
    bool over_allowed = key_usable;
    const bool has_alpha = bpp_ == 2 || bpp_ == 4;
    for (uint32_t y = 0; y < h_; ++y) {
        const uint8_t* p = previous.row(y);
        const uint8_t* n = next.row(y);
        uint8_t* d = diff.row(y);
        for (uint32_t x = 0; x < w_; ++x, p += bpp_, n += bpp_, d += bpp_) {
            bool changed = std::memcmp(p, n, bpp_) != 0;
            // Two fully transparent pixels look the same whatever their colour bytes, so they
            // count as unchanged.
            if (changed && has_alpha && p[bpp_ - 1] == 0 && n[bpp_ - 1] == 0) changed = false;
            if (changed) {
                std::memcpy(d, n, bpp_);
                if (over_allowed && !changed_pixel_is_opaque(n)) over_allowed = false;
                if (x < min_x) min_x = x;
                if (x > max_x) max_x = x;
                if (y < min_y) min_y = y;
                max_y = y;
            } else if (has_alpha) {
                std::memset(d, 0, bpp_);
            } else {
                std::memcpy(d, key_, bpp_);
            }
        }
    }
    // With no change at all, a 1×1 rectangle at the origin is estimated, since fcTL cannot have a
    // zero width or height.
    uint32_t rx = 0, ry = 0, rw = 1, rh = 1;
    if (min_x <= max_x && min_y <= max_y) {
        rx = min_x;
        ry = min_y;
        rw = max_x - min_x + 1;
        rh = max_y - min_y + 1;
    }
    // Blend source must write the real pixels of `next`; only blend over can use `diff`.
    estimate_rect_size(next, rx, ry, rw, rh, 2 * pair);
    if (over_allowed) estimate_rect_size(diff, rx, ry, rw, rh, 2 * pair + 1);
}

// Without filter search, every row stays filter None. The first row of a rectangle has no row
// above, so only None and Sub are tried there, and with reduced filters only None. Ties keep the
// lower filter type. With `output` null, rows go into the estimate stream instead of a buffer.
void apng_writer::filter_rows_min_sum(const frame_image& image, uint32_t x, uint32_t width, uint32_t first_row,
                                      uint32_t row_count, std::vector<uint8_t>* output) {
    const std::size_t length = std::size_t(width) * bpp_;
    const std::size_t offset = std::size_t(x) * bpp_;
    for (uint32_t r = first_row; r < first_row + row_count; ++r) {
        const uint8_t* row = image.row(r) + offset;
        const uint8_t* above = r > first_row ? image.row(r - 1) + offset : nullptr;
        std::memcpy(rows_[0].data() + 1, row, length);
        int best = 0;
        if (switches_.filter_search) {
            uint64_t best_cost = row_cost(rows_[0].data() + 1, length, UINT64_MAX);
            for (int t = 1; t <= 4; ++t) {
                const bool needs_above = t >= 2;
                if (needs_above && above == nullptr) continue;
                if (switches_.reduced_filters && t < 3) continue;
                filter_row(uint8_t(t), rows_[t].data() + 1, row, above, length, bpp_);
                const uint64_t cost = row_cost(rows_[t].data() + 1, length, best_cost);
                if (cost < best_cost) {
                    best_cost = cost;
                    best = t;
                }
            }
        }
        const uint8_t* chosen = rows_[best].data();
        if (output != nullptr) {
            output->insert(output->end(), chosen, chosen + length + 1);
        } else {
            stream_.next_in = chosen;
            stream_.avail_in = uint32_t(length + 1);
            // Loops until the row is consumed or a step fails; avail_out was sized to the bound,
            // so output room does not run out.
            while (stream_.avail_in > 0 && zstream::deflate_step(&stream_, zstream::zs_no_flush) == zstream::zs_ok) {
            }
        }
    }
}

// The rectangle's size is the compressed length after a finish. The candidate is recorded even
// when the estimate fails, and the stream is reset so the next estimate starts fresh.
bool apng_writer::estimate_rect_size(const frame_image& image, uint32_t x, uint32_t y, uint32_t width,
                                     uint32_t height, uint32_t k) {
    stream_.next_out = estimate_out_.data();
    stream_.avail_out = uint32_t(estimate_out_.size());
    filter_rows_min_sum(image, x, width, y, height, nullptr);
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    int status;
    while ((status = zstream::deflate_step(&stream_, zstream::zs_finish)) == zstream::zs_ok) {
    }
    frame_op& op = ops_[k];
    op.image = &image;
    op.size = status == zstream::zs_stream_end ? stream_.total_out : UINT32_MAX;
    op.x = x;
    op.y = y;
    op.width = width;
    op.height = height;
    op.valid = true;
    op.filtered = switches_.filter_search;
    zstream::reset_deflate_stream(&stream_);
    return status == zstream::zs_stream_end;
}

bool apng_writer::compress_rect_final(uint32_t k) {
    const frame_op& op = ops_[k];
    filtered_.clear();
    const std::size_t length = std::size_t(op.width) * bpp_;
    if (op.filtered) {
        // Makes the same filter choices as the estimate did, because it runs the same search over
        // the same pixels.
        filter_rows_min_sum(*op.image, op.x, op.width, op.y, op.height, &filtered_);
    } else {
        for (uint32_t r = op.y; r < op.y + op.height; ++r) {
            filtered_.push_back(0);
            const uint8_t* row = op.image->row(r) + std::size_t(op.x) * bpp_;
            filtered_.insert(filtered_.end(), row, row + length);
        }
    }
    compressed_.clear();
    const engine_choice& engine = ctx_.plan.apng_engine;
    if (!engine.optimal) {
        // Owned, so that a failed allocation below does not leave it behind.
        std::unique_ptr<level_lib::LevelCompressor, void (*)(level_lib::LevelCompressor*)> compressor(
            level_lib::create_level_compressor(level_of_engine_id(engine.id)), level_lib::free_level_compressor);
        if (compressor == nullptr) return false;
        // The output is sized to the library's bound and then trimmed to the reported size.
        compressed_.resize(level_lib::level_zlib_bound(compressor.get(), filtered_.size()));
        const uint64_t size =
            level_lib::level_zlib_deflate(compressor.get(), filtered_.data(), filtered_.size(), compressed_.data(),
                                          compressed_.size());
        compressed_.resize(size);
    } else {
        tavik_optimal::OptimalOptions options;
        tavik_optimal::options_from_level(&options, engine.level, ctx_.thread_budget, 1, engine.iterations, 0);
        uint8_t* data = nullptr;
        std::size_t size = 0;
        const int status = tavik_optimal::optimal_zlib_compress(&options, filtered_.data(), filtered_.size(), &data, &size);
        // Takes ownership of the engine's malloc'd buffer, even on failure; compressed_ stays
        // empty unless the engine succeeds.
        const std::unique_ptr<uint8_t, void (*)(void*)> owned(data, std::free);
        if (status == tavik_optimal::kOptimalOk && data != nullptr) compressed_.assign(data, data + size);
    }
    // The next write_fctl describes this rectangle.
    current_ = op;
    // A result shorter than 2 bytes cannot hold a zlib header, so write_image_data will not be
    // reached with it.
    return compressed_.size() >= 2;
}

// Candidate 0 as the whole canvas of `frame`, blend source: how the animation's first frame (and
// a default image outside the animation) is written.
bool apng_writer::compress_whole_canvas(const frame_image& frame) {
    // Overwrites candidate 0; write calls this only before the search loop, which marks every
    // candidate invalid again.
    ops_[0] = frame_op{&frame, 0, 0, 0, w_, h_, true, switches_.filter_search};
    return compress_rect_final(0);
}

// Models dispose background: the frame's rectangle becomes the key. It is called only when
// key_present_, that is for grey, RGB or palette pixels of at most 3 bytes.
void apng_writer::fill_rect_with_key(frame_image& canvas, const frame_op& rect) const {
    for (uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
        uint8_t* p = canvas.row(y) + std::size_t(rect.x) * bpp_;
        for (uint32_t x = 0; x < rect.width; ++x, p += bpp_) std::memcpy(p, key_, bpp_);
    }
}

bool apng_writer::write(std::vector<uint8_t>& out, uint32_t loop_count, uint32_t first,
                        const std::vector<uint8_t>& iccp) {
    out_ = &out;
    out.clear();
    // set_up runs only once the frame list is known not to be empty, because it reads frames_[0].
    if (frames_.empty() || first > 1 || !set_up()) return false;
    const frame_image& f0 = frames_[0];
    const uint32_t frame_count = uint32_t(frames_.size());
    // A single frame is a plain PNG: hiding it would leave an animation without frames.
    const uint32_t start = frame_count > 1 ? first : 0;

    out.insert(out.end(), kPngSignature, kPngSignature + 8);
    uint8_t ihdr[13];
    store_be32(ihdr, w_);
    store_be32(ihdr + 4, h_);
    // Bit depth 8, and compression, filter and interlace methods 0.
    ihdr[8] = 8;
    ihdr[9] = uint8_t(f0.color_type);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    write_chunk("IHDR", ihdr, sizeof ihdr, false);
    if (!iccp.empty()) out.insert(out.end(), iccp.begin(), iccp.end());
    if (frame_count > 1) {
        uint8_t actl[8];
        // The default image is not counted as an animation frame.
        store_be32(actl, frame_count - start);
        store_be32(actl + 4, loop_count);
        write_chunk("acTL", actl, sizeof actl, false);
    }
    // PLTE and tRNS come after acTL and before any image data, as the chunk order requires.
    if (f0.palette_count > 0) write_chunk("PLTE", f0.palette, 3 * std::size_t(f0.palette_count), false);
    if (f0.trns_count > 0) write_chunk("tRNS", f0.trns, std::size_t(f0.trns_count), false);

    // A default image outside the animation is IDAT alone, before any fcTL.
    if (start == 1 && !(compress_whole_canvas(f0) && write_image_data(0))) return false;
    // The animation's first frame is the whole canvas, blend source.
    if (!compress_whole_canvas(frames_[start])) return false;
    current_blend_ = 0;

    // Each step works on the data of frame i, which is already in compressed_ with its rectangle
    // in current_. It estimates the candidates for frame i + 1, writes frame i's fcTL with the
    // chosen dispose, then its data, and only then compresses frame i + 1. The fcTL waits one step
    // because its dispose field depends on frame i + 1.
    for (uint32_t i = start; i + 1 < frame_count; ++i) {
        const frame_image& now = frames_[i];
        const frame_image& next = frames_[i + 1];
        for (frame_op& op : ops_) op.valid = false;
        find_diff_rect(now, next, diff_[0], 0, key_present_);
        if (key_present_) {
            // Frames are full canvases, so `now` is what a viewer shows after frame i.
            std::memcpy(background_.pixels.data(), now.pixels.data(), now.pixels.size());
            fill_rect_with_key(background_, current_);
            find_diff_rect(background_, next, diff_[1], 1, true);
        }
        // Disposing the animation's first frame to "previous" would restore a canvas from before
        // the animation, which viewers treat as cleared instead (APNG format).
        if (i > start) find_diff_rect(previous_, next, diff_[2], 2, key_present_);

        uint32_t best = 0;
        // Candidate 0 is estimated on every step, so it is always valid; ties keep the lower k.
        for (uint32_t k = 1; k < 6; ++k)
            if (ops_[k].valid && ops_[k].size < ops_[best].size) best = k;

        write_fctl(i, best / 2, current_blend_);
        if (!write_image_data(i)) return false;
        // previous_ has to become the canvas before frame i + 1. With dispose previous it already
        // is, because disposing restores the canvas from before frame i. Otherwise it is frame i,
        // with its rectangle cleared when the dispose is background.
        if (best / 2 != 2) {
            std::memcpy(previous_.pixels.data(), now.pixels.data(), now.pixels.size());
            if (best / 2 == 1) fill_rect_with_key(previous_, current_);
        }
        if (!compress_rect_final(best)) return false;
        // Blend of frame i + 1, written in its fcTL on the next step.
        current_blend_ = best % 2;
    }
    // The last frame has no successor to plan for, so it disposes with none.
    if (frame_count > 1) write_fctl(frame_count - 1, 0, current_blend_);
    // With one frame the loop never runs, and frame 0's whole canvas goes out as a plain IDAT.
    if (!write_image_data(frame_count - 1)) return false;
    write_chunk("IEND", nullptr, 0, false);
    return true;
}

}  // namespace

void narrow_zlib_window(uint8_t* data, std::size_t size, uint64_t raw_size) {
    // Only deflate (method 8) with a window field of at most 7 is touched.
    if (size < 2 || (data[0] & 0x0F) != 8 || (data[0] >> 4) > 7) return;
    uint32_t field = 0;
    while (field < 7 && (uint64_t(1) << (field + 8)) < raw_size) ++field;
    // The window field is only ever lowered.
    if (field >= uint32_t(data[0] >> 4)) return;
    data[0] = uint8_t((field << 4) | 8);
    const uint32_t top = data[1] & 0xE0;
    const uint32_t remainder = (uint32_t(data[0]) * 256 + top) % 31;
    // The top three flag bits are kept, and the check bits are chosen so that the first two bytes,
    // read as a 16-bit number, are a multiple of 31. With field 0 and top 0x80, 2176 % 31 = 6, so
    // the second byte becomes 0x99. A remainder of 0 gives check bits 31, which is still a
    // multiple.
    data[1] = uint8_t(top | (31 - remainder));
}

int write_apng_file(std::vector<uint8_t>& out, const std::vector<frame_image>& frames, uint32_t loop_count,
                    uint32_t first, const apng_writer_switches& switches, file_context& ctx,
                    const std::vector<uint8_t>& iccp) {
    if (frames.empty()) {
        out.clear();
        return 1;
    }
    // The size fields are set before writing, so they hold the canvas size even when the write
    // fails.
    ctx.width = frames[0].width;
    ctx.height = frames[0].height;
    ctx.pixel_count = frames[0].width * frames[0].height;
    // The writer lives only for this call; its destructor ends the estimate stream on every
    // return.
    apng_writer writer(frames, switches, ctx);
    if (!writer.write(out, loop_count, first, iccp)) {
        out.clear();
        return 1;
    }
    return 0;
}
