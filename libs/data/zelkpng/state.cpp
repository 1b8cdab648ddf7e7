// The codec's state records: defaults, release, deep copies, colour-mode helpers and the text
// lists of PngInfo. Every buffer here comes from malloc; a failed allocation is error 83 and
// leaves the record as it was.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "zelkpng_internal.h"

namespace zelkpng {
namespace {

constexpr size_t kPaletteBytes = 256 * 4;

// Returns a malloc'd copy including the terminating zero, or null when allocation fails; `text`
// must not be null, which is why push_texts substitutes "" for null values.
char* copy_text(const char* text) {
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

// Frees each of the first `count` strings and then the array itself; a null array is skipped, so a
// record whose list was never grown releases cleanly.
void free_texts(char** texts, uint64_t count) {
    if (!texts) return;
    for (uint64_t i = 0; i < count; ++i) std::free(texts[i]);
    std::free(texts);
}

// Grows each of `count_arrays` parallel text arrays by one entry holding a copy of `values[i]`.
// All or nothing: on failure every array keeps its old contents.
uint32_t push_texts(char*** arrays[], const char* const values[], int count_arrays, uint64_t& count) {
    // The scratch arrays hold four slots, so `count_arrays` must be at most 4; info_add_itext uses
    // exactly four.
    char* copies[4] = {};
    char** grown[4] = {};
    bool ok = true;
    for (int i = 0; i < count_arrays && ok; ++i) {
        copies[i] = copy_text(values[i] ? values[i] : "");
        // Each array is rebuilt one entry larger rather than reallocated in place, so the old
        // array stays intact until every allocation has succeeded.
        grown[i] = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
        ok = copies[i] && grown[i];
    }
    if (!ok) {
        // Unset slots are still null from the zero initialisation, and free on null does nothing,
        // so this loop can clear every slot whatever the point of failure.
        for (int i = 0; i < count_arrays; ++i) {
            std::free(copies[i]);
            std::free(grown[i]);
        }
        return kOutOfMemory;
    }
    for (int i = 0; i < count_arrays; ++i) {
        // With count 0 the old array may be null, so memcpy is skipped rather than given a null
        // source.
        if (count) std::memcpy(grown[i], *arrays[i], count * sizeof(char*));
        grown[i][count] = copies[i];
        // Only the pointer array is freed; its strings now belong to the grown array.
        std::free(*arrays[i]);
        *arrays[i] = grown[i];
    }
    // A single shared count keeps the parallel arrays in step, so it is raised once, after every
    // array has grown.
    ++count;
    return kOk;
}

uint32_t copy_bytes(uint8_t** destination, const uint8_t* source, size_t size) {
    *destination = nullptr;
    // A null source or zero size leaves *destination null and counts as success; info_copy relies
    // on this to leave the matching size at 0.
    if (!source || size == 0) return kOk;
    *destination = static_cast<uint8_t*>(std::malloc(size));
    if (!*destination) return kOutOfMemory;
    std::memcpy(*destination, source, size);
    return kOk;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// State.

State::State(const State& other) : ZelkPNGState() {
    // On failure state_copy leaves the freshly constructed state untouched, so only the error code
    // marks the copy as incomplete.
    if (state_copy(*this, other) != kOk) error = kOutOfMemory;
}

State& State::operator=(const State& other) {
    // Self-assignment returns early inside state_copy; on failure the old contents stay and only
    // `error` changes.
    if (state_copy(*this, other) != kOk) error = kOutOfMemory;
    return *this;
}

State::~State() {
    // state_release frees only the raw mode's palette and the info, so the encoded mode's palette
    // is released here separately.
    palette_release(encoded_mode);
    state_release(*this);
}

void state_defaults(ZelkPNGState& state) {
    // Each member is overwritten with fresh defaults; nothing is freed, so any buffers the state
    // held before are not released here.
    state.decoder_settings = PngDecoderSettings();
    encoder_settings_defaults(state.encoder_settings);
    color_mode_defaults(state.raw_mode);
    state.png_info = PngInfo();
    color_mode_defaults(state.encoded_mode);
    // kFreshState marks that no operation has run yet, as error_text reports.
    state.error = kFreshState;
}

void state_release(ZelkPNGState& state) {
    palette_release(state.raw_mode);
    info_release(state.png_info);
}

uint32_t state_copy(ZelkPNGState& destination, const ZelkPNGState& source) {
    // Without this check, releasing the destination's buffers below would also free the source's.
    if (&destination == &source) return kOk;
    PngColorMode raw, encoded;
    PngInfo info;
    // All three deep copies are made into locals before the destination is touched, so a failure
    // leaves the destination exactly as it was.
    if (copy_color_mode(raw, source.raw_mode) != kOk || copy_color_mode(encoded, source.encoded_mode) != kOk ||
        info_copy(info, source.png_info) != kOk) {
        // info_copy frees its own partial result, so only the two palettes need freeing here; one
        // that was never allocated is null and freeing it does nothing.
        palette_release(raw);
        palette_release(encoded);
        return kOutOfMemory;
    }
    // The old buffers are released only after every copy has succeeded, and the new ones are then
    // moved in by plain assignment.
    palette_release(destination.raw_mode);
    palette_release(destination.encoded_mode);
    info_release(destination.png_info);
    destination.decoder_settings = source.decoder_settings;
    destination.encoder_settings = source.encoder_settings;
    destination.raw_mode = raw;
    destination.png_info = info;
    destination.encoded_mode = encoded;
    destination.error = source.error;
    return kOk;
}

void encoder_settings_defaults(PngEncoderSettings& settings) { settings = PngEncoderSettings(); }
void compress_settings_defaults(PngCompressSettings& settings) { settings = PngCompressSettings(); }
// Only the Adler flag is reset; any other fields of the decompress settings keep their values.
void decompress_settings_defaults(PngDecompressSettings& settings) { settings.skip_adler_check = 0; }

// ------------------------------------------------------------------------------------------------
// Colour modes.

void color_mode_defaults(PngColorMode& mode) { mode = PngColorMode(); }

void palette_release(PngColorMode& mode) {
    std::free(mode.palette);
    // The pointer and size are reset so that a second release or a later palette_push starts from
    // an empty palette.
    mode.palette = nullptr;
    mode.palette_size = 0;
}

uint32_t copy_color_mode(PngColorMode& destination, const PngColorMode& source) {
    if (&destination == &source) return kOk;
    palette_release(destination);
    // Plain assignment also copies the source's palette pointer, so it is cleared on the next line
    // to stop the two modes sharing one buffer.
    destination = source;
    destination.palette = nullptr;
    if (!source.palette) return kOk;
    // The palette is always allocated at the full 256 entries of 4 bytes, zero-filled, so
    // palette_push can append later without reallocating.
    destination.palette = static_cast<uint8_t*>(std::calloc(kPaletteBytes, 1));
    if (!destination.palette) {
        destination.palette_size = 0;
        // A source with a palette buffer but size 0 loses nothing, so a failed allocation then
        // counts as success with no palette.
        return source.palette_size ? kOutOfMemory : kOk;
    }
    // A palette_size above 256 is clamped to 256 because the new buffer holds only 256 entries.
    uint64_t entries = source.palette_size < 256 ? source.palette_size : 256;
    std::memcpy(destination.palette, source.palette, entries * 4);
    destination.palette_size = entries;
    return kOk;
}

uint32_t palette_push(PngColorMode& mode, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    if (!mode.palette) {
        // The same full-size zeroed buffer as copy_color_mode, so every index below 256 stays
        // within it.
        mode.palette = static_cast<uint8_t*>(std::calloc(kPaletteBytes, 1));
        if (!mode.palette) return kOutOfMemory;
        mode.palette_size = 0;
    }
    // A full palette returns kBadPaletteSize and leaves the mode unchanged.
    if (mode.palette_size >= 256) return kBadPaletteSize;
    uint8_t* entry = mode.palette + mode.palette_size * 4;
    entry[0] = red;
    entry[1] = green;
    entry[2] = blue;
    entry[3] = alpha;
    ++mode.palette_size;
    return kOk;
}

bool same_color_mode(const PngColorMode& a, const PngColorMode& b) {
    if (a.color_type != b.color_type || a.bit_depth != b.bit_depth) return false;
    if (a.key_defined != b.key_defined) return false;
    // Key colours are compared only when a key is defined; otherwise stale key values do not
    // matter.
    if (a.key_defined &&
        (a.key_red != b.key_red || a.key_green != b.key_green || a.key_blue != b.key_blue))
        return false;
    if (a.palette_size != b.palette_size) return false;
    // Two empty palettes match whatever their pointers hold.
    if (a.palette_size == 0) return true;
    // With a nonzero size, a missing palette matches only another missing one and is never read.
    if (!a.palette || !b.palette) return a.palette == b.palette;
    return std::memcmp(a.palette, b.palette, a.palette_size * 4) == 0;
}

bool is_grey_type(const PngColorMode& mode) {
    return mode.color_type == kColorGrey || mode.color_type == kColorGreyAlpha;
}
bool has_alpha_channel(const PngColorMode& mode) {
    return mode.color_type == kColorGreyAlpha || mode.color_type == kColorRgba;
}

bool palette_has_translucency(const PngColorMode& mode) {
    for (uint64_t i = 0; i < mode.palette_size; ++i)
        if (mode.palette[i * 4 + 3] != 255) return true;
    return false;
}

uint32_t validate_color_depth(uint32_t color_type, uint32_t bit_depth) {
    switch (color_type) {
        case kColorGrey:
            // These are the bit depths the PNG standard allows for each colour type; an unknown
            // colour type reports kBadColorType rather than kBadBitDepth.
            return (bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 || bit_depth == 16)
                       ? kOk
                       : kBadBitDepth;
        case kColorPalette:
            return (bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8) ? kOk : kBadBitDepth;
        case kColorRgb:
        case kColorGreyAlpha:
        case kColorRgba:
            return (bit_depth == 8 || bit_depth == 16) ? kOk : kBadBitDepth;
        default:
            return kBadColorType;
    }
}

uint32_t channel_count(uint32_t color_type) {
    // Indexed by colour type; indices 1 and 5 are not colour types and give 0, so their
    // bits_per_pixel is 0 as well.
    static constexpr uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    return color_type < 7 ? kChannels[color_type] : 0;
}

// For example, RGBA (type 6, 4 channels) at 16 bits gives 64, and palette (1 channel) at 4 bits
// gives 4.
uint32_t bits_per_pixel(const PngColorMode& mode) { return channel_count(mode.color_type) * mode.bit_depth; }

uint64_t raw_image_size(uint32_t width, uint32_t height, const PngColorMode& mode) {
    // Colour types above 6 have no channel count and give size 0.
    if (mode.color_type > 6) return 0;
    // The product is taken in 64 bits so that two 32-bit dimensions cannot overflow it.
    uint64_t pixels = uint64_t(width) * height;
    uint64_t bpp = bits_per_pixel(mode);
    // Split so that the product cannot overflow 64 bits: (pixels * bpp + 7) / 8.
    return (pixels / 8) * bpp + ((pixels % 8) * bpp + 7) / 8;
}

// ------------------------------------------------------------------------------------------------
// Info.

void info_release(PngInfo& info) {
    // Every pointer is nulled and every count zeroed after freeing, so the record can be released
    // again or reused.
    palette_release(info.color_mode);
    free_texts(info.text_keys, info.text_count);
    free_texts(info.text_strings, info.text_count);
    info.text_keys = info.text_strings = nullptr;
    info.text_count = 0;
    free_texts(info.itext_keys, info.itext_count);
    free_texts(info.itext_languages, info.itext_count);
    free_texts(info.itext_translated_keys, info.itext_count);
    free_texts(info.itext_strings, info.itext_count);
    info.itext_keys = info.itext_languages = info.itext_translated_keys = info.itext_strings = nullptr;
    info.itext_count = 0;
    // There are three unknown-chunk slots; each buffer and its size are cleared together.
    for (int i = 0; i < 3; ++i) {
        std::free(info.unknown_chunks[i]);
        info.unknown_chunks[i] = nullptr;
        info.unknown_chunk_sizes[i] = 0;
    }
}

uint32_t info_copy(PngInfo& destination, const PngInfo& source) {
    // Releasing the destination below would otherwise free the very lists being copied.
    if (&destination == &source) return kOk;
    // Everything is built in a local record first, so a failure partway leaves the destination
    // untouched.
    PngInfo copy;
    copy.compression_method = source.compression_method;
    copy.filter_method = source.filter_method;
    copy.interlace_method = source.interlace_method;
    copy.has_background = source.has_background;
    copy.background_red = source.background_red;
    copy.background_green = source.background_green;
    copy.background_blue = source.background_blue;
    uint32_t code = copy_color_mode(copy.color_mode, source.color_mode);
    for (uint64_t i = 0; i < source.text_count && code == kOk; ++i)
        code = info_add_text(copy, source.text_keys[i], source.text_strings[i]);
    for (uint64_t i = 0; i < source.itext_count && code == kOk; ++i)
        code = info_add_itext(copy, source.itext_keys[i], source.itext_languages[i],
                              source.itext_translated_keys[i], source.itext_strings[i]);
    for (int i = 0; i < 3 && code == kOk; ++i) {
        code = copy_bytes(&copy.unknown_chunks[i], source.unknown_chunks[i], source.unknown_chunk_sizes[i]);
        // The size is copied only when a buffer was made, so a null source or a zero size leaves
        // both the pointer and the size empty.
        if (code == kOk && copy.unknown_chunks[i]) copy.unknown_chunk_sizes[i] = source.unknown_chunk_sizes[i];
    }
    if (code != kOk) {
        // Frees whatever the partial copy had allocated before the failure.
        info_release(copy);
        return code;
    }
    info_release(destination);
    // A shallow assignment: the destination takes ownership of the copy's freshly allocated
    // buffers.
    destination = copy;
    return kOk;
}

uint32_t info_add_text(PngInfo& info, const char* key, const char* text) {
    // Keys and strings grow together under the one text_count, so entry i of each array belongs to
    // the same text.
    char*** arrays[] = {&info.text_keys, &info.text_strings};
    const char* values[] = {key, text};
    return push_texts(arrays, values, 2, info.text_count);
}

uint32_t info_add_itext(PngInfo& info, const char* key, const char* language, const char* translated_key,
                        const char* text) {
    // All four arrays grow or none does, so they always keep the length itp_count gives them.
    char*** arrays[] = {&info.itext_keys, &info.itext_languages, &info.itext_translated_keys, &info.itext_strings};
    const char* values[] = {key, language, translated_key, text};
    return push_texts(arrays, values, 4, info.itext_count);
}

// Returns a string literal with static storage, which must not be freed.
const char* empty_text() { return ""; }

int compare_distinct_colors(uint32_t a, uint32_t b) {
    // The palette ordering sorts distinct colours only; equality means its invariant broke.
    if (a == b) {
        // The assert fires only in debug builds; the abort also stops release builds, where NDEBUG
        // removes the assert.
        assert(a != b);
        std::abort();
    }
    // Orders by plain unsigned value; for example, 5 against 9 gives -1.
    return a < b ? -1 : 1;
}

const char* error_text(uint32_t code) {
    // Codes not listed here fall through to "unknown error"; every result is a string literal that
    // the caller must not free.
    switch (code) {
    case kOk: return "ok";
    case kFreshState: return "no operation has run yet";
    case kZlibHeaderCheck: return "zlib header check fails";
    case kZlibHeaderMethod: return "zlib method or window not allowed";
    case kZlibPresetDictionary: return "zlib preset dictionary";
    case kDataTooShort: return "data too short for a PNG";
    case kBadSignature: return "not a PNG signature";
    case kFirstChunkNotIhdr: return "first chunk is not IHDR";
    case kChunkHeaderPastEnd: return "chunk header past the end";
    case kBadColorType: return "invalid colour type";
    case kBadCompressionMethod: return "invalid compression method";
    case kBadFilterMethod: return "invalid filter method";
    case kBadInterlaceMethod: return "invalid interlace method";
    case kBadFilterType: return "invalid row filter type";
    case kBadBitDepth: return "invalid bit depth for the colour type";
    case kBadPalette: return "palette or its transparency too long";
    case kTrnsWithAlpha: return "tRNS in an image with alpha";
    case kNoData: return "no data";
    case kZlibDataTooShort: return "zlib data too short";
    case kUnsupportedRawMode: return "conversion target not supported";
    case kCrcMismatch: return "chunk CRC mismatch";
    case kAdlerMismatch: return "zlib Adler-32 mismatch";
    case kBadBlockType: return "invalid deflate block type setting";
    case kChunkLengthTooLarge: return "chunk length of 2^31 or more";
    case kChunkPastEnd: return "chunk reaches past the end";
    case kBadPaletteSize: return "palette of 0 or more than 256 entries";
    case kUnknownCriticalChunk: return "unknown critical chunk";
    case kEncodeBadInterlace: return "invalid interlace method for the encoder";
    case kSizeOverflow: return "size overflow";
    case kFileError: return "file error";
    case kOutOfMemory: return "out of memory";
    case kImageBufferTooSmall: return "image buffer too small";
    case kBadFilterStrategy: return "invalid filter strategy or row filter list";
    case kInflatedSizeMismatch: return "image data inflates to the wrong size";
    case kImageTooLarge: return "image too large";
    case kZeroDimension: return "zero width or height";
    case kBadIhdrLength: return "IHDR of the wrong length";
    case kInflateFailed: return "image data does not inflate";
    case kMissingPalette: return "palette image without PLTE";
    default: return "unknown error";
    }
}

}  // namespace zelkpng
