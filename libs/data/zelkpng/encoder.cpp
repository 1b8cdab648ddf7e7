// The PNG encoder: turns a raw image into a whole PNG file in memory. Around the standard
// container (PNG standard, chapter 5 and 11) it decides the per-image deflate tuning, the colour
// mode (the caller's, the automatic choice, or the caller's palette), the palette order and the
// row filters; the IDAT data is stored deflate blocks or the raw deflate stream of the caller's
// RawDeflateHook inside a zlib container (RFC 1950).
#include <cstring>
#include <new>

#include "checksums.h"
#include "zelkpng_encoder_internal.h"

namespace zelkpng {
namespace {

// Stored blocks carry a 16-bit length, so deflate_store_only cuts its input into pieces of at most
// this many bytes.
constexpr size_t max_stored_block = 65535;  // RFC 1951, 3.2.4
// These two zlib header bytes (RFC 1950) open every IDAT stream, whether its deflate data is
// stored blocks or comes from the hook.
constexpr uint8_t zlib_header[2] = {0x78, 0xDA};

using OwnedBytes = MallocArray<uint8_t>;

// Grows the buffer to exactly size plus n, so capacity always equals size afterwards. If the size
// would overflow or realloc fails, the buffer is left as it was.
uint32_t append_bytes(ByteBuffer& buffer, const uint8_t* data, size_t n) {
    if (n == 0) return kOk;
    if (buffer.size > SIZE_MAX - n) return kSizeOverflow;
    size_t size = buffer.size + n;
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer.data, size));
    if (!grown) return kOutOfMemory;
    std::memcpy(grown + buffer.size, data, n);
    buffer.data = grown;
    buffer.size = size;
    buffer.capacity = size;
    return kOk;
}

void put_u16_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_u32_be(uint8_t* p, uint32_t v) {
    put_u16_be(p, v >> 16);
    put_u16_be(p + 2, v);
}

// adler32_update takes a 32-bit length, so larger inputs are fed in pieces of 2^30 bytes. For
// example, 2^31 + 5 bytes go in as 2^30, 2^30 and 5. Empty input gives the starting value 1.
uint32_t adler32_of(const uint8_t* data, size_t size) {
    uint32_t adler = 1;
    while (size > 0) {
        uint32_t piece = size > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(size);
        adler = checksum::adler32_update(adler, data, piece);
        data += piece;
        size -= piece;
    }
    return adler;
}

bool is_rgba8(const PngColorMode& mode) { return mode.color_type == kColorRgba && mode.bit_depth == 8; }

// The checksum of the tuning table over the image read as RGBA 8.
uint32_t image_checksum(const uint8_t* image, uint32_t w, uint32_t h, const PngColorMode& raw_mode) {
    if (is_rgba8(raw_mode)) return tuning_checksum(image, w, h);
    // Only the first 30 percent of the rows are summed, with the row count rounded down. For w =
    // 10 and h = 7 that is 10 * (210 / 100) = 20 pixels.
    uint64_t pixels = uint64_t{w} * (uint64_t{h} * 30 / 100);
    uint32_t sum = 0;
    for (uint64_t i = 0; i < pixels; ++i) {
        uint8_t r = 0, g = 0, b = 0, a = 0;  // a mode without channels reads nothing
        pixel_to_rgba8(r, g, b, a, image, static_cast<size_t>(i), raw_mode);
        // Fully transparent pixels add nothing, whatever their colour bytes hold.
        if (a != 0) sum += static_cast<uint32_t>(r) + g + b + a;
    }
    return sum;
}

// The bKGD payload follows the colour type. A palette image gets a one-byte index, grey types get
// one 16-bit sample, and every other type gets three 16-bit samples, so RGBA shares the RGB
// layout.
uint32_t write_chunk_bkgd(ByteBuffer& out, const PngInfo& info) {
    uint8_t data[6];
    uint32_t n = 0;
    switch (info.color_mode.color_type) {
    case kColorPalette:
        data[0] = static_cast<uint8_t>(info.background_red);
        n = 1;
        break;
    case kColorGrey:
    case kColorGreyAlpha:
        put_u16_be(data, info.background_red);
        n = 2;
        break;
    default:
        put_u16_be(data, info.background_red);
        put_u16_be(data + 2, info.background_green);
        put_u16_be(data + 4, info.background_blue);
        n = 6;
        break;
    }
    return chunk_write(out, n, "bKGD", data);
}

