// The frame loader: walks the chunks of an animated PNG (APNG format) itself, checks them, and
// feeds each frame's data to a libpng progressive reader of its own, whose rows land on a
// decoding canvas; the frame is then composed onto the running canvas by its blend operation and
// disposed by its dispose operation, as a viewer does. libpng knows nothing of APNG: every frame
// is handed to it as a small PNG of the frame's size (signature, an IHDR with the frame's width
// and height, the chunks that came before the image data, the frame's data as IDAT, IEND).
#include <png.h>

#include <cstring>

#include "byte_order.h"
#include "checksums.h"
#include "png/apng/apng_frames.h"
#include "png/encoding/png_chunk_rules.h"
#include "png/encoding/png_chunk_walk.h"
#include "zelkpng.h"

namespace {

uint16_t load_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

bool type_is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// One chunk of the file: where it starts and its data length.
struct chunk_span {
    std::size_t offset = 0;  // of the length field
    uint32_t length = 0;
    explicit chunk_span(const png_chunk& c) : offset(c.offset), length(c.length) {}
    const uint8_t* type(const std::vector<uint8_t>& file) const { return file.data() + offset + 4; }
    const uint8_t* data(const std::vector<uint8_t>& file) const { return file.data() + offset + 8; }
    std::size_t total() const { return std::size_t(length) + 12; }
};

// The chunks of the file after IHDR, up to and including the first IEND; false at the end of the
// data or at a chunk that does not fit it.
class chunks_after_ihdr {
public:
    explicit chunks_after_ihdr(const std::vector<uint8_t>& file) : walk_(file.data(), file.size()) {
        png_chunk ihdr;
        walk_.next(ihdr);
    }
    bool next(png_chunk& c) {
        if (iend_seen_ || !walk_.next(c)) return false;
        iend_seen_ = std::memcmp(c.type, "IEND", 4) == 0;
        return true;
    }

private:
    png_chunk_walker walk_;
    bool iend_seen_ = false;
};

// fcTL fields (APNG format): sequence number, then the frame's rectangle, delay and operations.
struct frame_control {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint32_t delay_num = 1, delay_den = 10;
    uint32_t dispose = 0, blend = 0;
};

frame_control parse_fctl(const uint8_t* data) {
    frame_control f;
    f.width = read_be32(data + 4);
    f.height = read_be32(data + 8);
    f.x = read_be32(data + 12);
    f.y = read_be32(data + 16);
    f.delay_num = load_be16(data + 20);
    f.delay_den = load_be16(data + 22);
    f.dispose = data[24];
    f.blend = data[25];
    return f;
}

constexpr uint32_t kActlLength = 8;
constexpr uint32_t kFctlLength = 26;
constexpr uint32_t kFdatSequenceLength = 4;

// The image data of one frame (or of a default image outside the animation) against the bytes
// of the pixels its size claims: data that cannot inflate to them is refused before any canvas
// is allocated for the claim.
struct frame_data_check {
    zelkpng::PngColorMode mode;
    uint64_t claimed = 0;  // raw bytes of the frame's pixels (no filter bytes), 0 when none is open
    uint64_t data = 0;     // zlib bytes of its IDAT or fdAT chunks so far

