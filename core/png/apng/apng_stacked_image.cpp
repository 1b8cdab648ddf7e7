// The stacked image: every canvas of an animation one under another as one tall RGBA PNG, held in
// memory, so that the still-image analysis and colour reductions see the whole animation at once;
// and the way back, which reads the re-encoded stacked PNG with libpng and cuts it into frames.
#include <png.h>

#include <cstring>
#include <new>

#include "png/apng/apng_frames.h"

namespace {

[[noreturn]] void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

// libpng's default row limit (1,000,000) is below a tall stacked image; raise it as far as the
// pixel cap of an animation and no further.
void raise_user_limits(png_structp png) {
    // The width is capped at the largest side and the row count at the pixel cap, so that a
    // stacked image of many frames, for example 2000 frames of 1000 rows, stays readable. The
    // pixel count itself is checked separately when reading and writing.
    png_set_user_limits(png, kApngMaxSide, static_cast<png_uint_32>(kApngMaxTotalPixels));
}

// Handed to libpng as its io pointer; each write appends to the caller's vector `out`.
struct memory_writer {
    std::vector<uint8_t>* out;
};

// Memory that runs out while libpng writes becomes libpng's error: an exception must not pass
// through libpng's frames, which would leave its structures behind.
void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* w = static_cast<memory_writer*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        w->out->insert(w->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    // png_error is called only after the catch block has ended, so its longjmp never jumps out of
    // a handler while an exception is still active.
    if (!stored) png_error(png, "out of memory");
}
// Output goes to memory, so there is nothing to flush.
void flush_nothing(png_structp) {}

// The caller guarantees that every canvas has `width` pixels of 4 bytes, and `height` is the sum
// of their heights.
struct stacked_write_job {
    const std::vector<row_image>* canvases;
    std::vector<uint8_t>* out;
    uint32_t width, height;
};

// Returns false when libpng cannot create its structures or raises any error. `out` may then hold
// a partial PNG, which write_stacked_png clears.
bool write_stacked_rows(stacked_write_job& job) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    memory_writer writer{job.out};
    // Every png_error after this point, including those from write_to_vector and silent_error,
    // lands here, frees both structures and returns false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    raise_user_limits(png);
    png_set_write_fn(png, &writer, write_to_vector, flush_nothing);
    png_set_compression_level(png, 2);
    png_set_compression_strategy(png, 3);  // run-length
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, job.width, job.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // Canvas i fills the rows after those of canvases 0 to i-1, which is the order
    // read_stacked_png uses to cut frames back out. The canvases must still hold their pixels at
    // this point.
    for (const row_image& canvas : *job.canvases)
        for (uint32_t y = 0; y < canvas.height; ++y) png_write_row(png, canvas.row(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct memory_reader {
    const std::vector<uint8_t>* in;
    std::size_t position;
};

void read_from_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* r = static_cast<memory_reader*>(png_get_io_ptr(png));
    // The check uses a subtraction, which cannot overflow because `position` never passes the
    // size, unlike a sum with `length`.
    if (r->in->size() - r->position < length) png_error(png, "read past the end");
    std::memcpy(data, r->in->data() + r->position, length);
    r->position += length;
}

// The decoded stacked image with its colour facts, filled by read_stacked_rows.
struct stacked_read_job {
    const std::vector<uint8_t>* png_bytes;
    uint32_t width = 0, height = 0, channels = 0, color_type = 0, bit_depth = 0;
    int32_t palette_count = 0, trns_count = 0;
    uint8_t palette[768];
    uint8_t trns[256];
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    // Palette and tRNS bytes that the file does not set stay 255, so palette entries past
    // `trns_count` read as opaque.
    stacked_read_job() {
        std::memset(palette, 255, sizeof palette);
        std::memset(trns, 255, sizeof trns);
    }
};

// Fills `job` with the image as expanded to 8-bit samples, and the palette and tRNS as the file
// gives them. Returns false on any libpng failure, which can also be caused by the checks below.
bool read_stacked_rows(stacked_read_job& job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    memory_reader reader{job.png_bytes, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    raise_user_limits(png);
    png_set_read_fn(png, &reader, read_from_vector);
    png_read_info(png, info);
    // The bit depth is taken from the file before any transform, because the key scaling and the
    // later grey scaling depend on it.
    job.bit_depth = png_get_bit_depth(png, info);
    const uint32_t file_color_type = png_get_color_type(png, info);

    png_colorp plte = nullptr;
    int plte_count = 0;
    // Only palettes of 1 to 256 entries are copied; otherwise `palette_count` stays 0.
    if (png_get_PLTE(png, info, &plte, &plte_count) != 0 && plte_count > 0 && plte_count <= 256) {
        job.palette_count = plte_count;
        for (int i = 0; i < plte_count; ++i) {
            job.palette[3 * i] = plte[i].red;
            job.palette[3 * i + 1] = plte[i].green;
            job.palette[3 * i + 2] = plte[i].blue;
        }
    }
    png_bytep trans_alpha = nullptr;
    int trans_count = 0;
    png_color_16p trans_color = nullptr;
    if (png_get_tRNS(png, info, &trans_alpha, &trans_count, &trans_color) != 0) {
        // A 16-bit key would not survive the reduction to 8 bits; stacked images never have one.
        if (job.bit_depth == 16 && file_color_type != PNG_COLOR_TYPE_PALETTE) png_error(png, "16-bit key");
        // Grey samples below 8 bits are scaled to 8 bits below, and their key with them.
        const uint32_t scale = job.bit_depth < 8 ? 255u / ((1u << job.bit_depth) - 1u) : 1u;
        if (file_color_type == PNG_COLOR_TYPE_PALETTE && trans_count > 0 && trans_count <= 256) {
            job.trns_count = trans_count;
            std::memcpy(job.trns, trans_alpha, std::size_t(trans_count));
        } else if (file_color_type == PNG_COLOR_TYPE_GRAY) {
            job.trns_count = 2;
            job.trns[0] = 0;
            // For example, a 2-bit grey key of 1 becomes 1 × 85 = 85, which matches the pixels
            // once they are scaled. At 8 bits the scale is 1.
            job.trns[1] = uint8_t(trans_color->gray * scale);
        } else if (file_color_type == PNG_COLOR_TYPE_RGB) {
            job.trns_count = 6;
            // Stored as 6 big-endian bytes with each high byte 0. Only 8-bit keys reach this
            // point.
            const uint8_t key[6] = {0, uint8_t(trans_color->red), 0, uint8_t(trans_color->green), 0,
                                    uint8_t(trans_color->blue)};
            std::memcpy(job.trns, key, 6);
        }
    }
    if (job.bit_depth == 16) png_set_strip_16(png);
    if (job.bit_depth < 8) png_set_packing(png);  // one sample per byte, scaled below for grey
    // Adam7 passes are merged, so png_read_image returns full rows in order.
    png_set_interlace_handling(png);
    // Width, channels and row bytes are read again after the transforms have been applied.
    png_read_update_info(png, info);

    job.width = png_get_image_width(png, info);
    job.height = png_get_image_height(png, info);
    job.channels = png_get_channels(png, info);
    job.color_type = png_get_color_type(png, info);
    const std::size_t row_bytes = std::size_t(job.width) * job.channels;
    // Refuses any layout where a row is not exactly one byte per sample, and any image above the
    // pixel cap, before memory is reserved for it.
    if (png_get_rowbytes(png, info) != row_bytes || uint64_t(job.width) * job.height > kApngMaxTotalPixels)
        png_error(png, "unexpected layout");
    bool allocated = true;
    try {
        job.pixels.assign(row_bytes * job.height, 0);
        job.rows.resize(job.height);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) png_error(png, "out of memory");
    // Each row pointer points into the single `pixels` block, one row_bytes stride apart.
    for (uint32_t y = 0; y < job.height; ++y) job.rows[y] = job.pixels.data() + y * row_bytes;
    png_read_image(png, job.rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

// Same fill as stacked_read_job, so palette and tRNS bytes past their counts are 255 as well.
frame_image::frame_image() {
    std::memset(palette, 255, sizeof palette);
    std::memset(trns, 255, sizeof trns);
}

// Fails on an empty list, a canvas of a different width or a canvas that is not 4 bytes per pixel.
// For example, 3 canvases of 100 × 50 give a 100 × 150 image with a pixel_count of 15000.
bool write_stacked_png(std::vector<uint8_t>& out, const std::vector<row_image>& canvases, file_context& ctx) {
    out.clear();
    if (canvases.empty()) return false;
    const uint32_t width = canvases[0].width;
    uint64_t height = 0;
    for (const row_image& c : canvases) {
        if (c.width != width || c.bytes_per_pixel != 4) return false;
        height += c.height;
    }
    // `height` is 64-bit, so this product cannot wrap before it is compared with the cap.
    if (height * width > kApngMaxTotalPixels) return false;
    stacked_write_job job{&canvases, &out, width, uint32_t(height)};
    if (!write_stacked_rows(job)) {
        out.clear();
        return false;
    }
    ctx.width = width;
    ctx.height = uint32_t(height);
    ctx.pixel_count = uint32_t(height * width);
    return true;
}

bool read_stacked_png(const std::vector<uint8_t>& png, uint32_t frame_count, uint32_t frame_height_limit,
                      const std::vector<row_image>& canvases, std::vector<frame_image>& frames,
                      uint32_t& color_type) {
    frames.clear();
    // Frame i takes its delay from canvas i, so there must be at least `frame_count` canvases.
    if (frame_count == 0 || canvases.size() < frame_count) return false;
    stacked_read_job job;
    job.png_bytes = &png;
    if (!read_stacked_rows(job)) return false;
    // For example, a height of 300 with 3 frames gives frames of 100 rows, while a height of 301
    // fails.
    if (job.height % frame_count != 0) return false;
    const uint32_t frame_height = job.height / frame_count;
    if (frame_height == 0 || frame_height > frame_height_limit) return false;
    // Only grey samples are scaled: 1 bit by 255, 2 bits by 85, 4 bits by 17 (a 4-bit 10 becomes
    // 170). Palette indices unpacked by png_set_packing keep their values.
    if (job.bit_depth < 8 && job.color_type == PNG_COLOR_TYPE_GRAY) {
        const uint8_t scale = uint8_t(255u / ((1u << job.bit_depth) - 1u));
        for (uint8_t& v : job.pixels) v = uint8_t(v * scale);
    }
    color_type = job.color_type;

    const std::size_t frame_bytes = std::size_t(job.width) * job.channels * frame_height;
    frames.resize(frame_count);
    for (uint32_t i = 0; i < frame_count; ++i) {
        frame_image& f = frames[i];
        f.width = job.width;
        f.height = frame_height;
        f.channels = job.channels;
        f.color_type = job.color_type;
        f.palette_count = job.palette_count;
        f.trns_count = job.trns_count;
        std::memcpy(f.palette, job.palette, sizeof f.palette);
        std::memcpy(f.trns, job.trns, sizeof f.trns);
        f.delay_num = canvases[i].delay_num;
        f.delay_den = canvases[i].delay_den;
        // Frame i is bytes i × frame_bytes up to (i + 1) × frame_bytes of the stacked pixels,
        // copied into its own block.
        f.pixels.assign(job.pixels.begin() + i * frame_bytes, job.pixels.begin() + (i + 1) * frame_bytes);
    }
    return true;
}