// The zlib stream of the filtered data: header, raw deflate data, Adler-32.
uint32_t make_zlib_data(ByteBuffer& zdata, const uint8_t* filtered, size_t size, const PngCompressSettings& settings) {
    uint32_t error = append_bytes(zdata, zlib_header, 2);
    if (error) return error;
    // Block type 0 makes stored blocks here. Any other type needs the caller's hook, which must
    // return raw deflate data with no zlib header or trailer.
    if (settings.block_type == 0) {
        error = deflate_store_only(zdata, filtered, size);
    } else {
        // Without an engine there is nothing to make the IDAT data with.
        if (!settings.deflate_hook) return kBadBlockType;
        uint8_t* raw = nullptr;
        size_t raw_size = 0;
        error = settings.deflate_hook(&raw, &raw_size, filtered, size, &settings);
        // Ownership of the hook's buffer is taken before the error check, so it is freed on every
        // return path.
        OwnedBytes owned(raw);
        if (error) return error;
        // A null buffer with a nonzero size is treated as a failed allocation inside the hook.
        if (!raw && raw_size != 0) return kOutOfMemory;
        error = append_bytes(zdata, raw, raw_size);
    }
    if (error) return error;
    uint8_t trailer[4];
    // The Adler-32 covers the uncompressed filtered bytes, not the deflate output.
    put_u32_be(trailer, adler32_of(filtered, size));
    return append_bytes(zdata, trailer, 4);
}

uint32_t write_png(ByteBuffer& out, const PngInfo& info, uint32_t w, uint32_t h, const uint8_t* filtered,
                   size_t filtered_size, const PngEncoderSettings& settings) {
    const PngColorMode& mode = info.color_mode;
    uint32_t error = append_bytes(out, kPngSignature, sizeof(kPngSignature));
    if (error) return error;
    uint8_t ihdr[13];
    put_u32_be(ihdr, w);
    put_u32_be(ihdr + 4, h);
    ihdr[8] = static_cast<uint8_t>(mode.bit_depth);
    ihdr[9] = static_cast<uint8_t>(mode.color_type);
    // Compression method and filter method are both 0, the only values the standard defines.
    ihdr[10] = 0;
    ihdr[11] = 0;
    ihdr[12] = static_cast<uint8_t>(info.interlace_method);
    if ((error = chunk_write(out, 13, "IHDR", ihdr))) return error;
    // Unknown chunks are written in three runs: after IHDR, before IDAT and after IDAT. This keeps
    // PLTE, tRNS and bKGD between the first two runs, ahead of IDAT as the standard requires.
    if ((error = append_chunk_run(out, info.unknown_chunks[0], info.unknown_chunk_sizes[0]))) return error;
    // With emit_palette, RGB and RGBA images also get a PLTE.
    bool plte = mode.color_type == kColorPalette ||
                (settings.emit_palette && (mode.color_type == kColorRgb || mode.color_type == kColorRgba));
    if (plte && (error = write_chunk_plte(out, mode))) return error;
    bool trns = (mode.color_type == kColorPalette && palette_has_translucency(mode)) ||
                ((mode.color_type == kColorGrey || mode.color_type == kColorRgb) && mode.key_defined);
    if (trns && (error = write_chunk_trns(out, mode))) return error;
    if (info.has_background && (error = write_chunk_bkgd(out, info))) return error;
    if ((error = append_chunk_run(out, info.unknown_chunks[1], info.unknown_chunk_sizes[1]))) return error;

    // All image data goes into one IDAT chunk, so a zlib stream longer than kMaxChunkLength fails
    // with kSizeOverflow.
    ByteBuffer zdata;
    error = make_zlib_data(zdata, filtered, filtered_size, settings.deflate_settings);
    if (!error) {
        error = zdata.size > kMaxChunkLength ? kSizeOverflow
                                             : chunk_write(out, static_cast<uint32_t>(zdata.size), "IDAT", zdata.data);
    }
    // zdata is released before the error is checked, so it is freed on both paths.
    byte_buffer_release(zdata);
    if (error) return error;
    if ((error = append_chunk_run(out, info.unknown_chunks[2], info.unknown_chunk_sizes[2]))) return error;
    return chunk_write(out, 0, "IEND", nullptr);
}