    void start(uint32_t width, uint32_t height) {
        claimed = zelkpng::raw_image_size(width, height, mode);
        data = 0;
    }
    bool holds() const { return claimed == 0 || zelkpng::zlib_data_can_hold(data, claimed); }
};

// The checking walk over the whole chunk list, before anything is decoded. Fills `facts` and
// tells whether the default image is outside the animation. The chunk rules of the animated road
// (letters, lengths and CRCs of every chunk, the PLTE and tRNS chunks that decoders read
// differently, image data split by other chunks) come first; the walk then holds the file to the
// rules of the APNG format.
bool check_apng_chunks(const std::vector<uint8_t>& file, apng_facts& facts, bool& hidden_first) {
    if (file.size() < 8 + 25 || png_sig_cmp(file.data(), 0, 8) != 0) return false;
    png_chunk first;
    png_chunk_walker header(file.data(), file.size());
    if (!header.next(first) || std::memcmp(first.type, "IHDR", 4) != 0 || first.length != 13) return false;
    if (first_broken_chunk_rule(file.data(), file.size(), png_road::animated) != chunk_rule::none) return false;
    const chunk_span ihdr(first);
    facts.width = read_be32(ihdr.data(file));
    facts.height = read_be32(ihdr.data(file) + 4);
    if (facts.width < 1 || facts.width > kApngMaxSide || facts.height < 1 || facts.height > kApngMaxSide)
        return false;

    frame_data_check frame_data;
    frame_data.mode.bit_depth = ihdr.data(file)[8];
    frame_data.mode.color_type = ihdr.data(file)[9];

    bool actl_seen = false, idat_seen = false, iend_seen = false;
    bool frame_open = false, frame_has_data = false, frame_uses_fdat = false, first_fctl_before_idat = false;
    uint32_t actl_frames = 0, fctl_count = 0, next_sequence = 0;
    chunks_after_ihdr walk(file);
    png_chunk chunk;
    while (walk.next(chunk)) {
        const chunk_span c(chunk);
        const uint8_t* type = c.type(file);
        const uint8_t* data = c.data(file);
        if (type_is(type, "acTL")) {
            if (actl_seen || idat_seen || c.length != kActlLength) return false;
            actl_seen = true;
            actl_frames = read_be32(data);
            facts.loop_count = read_be32(data + 4);
        } else if (type_is(type, "fcTL")) {
            if (c.length != kFctlLength) return false;
            if (read_be32(data) != next_sequence++) return false;
            if (frame_open && !frame_has_data) return false;
            frame_control f = parse_fctl(data);
            if (f.width < 1 || f.height < 1 || f.dispose > 2 || f.blend > 1) return false;
            if (uint64_t(f.x) + f.width > facts.width || uint64_t(f.y) + f.height > facts.height) return false;
            if (!idat_seen) {
                // The default image is the first frame: it covers the whole canvas.
                if (f.x != 0 || f.y != 0 || f.width != facts.width || f.height != facts.height) return false;
                first_fctl_before_idat = true;
            }
            if (++fctl_count > kApngMaxFrames) return false;
            if (!frame_data.holds()) return false;
            frame_data.start(f.width, f.height);
            frame_open = true;
            frame_has_data = false;
            frame_uses_fdat = idat_seen;
        } else if (type_is(type, "IDAT")) {
            if (!idat_seen && !frame_open) frame_data.start(facts.width, facts.height);  // a hidden default image
            frame_data.data += c.length;
            idat_seen = true;
            if (frame_open) frame_has_data = true;
        } else if (type_is(type, "fdAT")) {
            if (!actl_seen || c.length < kFdatSequenceLength) return false;
            if (read_be32(data) != next_sequence++) return false;
            if (!frame_open || !frame_uses_fdat) return false;
            frame_data.data += c.length - kFdatSequenceLength;
            frame_has_data = true;
        } else if (type_is(type, "IEND")) {
            if (!idat_seen || (frame_open && !frame_has_data) || !frame_data.holds()) return false;
            iend_seen = true;
        } else if (type_is(type, "iCCP") && !idat_seen && facts.iccp.empty()) {
            facts.iccp.assign(file.begin() + c.offset, file.begin() + c.offset + c.total());
        }
    }
    if (!iend_seen) return false;
    if (!actl_seen || fctl_count == 0 || actl_frames != fctl_count) return false;
    facts.frame_count = fctl_count;
    hidden_first = !first_fctl_before_idat;
    return true;
}

// ---- One frame's libpng progressive reader ----

struct frame_decoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    row_image* target = nullptr;  // the decoding canvas; the frame's rows start at its top-left
    uint32_t width = 0;           // the frame's size, as given to libpng in IHDR
    uint32_t height = 0;
    int final_pass = 0;           // 6 for Adam7 images, else 0
    // A palette image's rows come as one index a pixel and are expanded to RGBA here, once the
    // frame is complete: an index beyond PLTE is an error by the PNG standard that decoders read
    // each their own way (libpng's expansion as opaque black, others as another entry or not at
    // all), so a frame that holds one has no pixels to keep.
    bool indexed = false;
    uint32_t palette_size = 0;
    uint8_t palette[256][4] = {};  // RGBA of each entry, alpha from tRNS
    uint32_t final_rows = 0;      // rows handed out in the final pass
    bool end_seen = false;        // libpng reached the frame's IEND
    // The whole image arrived: libpng hands out every row of each pass (a null row where the pass
    // has no pixels), so the final pass must have delivered all of them.
    bool complete() const { return end_seen && final_rows == height; }
};

