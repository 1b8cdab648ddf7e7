// The PNG decoder: signature and IHDR, the chunk walk (PLTE, tRNS, IDAT, IEND; other ancillary
// chunks skipped or kept), the zlib stream of the joined IDAT data (RFC 1950 header and Adler-32
// checked here, the deflate data inflated by the zlib-interface library), and the conversion of
// the decoded image into the caller's colour mode.
//
// Every length read from the data is checked against the data before it is used, and the image
// data is inflated straight into a buffer of the size IHDR implies: a stream that would produce
// more stops at once, so no input can make the decoder allocate beyond the image it declares.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "checksums.h"
#include "zelkpng_internal.h"
#include "zlib_stream.h"

namespace zelkpng {
namespace {

constexpr size_t kHeaderEnd = 33;  // signature (8) + IHDR chunk (12 + 13)

// Pieces handed to the inflate stream, whose counters are 32-bit.
constexpr size_t kStreamPiece = size_t(1) << 30;

inline size_t piece(size_t left) { return left < kStreamPiece ? left : kStreamPiece; }

uint32_t check_zlib_header(const uint8_t* data, size_t size) {
    if (size < 2) return kZlibDataTooShort;
    if ((data[0] * 256u + data[1]) % 31 != 0) return kZlibHeaderCheck;
    if ((data[0] & 15) != 8 || data[0] >= 128) return kZlibHeaderMethod;
    if (data[1] & 32) return kZlibPresetDictionary;
    return kOk;
}

uint32_t adler32_of(const uint8_t* data, size_t size) {
    uint32_t adler = checksum::adler32_update(0, nullptr, 0);
    for (size_t done = 0; done < size;) {
        size_t n = piece(size - done);
        adler = checksum::adler32_update(adler, data + done, uint32_t(n));
        done += n;
    }
    return adler;
}

// The Adler-32 trailer is read from the last 4 bytes of the zlib data, wherever the deflate
// stream itself ended.
uint32_t check_adler(const uint8_t* out, size_t out_size, const uint8_t* zlib_data, size_t zlib_size,
                     const PngDecompressSettings& settings) {
    if (settings.skip_adler_check) return kOk;
    if (zlib_size < 6) return kAdlerMismatch;
    return read_be32(zlib_data + zlib_size - 4) == adler32_of(out, out_size) ? kOk : kAdlerMismatch;
}

uint32_t inflate_failure(int rc) { return rc == zstream::zs_mem_error ? kOutOfMemory : kInflateFailed; }

// Feeds the deflate data after the 2-byte header to `stream` in 32-bit pieces.
struct InputFeed {
    const uint8_t* data;
    size_t size;
    size_t given = 0;
    void refill(zstream::zlib_stream& stream) {
        if (stream.avail_in == 0 && given < size) {
            stream.next_in = data + given;
            stream.avail_in = uint32_t(piece(size - given));
            given += stream.avail_in;
        }
    }
};

// A raw inflate stream that is always ended, whatever path leaves the function.
struct RawInflate {
    zstream::zlib_stream stream;
    int init_rc;
    RawInflate() {
        init_rc = zstream::init_inflate_stream_bits(&stream, -15, zstream::zs_version, int(sizeof(zstream::zlib_stream)));
    }
    ~RawInflate() {
        if (init_rc == zstream::zs_ok) zstream::end_inflate_stream(&stream);
    }
    // Ends the stream now: 0, or 83 when the library reports a failure.
    uint32_t end() {
        init_rc = -1;
        return zstream::end_inflate_stream(&stream) == zstream::zs_ok ? kOk : kOutOfMemory;
    }
};

// Joined IDAT data: grows to the needed size, or to 1.5 times it when twice the old capacity
// covers it, so that images split into many IDAT chunks are not reallocated for every chunk.
struct JoinedData {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    ~JoinedData() { std::free(data); }
    uint32_t append(const uint8_t* bytes, size_t n) {
        size_t needed = size + n;
        if (needed > capacity) {
            size_t grown_capacity = 2 * capacity >= needed ? needed + needed / 2 : needed;
            uint8_t* grown = static_cast<uint8_t*>(std::realloc(data, grown_capacity ? grown_capacity : 1));
            if (!grown) return kOutOfMemory;
            data = grown;
            capacity = grown_capacity;
        }
        if (n) std::memcpy(data + size, bytes, n);
        size = needed;
        return kOk;
    }
};

// Sizes of the scanline data IHDR implies (filter bytes included).
uint64_t expected_scanline_size(uint32_t width, uint32_t height, const PngInfo& info) {
    const uint32_t bpp = bits_per_pixel(info.color_mode);
    if (info.interlace_method == 0) return uint64_t(height) * (1 + (uint64_t(width) * bpp + 7) / 8);
    Adam7Layout layout;
    adam7_pass_layout(layout, width, height, bpp);
    return layout.filter_start[7];
}

// Walks the chunks after IHDR up to IEND, joining the IDAT data and reading PLTE and tRNS.
uint32_t walk_chunks(JoinedData& idat, ZelkPNGState& state, const uint8_t* png, size_t size) {
    PngInfo& info = state.png_info;
    PngColorMode& mode = info.color_mode;
    const PngDecoderSettings& settings = state.decoder_settings;
    const uint32_t sample_mask = (1u << mode.bit_depth) - 1;  // depth is 1 to 16 here
    int position_class = 1;  // 1 before PLTE, 2 after PLTE, 3 after the first IDAT
    bool unknown_seen = false;
    size_t position = kHeaderEnd;
    for (;;) {
        if (size - position < 12) return kChunkHeaderPastEnd;
        const uint8_t* chunk = png + position;
        const uint32_t length = chunk_data_length(chunk);
        if (length > kMaxChunkLength) return kChunkLengthTooLarge;
        if (uint64_t(length) + 12 > size - position) return kChunkPastEnd;
        const uint8_t* data = chunk_payload(chunk);
        bool end = false;

        if (chunk_type_is(chunk, "IDAT")) {
            uint32_t code = idat.append(data, length);
            if (code != kOk) return code;
            position_class = 3;
        } else if (chunk_type_is(chunk, "IEND")) {
            end = true;
        } else if (chunk_type_is(chunk, "PLTE")) {
            palette_release(mode);
            const uint32_t entries = length / 3;
            if (entries > 256) return kBadPalette;
            if (entries) {
                mode.palette = static_cast<uint8_t*>(std::malloc(size_t(entries) * 4));
                if (!mode.palette) return kOutOfMemory;
                for (uint32_t i = 0; i < entries; ++i) {
                    mode.palette[i * 4] = data[i * 3];
                    mode.palette[i * 4 + 1] = data[i * 3 + 1];
                    mode.palette[i * 4 + 2] = data[i * 3 + 2];
                    mode.palette[i * 4 + 3] = 255;
                }
                mode.palette_size = entries;
            }
            position_class = 2;
        } else if (chunk[4] == 'I' || chunk[4] == 'P') {
            return kUnknownCriticalChunk;  // a second IHDR, or a critical type we do not know
        } else if (chunk_type_is(chunk, "tRNS")) {
            switch (mode.color_type) {
                case kColorPalette:
                    if (length > mode.palette_size) return kBadPalette;
                    for (uint32_t i = 0; i < length; ++i) mode.palette[i * 4 + 3] = data[i];
                    break;
                // Below 16 bits only the low bits of a key sample count (PNG standard, 11.3.2.1).
                case kColorGrey:
                    if (length == 2) {
                        mode.key_defined = 1;
                        mode.key_red = mode.key_green = mode.key_blue = (data[0] * 256u + data[1]) & sample_mask;
                    }
                    break;
                case kColorRgb:
                    if (length == 6) {
                        mode.key_defined = 1;
                        mode.key_red = (data[0] * 256u + data[1]) & sample_mask;
                        mode.key_green = (data[2] * 256u + data[3]) & sample_mask;
                        mode.key_blue = (data[4] * 256u + data[5]) & sample_mask;
                    }
                    break;
                default:
                    return kTrnsWithAlpha;
            }
        } else {
            if (!chunk_is_ancillary(chunk)) return kUnknownCriticalChunk;
            unknown_seen = true;
            if (settings.keep_unknown_chunks) {
                const int slot = position_class - 1;
                uint32_t code = chunk_append_copy(&info.unknown_chunks[slot], &info.unknown_chunk_sizes[slot], chunk);
                if (code != kOk) return code;
            }
        }

        // Once an unknown ancillary chunk has been met, no later CRC is compared.
        if (!settings.skip_crc_check && !unknown_seen && chunk_crc_mismatch(chunk)) return kCrcMismatch;
        if (end) return kOk;
        position += size_t(length) + 12;
    }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Inflate.

uint32_t inflate_zlib_exact(uint8_t* out, size_t expected, const uint8_t* zlib_data, size_t zlib_size,
                            const PngDecompressSettings& settings) {
    uint32_t code = check_zlib_header(zlib_data, zlib_size);
    if (code != kOk) return code;
    RawInflate inflater;
    if (inflater.init_rc != zstream::zs_ok) return kOutOfMemory;
    zstream::zlib_stream& stream = inflater.stream;
    InputFeed input{zlib_data + 2, zlib_size - 2};

    size_t produced = 0;
    uint8_t probe = 0;  // one byte of room past the image: output landing here is too much
    for (;;) {
        input.refill(stream);
        const bool full = produced == expected;
        stream.next_out = full ? &probe : out + produced;
        stream.avail_out = full ? 1 : uint32_t(piece(expected - produced));
        const uint32_t room = stream.avail_out, offered = stream.avail_in;
        const int rc = zstream::inflate_step(&stream, zstream::zs_sync_flush);
        const size_t made = room - stream.avail_out;
        if (full && made) return kInflatedSizeMismatch;
        produced += made;
        if (rc == zstream::zs_stream_end) break;
        // A step that reports success must have moved; one that did not would repeat forever.
        if (rc == zstream::zs_ok && (made || stream.avail_in != offered)) continue;
        // zs_buf_error (no progress) means the data ended before the stream did.
        return inflate_failure(rc);
    }
    code = inflater.end();
    if (code != kOk) return code;
    code = check_adler(out, produced, zlib_data, zlib_size, settings);
    if (code != kOk) return code;
    return produced == expected ? kOk : kInflatedSizeMismatch;
}

uint32_t inflate_zlib_stream(uint8_t** buffer, size_t* size, const uint8_t* zlib_data, size_t zlib_size,
                             const PngDecompressSettings& settings, uint32_t piece_size) {
    uint32_t code = check_zlib_header(zlib_data, zlib_size);
    if (code != kOk) return code;
    if (piece_size == 0) piece_size = 1;
    uint8_t* scratch = static_cast<uint8_t*>(std::malloc(piece_size));
    if (!scratch) return kOutOfMemory;
    struct Free {
        uint8_t* p;
        ~Free() { std::free(p); }
    } scratch_owner{scratch};
    RawInflate inflater;
    if (inflater.init_rc != zstream::zs_ok) return kOutOfMemory;
    zstream::zlib_stream& stream = inflater.stream;
    InputFeed input{zlib_data + 2, zlib_size - 2};
    const size_t start = *size;

    for (;;) {
        input.refill(stream);
        stream.next_out = scratch;
        stream.avail_out = piece_size;
        const uint32_t offered = stream.avail_in;
        const int rc = zstream::inflate_step(&stream, zstream::zs_sync_flush);
        const size_t made = piece_size - stream.avail_out;
        if (made) {
            if (made > SIZE_MAX - *size) return kSizeOverflow;
            uint8_t* grown = static_cast<uint8_t*>(std::realloc(*buffer, *size + made));
            if (!grown) return kOutOfMemory;
            std::memcpy(grown + *size, scratch, made);
            *buffer = grown;
            *size += made;
        }
        if (rc == zstream::zs_stream_end) break;
        if (rc == zstream::zs_ok && (made || stream.avail_in != offered)) continue;
        return inflate_failure(rc);
    }
    code = inflater.end();
    if (code != kOk) return code;
    return check_adler(*buffer + start, *size - start, zlib_data, zlib_size, settings);
}

// ------------------------------------------------------------------------------------------------
// Header and chunks.

uint32_t read_png_header(uint32_t& width, uint32_t& height, ZelkPNGState& state, const uint8_t* png,
                         size_t size) {
    PngInfo& info = state.png_info;
    if (!png || size == 0) return state.error = kNoData;
    if (size < kHeaderEnd) return state.error = kDataTooShort;
    info_release(info);
    info = PngInfo();
    if (std::memcmp(png, kPngSignature, 8) != 0) return state.error = kBadSignature;
    if (chunk_data_length(png + 8) != 13) return state.error = kBadIhdrLength;
    if (!chunk_type_is(png + 8, "IHDR")) return state.error = kFirstChunkNotIhdr;
    width = read_be32(png + 16);
    height = read_be32(png + 20);
    info.color_mode.bit_depth = png[24];
    info.color_mode.color_type = png[25];
    info.compression_method = png[26];
    info.filter_method = png[27];
    info.interlace_method = png[28];
    if (width == 0 || height == 0) return state.error = kZeroDimension;
    if (!state.decoder_settings.skip_crc_check && checksum::crc32_update(0, png + 12, 17) != read_be32(png + 29))
        return state.error = kCrcMismatch;
    if (info.compression_method != 0) return state.error = kBadCompressionMethod;
    if (info.filter_method != 0) return state.error = kBadFilterMethod;
    if (info.interlace_method > 1) return state.error = kBadInterlaceMethod;
    return state.error = validate_color_depth(info.color_mode.color_type, info.color_mode.bit_depth);
}

void decode_png_chunks(uint8_t** out, uint32_t& width, uint32_t& height, ZelkPNGState& state,
                       const uint8_t* png, size_t size) {
    *out = nullptr;
    if (read_png_header(width, height, state, png, size) != kOk) return;
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels > kMaxPixels) {
        state.error = kImageTooLarge;
        return;
    }

    JoinedData idat;
    state.error = walk_chunks(idat, state, png, size);
    if (state.error != kOk) return;
    const PngInfo& info = state.png_info;
    // A palette image needs its palette; without one every pixel would be made up.
    if (info.color_mode.color_type == kColorPalette && info.color_mode.palette_size == 0) {
        state.error = kMissingPalette;
        return;
    }

    const uint64_t expected = expected_scanline_size(width, height, info);
    // Data that cannot inflate to the rows IHDR implies is refused as the inflate would refuse
    // it, but before the rows' memory is taken.
    state.error = check_zlib_header(idat.data, idat.size);
    if (state.error != kOk) return;
    if (!zlib_data_can_hold(idat.size, expected)) {
        state.error = kInflatedSizeMismatch;
        return;
    }
    uint8_t* scanlines = static_cast<uint8_t*>(std::malloc(size_t(expected)));
    if (!scanlines) {
        state.error = kOutOfMemory;
        return;
    }
    struct Free {
        uint8_t* p;
        ~Free() { std::free(p); }
    } scanline_owner{scanlines};
    state.error = inflate_zlib_exact(scanlines, size_t(expected), idat.data, idat.size, state.decoder_settings.inflate_settings);
    std::free(idat.data);
    idat.data = nullptr;
    if (state.error != kOk) return;

    const uint64_t raw_size = raw_image_size(width, height, info.color_mode);
    if (info.interlace_method == 0) {
        // Rows are unfiltered (and unpadded) in place, moving left: the raw image ends up at the
        // start of the scanline buffer, which is handed out. This spares a second image-sized
        // buffer on the common path.
        state.error = rows_to_image(scanlines, scanlines, width, height, info);
        const uint64_t used_bits = uint64_t(width) * height * bits_per_pixel(info.color_mode);
        if (used_bits % 8) scanlines[raw_size - 1] &= uint8_t(0xFF00u >> (used_bits % 8));
        *out = scanlines;
        scanline_owner.p = nullptr;
        return;
    }
    *out = static_cast<uint8_t*>(std::calloc(raw_size ? size_t(raw_size) : 1, 1));
    if (!*out) {
        state.error = kOutOfMemory;
        return;
    }
    state.error = rows_to_image(*out, scanlines, width, height, info);
}

// ------------------------------------------------------------------------------------------------
// Entry points.

namespace {

// Decodes and checks what the conversion needs. On success *image holds the file's own mode.
uint32_t decode_own_mode(uint8_t** image, uint32_t& width, uint32_t& height, ZelkPNGState& state,
                         const uint8_t* png, size_t size) {
    decode_png_chunks(image, width, height, state, png, size);
    if (state.error != kOk) {
        std::free(*image);
        *image = nullptr;
        return state.error;
    }
    if (!state.decoder_settings.convert_to_raw) {
        if (copy_color_mode(state.raw_mode, state.png_info.color_mode) != kOk) {
            std::free(*image);
            *image = nullptr;
            return state.error = kOutOfMemory;
        }
    }
    return kOk;
}

// Conversion needed at all, and allowed? 0 = hand the image out as it is, 1 = convert, or 56.
uint32_t conversion_needed(const ZelkPNGState& state, bool& convert) {
    convert = state.decoder_settings.convert_to_raw && !same_color_mode(state.raw_mode, state.png_info.color_mode);
    if (!convert) return kOk;
    const PngColorMode& target = state.raw_mode;
    if (target.color_type != kColorRgb && target.color_type != kColorRgba && target.bit_depth != 8)
        return kUnsupportedRawMode;
    return kOk;
}

}  // namespace

uint32_t decode_png_with_state(uint8_t** out, uint32_t& width, uint32_t& height, ZelkPNGState& state,
                               const uint8_t* png, size_t size) {
    *out = nullptr;
    uint8_t* image = nullptr;
    uint32_t code = decode_own_mode(&image, width, height, state, png, size);
    if (code != kOk) return code;
    bool convert = false;
    code = conversion_needed(state, convert);
    if (code != kOk || !convert) {
        if (code != kOk) std::free(image);
        else *out = image;
        return code;
    }
    const uint64_t raw_size = raw_image_size(width, height, state.raw_mode);
    uint8_t* converted = static_cast<uint8_t*>(std::malloc(raw_size ? size_t(raw_size) : 1));
    if (!converted) {
        std::free(image);
        return state.error = kOutOfMemory;
    }
    code = convert_pixels(converted, image, state.raw_mode, state.png_info.color_mode, width, height);
    std::free(image);
    if (code != kOk) {
        std::free(converted);
        return state.error = code;
    }
    *out = converted;
    return kOk;
}

uint32_t decode_png_pointer_to_vector(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height,
                                      State& state, const uint8_t* png, size_t size) {
    uint8_t* image = nullptr;
    uint32_t code = decode_own_mode(&image, width, height, state, png, size);
    if (code != kOk) return code;
    struct Free {
        uint8_t* p;
        ~Free() { std::free(p); }
    } image_owner{image};
    bool convert = false;
    code = conversion_needed(state, convert);
    if (code != kOk) return code;

    // Converted (or copied) straight into the caller's vector, after what it already holds.
    const size_t old_size = out.size();
    const uint64_t raw_size = raw_image_size(width, height, state.raw_mode);
    try {
        out.resize(old_size + size_t(raw_size));
    } catch (...) {
        return state.error = kOutOfMemory;
    }
    if (!convert) {
        if (raw_size) std::memcpy(out.data() + old_size, image, size_t(raw_size));
        return kOk;
    }
    code = convert_pixels(out.data() + old_size, image, state.raw_mode, state.png_info.color_mode, width, height);
    if (code != kOk) {
        out.resize(old_size);
        return state.error = code;
    }
    return kOk;
}

uint32_t decode_png_to_vector(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height, State& state,
                              const std::vector<uint8_t>& png) {
    return decode_png_pointer_to_vector(out, width, height, state, png.data(), png.size());
}

uint32_t decode_png_with_mode(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height, const uint8_t* png,
                              size_t size, uint32_t color_type, uint32_t bit_depth) {
    State state;
    state.raw_mode.color_type = color_type;
    state.raw_mode.bit_depth = bit_depth;
    return decode_png_pointer_to_vector(out, width, height, state, png, size);
}

uint32_t decode_png_vector_with_mode(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height,
                                     const std::vector<uint8_t>& png, uint32_t color_type, uint32_t bit_depth) {
    return decode_png_with_mode(out, width, height, png.data(), png.size(), color_type, bit_depth);
}

uint32_t decode_png_buffer(uint8_t** out, uint32_t& width, uint32_t& height, const uint8_t* png, size_t size,
                           uint32_t color_type, uint32_t bit_depth) {
    ZelkPNGState state;
    state_defaults(state);
    state.raw_mode.color_type = color_type;
    state.raw_mode.bit_depth = bit_depth;
    uint32_t code = decode_png_with_state(out, width, height, state, png, size);
    state_release(state);
    return code;
}

}  // namespace zelkpng