// Everything of an encode from the colour mode on; `info` is the working copy.
uint32_t encode_with_info(ByteBuffer& out, PngInfo& info, uint8_t* image, uint32_t w, uint32_t h, State& state,
                          const PaletteOrderSettings& palette_order) {
    const PngEncoderSettings& settings = state.encoder_settings;
    PngColorMode& mode = info.color_mode;

    // The image is read before the raw mode is checked (below); a raw mode without valid samples
    // is not read at all, since its size says nothing about how many bytes a pixel takes.
    const uint32_t raw_mode_error = validate_color_depth(state.raw_mode.color_type, state.raw_mode.bit_depth);
    // A default tuning is used for palette output, and when the raw mode is invalid and the image
    // can't be read.
    DeflateTuning tuning;
    if (mode.color_type != kColorPalette && raw_mode_error == kOk) {
        uint32_t checksum = image_checksum(image, w, h, state.raw_mode);
        tuning = lookup_tuning(checksum);
    }

    // Checked on the caller's mode: the working copy keeps at most 256 entries.
    const PngColorMode& requested = state.png_info.color_mode;
    uint32_t error = kOk;
    // The palette size is checked before any mode choice. Either a palette output or emit_palette
    // needs 1 to 256 entries.
    if (requested.color_type == kColorPalette || settings.emit_palette) {
        if (requested.palette_size == 0 || requested.palette_size > 256 || !mode.palette) return kBadPaletteSize;
    }
    // record is set when the working mode may differ from the caller's. The chosen mode, with any
    // reordered palette, is then copied into state.encoded_mode.
    bool record = false;
    if (settings.emit_palette) {
        record = true;
    } else if (settings.auto_color_mode) {
        // The automatic choice reads the image, so an invalid raw mode stops the encode here.
        if (raw_mode_error) return raw_mode_error;
        if ((error = choose_auto_color_mode(mode, image, w, h, state.raw_mode))) return error;
        record = true;
    }
    if (record) {
        // The orderings read the image as RGBA 8; other raw modes keep the palette's order.
        if (mode.color_type == kColorPalette && is_rgba8(state.raw_mode))
            order_palette(mode.palette, static_cast<size_t>(mode.palette_size), image, w, h, palette_order);
        if ((error = copy_color_mode(state.encoded_mode, mode))) return error;
    }

    // These checks come after the mode choice, so they also apply to a mode picked automatically.
    if (settings.deflate_settings.block_type > 2) return kBadBlockType;
    if (info.interlace_method > 1) return kEncodeBadInterlace;
    if ((error = validate_color_depth(mode.color_type, mode.bit_depth))) return error;
    if ((error = validate_color_depth(state.raw_mode.color_type, state.raw_mode.bit_depth))) return error;

    // This is read from state.encoded_mode, which is only written here when record is true.
    bool cleaning_for_sub_paeth = state.encoded_mode.color_type == kColorGreyAlpha;

    const uint8_t* pixels = image;
    OwnedBytes converted;
    // Pixels are converted into a separate buffer only when the raw mode differs from the output
    // mode. Otherwise the caller's image is filtered directly.
    if (!same_color_mode(state.raw_mode, mode)) {
        converted = allocate_array<uint8_t>(raw_image_size(w, h, mode));
        if (!converted) return kOutOfMemory;
        if ((error = convert_pixels(converted.get(), image, mode, state.raw_mode, w, h))) return error;
        pixels = converted.get();
    }
    uint8_t* filtered = nullptr;
    size_t filtered_size = 0;
    error = image_to_rows(&filtered, &filtered_size, pixels, w, h, info, settings, cleaning_for_sub_paeth, tuning);
    OwnedBytes owned_filtered(filtered);
    // The converted pixels are freed before write_png, so they are not held while the file is
    // assembled.
    converted.reset();
    if (error) return error;
    return write_png(out, info, w, h, filtered, filtered_size, settings);
}

}  // namespace

uint32_t deflate_store_only(ByteBuffer& buffer, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // For example, size 70000 makes a 65535-byte block and then a final 4465-byte block. With
        // size 0 the loop appends nothing.
        size_t n = size - done < max_stored_block ? size - done : max_stored_block;
        bool last = done + n == size;
        // The header holds BFINAL in bit 0 with block type 00, then LEN in little-endian order,
        // then NLEN as its one's complement.
        uint8_t header[5] = {static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)};
        uint32_t error = append_bytes(buffer, header, sizeof(header));
        if (!error) error = append_bytes(buffer, data + done, n);
        if (error) return error;
        done += n;
    }
    return kOk;
}