[[noreturn]] void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

void frame_info_callback(png_structp png, png_infop info) {
    auto* d = static_cast<frame_decoder*>(png_get_progressive_ptr(png));
    d->indexed = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
    if (d->indexed) {
        png_colorp entries = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &entries, &count) == 0 || count < 1 || count > 256) png_error(png, "no palette");
        png_bytep alpha = nullptr;
        int alpha_count = 0;
        if (png_get_tRNS(png, info, &alpha, &alpha_count, nullptr) == 0 || alpha == nullptr) alpha_count = 0;
        d->palette_size = uint32_t(count);
        for (uint32_t i = 0; i < d->palette_size; ++i) {
            d->palette[i][0] = entries[i].red;
            d->palette[i][1] = entries[i].green;
            d->palette[i][2] = entries[i].blue;
            d->palette[i][3] = int(i) < alpha_count ? alpha[i] : 0xFF;
        }
        png_set_packing(png);
    } else {
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    d->final_pass = png_set_interlace_handling(png) - 1;
    png_read_update_info(png, info);
    // Rows must come as width x 4 bytes (one byte of palette images), or they would run past the
    // canvas row.
    if (png_get_image_width(png, info) != d->width || png_get_image_height(png, info) != d->height ||
        png_get_rowbytes(png, info) != std::size_t(d->width) * (d->indexed ? 1 : 4))
        png_error(png, "unexpected row layout");
}

void frame_row_callback(png_structp png, png_bytep new_row, png_uint_32 row_num, int pass) {
    auto* d = static_cast<frame_decoder*>(png_get_progressive_ptr(png));
    if (row_num >= d->height) return;
    if (pass == d->final_pass) ++d->final_rows;
    if (new_row != nullptr) png_progressive_combine_row(png, d->target->row(row_num), new_row);
}

void frame_end_callback(png_structp png, png_infop) {
    static_cast<frame_decoder*>(png_get_progressive_ptr(png))->end_seen = true;
}

void destroy_frame_decoder(frame_decoder& d) {
    if (d.png != nullptr) png_destroy_read_struct(&d.png, d.info != nullptr ? &d.info : nullptr, nullptr);
    d.png = nullptr;
    d.info = nullptr;
}

// Hands bytes to the decoder; false when libpng reports an error. libpng only reads the bytes.
bool feed_frame_decoder(frame_decoder& d, const uint8_t* bytes, std::size_t length) {
    if (d.png == nullptr) return false;
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_process_data(d.png, d.info, const_cast<png_bytep>(bytes), length);
    return true;
}