uint32_t deflate_store_only_raw(uint8_t** buffer, size_t* size, const uint8_t* data, size_t data_size) {
    // This wraps the caller's malloc'd buffer, with capacity equal to size. The pointer is written
    // back even on error, and since append_bytes keeps the old block when realloc fails, the
    // pointer stays valid.
    ByteBuffer b{*buffer, *size, *size};
    uint32_t error = deflate_store_only(b, data, data_size);
    *buffer = b.data;
    *size = b.size;
    return error;
}

uint32_t write_chunk_plte(ByteBuffer& out, const PngColorMode& mode) {
    uint8_t data[3 * 256];
    size_t n = mode.palette_size > 256 ? 256 : static_cast<size_t>(mode.palette_size);
    // Palette entries are stored as RGBA with a stride of 4 bytes, and PLTE keeps only the first
    // three bytes of each. Three entries give 9 bytes.
    for (size_t i = 0; i < n; ++i) std::memcpy(data + 3 * i, mode.palette + 4 * i, 3);
    return chunk_write(out, static_cast<uint32_t>(3 * n), "PLTE", data);
}

uint32_t write_chunk_trns(ByteBuffer& out, const PngColorMode& mode) {
    uint8_t data[256];
    uint32_t n = 0;
    if (mode.color_type == kColorPalette) {
        size_t entries = mode.palette_size > 256 ? 256 : static_cast<size_t>(mode.palette_size);
        for (size_t i = 0; i < entries; ++i) {
            data[i] = mode.palette[4 * i + 3];
            // For example, alphas 255, 128, 255, 255 give n = 2.
            if (data[i] != 255) n = static_cast<uint32_t>(i + 1);  // trailing opaque entries are left out
        }
    } else if (mode.color_type == kColorGrey) {
        put_u16_be(data, mode.key_red);
        n = 2;
    } else if (mode.color_type == kColorRgb) {
        put_u16_be(data, mode.key_red);
        put_u16_be(data + 2, mode.key_green);
        put_u16_be(data + 4, mode.key_blue);
        n = 6;
    }
    return chunk_write(out, n, "tRNS", data);
}

// The buffer must have room for size + 1 bytes, and position must be at most size. A position
// equal to size appends.
void insert_byte(uint8_t* buffer, size_t size, size_t position, uint8_t value) {
    if (position < size) std::memmove(buffer + position + 1, buffer + position, size - position);
    buffer[position] = value;
}

// Codes that don't fit a byte become 1, so 300 gives 1 and 42 gives 42.
uint8_t error_result_byte(uint32_t code) { return code > 255 ? 1 : static_cast<uint8_t>(code); }

uint32_t encode_png(uint8_t** out, size_t* out_size, uint8_t* image, uint32_t width, uint32_t height, State& state,
                    const PaletteOrderSettings& palette_order) {
    *out = nullptr;
    *out_size = 0;
    state.error = kOk;
    PngInfo info;
    // The encode works on a copy, so the mode choice and palette ordering never change
    // state.png_info.
    uint32_t error = info_copy(info, state.png_info);
    ByteBuffer buffer;
    if (!error) error = encode_with_info(buffer, info, image, width, height, state, palette_order);
    info_release(info);
    *out = buffer.data;
    *out_size = buffer.size;
    state.error = error;
    return error;
}

uint32_t encode_png_pointer_to_vector(std::vector<uint8_t>& out, uint8_t* image, uint32_t width, uint32_t height,
                                      State& state, const PaletteOrderSettings& palette_order) {
    PaletteOrderSettings settings = palette_order;
    uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t error = encode_png(&data, &size, image, width, height, state, settings);
    // The encoder's buffer is freed when this returns. Bytes from a failed encode are still
    // appended before its error is returned.
    OwnedBytes owned(data);
    try {
        out.insert(out.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return error;
}

uint32_t encode_png_to_vector(std::vector<uint8_t>& out, std::vector<uint8_t>& image, uint32_t width,
                              uint32_t height, State& state, const PaletteOrderSettings& palette_order) {
    // Only colour types up to 6 are checked against the buffer length. Other types reach
    // validate_color_depth inside the encoder.
    if (state.raw_mode.color_type <= 6 && image.size() < raw_image_size(width, height, state.raw_mode))
        return kImageBufferTooSmall;
    // An empty vector is passed on as a null image pointer.
    return encode_png_pointer_to_vector(out, image.empty() ? nullptr : image.data(), width, height, state,
                                        palette_order);
}

}  // namespace zelkpng