// Makes a decoder for a frame of width x height and feeds it the signature, an IHDR of that size
// (the file's own IHDR otherwise) and the chunks saved from before the image data.
bool start_frame_decoder(frame_decoder& d, row_image& decoding_canvas, const uint8_t* file_ihdr, uint32_t width,
                         uint32_t height, const std::vector<uint8_t>& file, const std::vector<chunk_span>& saved) {
    destroy_frame_decoder(d);
    d.target = &decoding_canvas;
    d.width = width;
    d.height = height;
    d.final_pass = 0;
    d.final_rows = 0;
    d.end_seen = false;
    d.indexed = false;
    d.palette_size = 0;
    for (uint32_t y = 0; y < height; ++y) std::memset(decoding_canvas.row(y), 0, std::size_t(width) * 4);
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (d.png == nullptr) return false;
    d.info = png_create_info_struct(d.png);
    if (d.info == nullptr) return false;
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_set_progressive_read_fn(d.png, &d, frame_info_callback, frame_row_callback, frame_end_callback);

    uint8_t head[8 + 25];
    std::memcpy(head, file.data(), 8);
    std::memcpy(head + 8, file_ihdr, 25);
    store_be32(head + 16, width);
    store_be32(head + 20, height);
    store_be32(head + 8 + 21, checksum::crc32_update(0, head + 12, 17));
    if (!feed_frame_decoder(d, head, sizeof head)) return false;
    for (const chunk_span& c : saved)
        if (!feed_frame_decoder(d, file.data() + c.offset, c.total())) return false;
    return true;
}

// Expands the indices at the start of each row of a palette frame to RGBA in place, from the
// right so that no index is overwritten before it is read; false at an index beyond the palette.
bool expand_palette_rows(frame_decoder& d) {
    for (uint32_t y = 0; y < d.height; ++y) {
        uint8_t* row = d.target->row(y);
        for (uint32_t x = d.width; x-- > 0;) {
            const uint8_t index = row[x];
            if (index >= d.palette_size) return false;
            std::memcpy(row + std::size_t(x) * 4, d.palette[index], 4);
        }
    }
    return true;
}

// Feeds IEND; true when the frame's whole image arrived (and, for a palette image, every index
// lies within the palette).
bool finish_frame_decoder(frame_decoder& d) {
    static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    bool ok = feed_frame_decoder(d, iend, sizeof iend) && d.complete() && (!d.indexed || expand_palette_rows(d));
    destroy_frame_decoder(d);
    return ok;
}

// Feeds an fdAT chunk as the IDAT chunk it carries, with a fresh CRC.
bool feed_fdat(frame_decoder& d, const std::vector<uint8_t>& file, const chunk_span& c) {
    const uint8_t* payload = c.data(file) + kFdatSequenceLength;
    uint32_t length = c.length - kFdatSequenceLength;
    uint8_t head[8];
    store_be32(head, length);
    std::memcpy(head + 4, "IDAT", 4);
    uint32_t crc = checksum::crc32_update(checksum::crc32_update(0, head + 4, 4), payload, length);
    uint8_t tail[4];
    store_be32(tail, crc);
    return feed_frame_decoder(d, head, 8) && feed_frame_decoder(d, payload, length) &&
           feed_frame_decoder(d, tail, 4);
}

// Owns the decoder for the length of one read, so every path releases libpng's structures.
struct decoder_guard {
    frame_decoder& d;
    ~decoder_guard() { destroy_frame_decoder(d); }
};

}  // namespace

void row_image::allocate(uint32_t w, uint32_t h, uint32_t bpp) {
    width = w;
    height = h;
    bytes_per_pixel = bpp;
    pixels.assign(std::size_t(w) * h * bpp, 0);
}

void compose_frame_over(row_image& canvas, const uint8_t* frame, std::size_t frame_stride, uint32_t blend_op,
                        uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    for (uint32_t j = 0; j < height; ++j) {
        uint8_t* dst = canvas.row(y + j) + std::size_t(x) * 4;
        const uint8_t* src = frame + j * frame_stride;
        if (blend_op == 0) {
            std::memcpy(dst, src, std::size_t(width) * 4);
            continue;
        }
        for (uint32_t i = 0; i < width; ++i, dst += 4, src += 4) {
            uint32_t sa = src[3], da = dst[3];
            if (sa == 255 || (sa != 0 && da == 0)) {
                std::memcpy(dst, src, 4);
            } else if (sa != 0) {
                uint32_t f = sa * 255, g = (255 - sa) * da, s = f + g;
                for (int c = 0; c < 3; ++c) dst[c] = uint8_t((src[c] * f + dst[c] * g) / s);
                dst[3] = uint8_t(s / 255);
            }
        }
    }
}

int read_apng_frames(const std::vector<uint8_t>& file, std::vector<row_image>& canvases, apng_facts& facts) {
    canvases.clear();
    facts = apng_facts();
    bool hidden_first = false;
    if (!check_apng_chunks(file, facts, hidden_first)) {
        facts = apng_facts();
        return -1;
    }
    // Every canvas is allocated below; their memory is bounded before the first one is.
    uint64_t canvas_count = uint64_t(facts.frame_count) + (hidden_first ? 1 : 0);
    if (canvas_count * facts.width * facts.height > kApngMaxTotalPixels) return -1;

    const uint32_t W = facts.width, H = facts.height;
    const uint8_t* ihdr = file.data() + 8;
    row_image decoding, current;
    decoding.allocate(W, H, 4);
    current.allocate(W, H, 4);
    std::vector<chunk_span> saved;  // chunks between IHDR and the first image data
    frame_decoder decoder;
    decoder_guard guard{decoder};
    frame_control frame;  // the current frame: the whole canvas until an fcTL says otherwise
    frame.width = W;
    frame.height = H;
    bool image_seen = false;
    bool ok = start_frame_decoder(decoder, decoding, ihdr, W, H, file, saved);

    // Composes the decoded frame, keeps the canvas and prepares the next one by the dispose op.
    auto commit_frame = [&]() {
        row_image next;
        if (frame.dispose == 2) next = current;
        compose_frame_over(current, decoding.pixels.data(), std::size_t(W) * 4, frame.blend, frame.x, frame.y,
                           frame.width, frame.height);
        current.delay_num = frame.delay_num;
        current.delay_den = frame.delay_den;
        canvases.push_back(std::move(current));
        const bool default_image_outside = hidden_first && canvases.size() == 1;
        if (default_image_outside) {
            next.allocate(W, H, 4);  // the animation itself starts from transparent black
        } else if (frame.dispose != 2) {
            next = canvases.back();
            if (frame.dispose == 1)
                for (uint32_t j = 0; j < frame.height; ++j)
                    std::memset(next.row(frame.y + j) + std::size_t(frame.x) * 4, 0, std::size_t(frame.width) * 4);
        }
        current = std::move(next);
    };

    chunks_after_ihdr walk(file);
    png_chunk chunk;
    while (ok) {
        if (!walk.next(chunk)) {
            ok = false;
            break;
        }
        const chunk_span c(chunk);
        const uint8_t* type = c.type(file);
        if (type_is(type, "acTL")) continue;
        if (type_is(type, "fcTL")) {
            if (image_seen) {
                ok = finish_frame_decoder(decoder);
                if (!ok) break;
                commit_frame();
            }
            frame = parse_fctl(c.data(file));
            if (image_seen) ok = start_frame_decoder(decoder, decoding, ihdr, frame.width, frame.height, file, saved);
            // The animation's first frame is drawn on an empty canvas and cannot restore one.
            if (canvases.size() == (hidden_first ? 1u : 0u)) {
                frame.blend = 0;
                if (frame.dispose == 2) frame.dispose = 1;
            }
        } else if (type_is(type, "IDAT")) {
            image_seen = true;
            ok = feed_frame_decoder(decoder, file.data() + c.offset, c.total());
        } else if (type_is(type, "fdAT")) {
            ok = feed_fdat(decoder, file, c);
        } else if (type_is(type, "IEND")) {
            ok = finish_frame_decoder(decoder);
            if (ok) commit_frame();
            break;
        } else if (!image_seen) {
            saved.push_back(c);
            ok = feed_frame_decoder(decoder, file.data() + c.offset, c.total());
        }
    }
    if (!ok || canvases.size() != canvas_count) {
        canvases.clear();
        return -1;
    }
    return hidden_first ? 0 : 1;
}
