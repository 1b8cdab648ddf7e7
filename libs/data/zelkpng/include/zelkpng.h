// zelkpng: the PNG codec. One explicit state record per decode or encode (`State`), plain
// functions over its records, numeric error codes, no process-wide state and no exceptions.
// Buffers owned by the records come from malloc and are released with free. This is the
// codec's public face: the records, the error codes, the chunk accessors, the decoder and
// encoder entry points and whole-file reading and writing. The deflate engine of an encode is
// the caller's, handed over as a RawDeflateHook.
//
// Pixel buffers ("raw" images) have no row padding: pixels follow one another across row ends,
// 16-bit samples are big-endian and samples below 8 bits are packed from the most significant
// bit down (the sample layout of the PNG standard, without the per-row byte alignment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelkpng {

// ---------------------------------------------------------------------------------------------
// Error codes. Every decode and encode returns one of these and leaves it in `State::error`;
// a deflate hook's own non-zero code is passed through unchanged.
enum ErrorCode : uint32_t {
    kOk = 0,
    kFreshState = 1,              // constructed, no operation has run yet
    kZlibHeaderCheck = 24,        // (CMF * 256 + FLG) is not a multiple of 31
    kZlibHeaderMethod = 25,       // compression method not 8, or window field above 7
    kZlibPresetDictionary = 26,   // preset-dictionary flag set
    kDataTooShort = 27,           // 1 to 32 bytes: no room for signature and IHDR
    kBadSignature = 28,
    kFirstChunkNotIhdr = 29,
    kChunkHeaderPastEnd = 30,     // also how data without IEND ends
    kBadColorType = 31,
    kBadCompressionMethod = 32,
    kBadFilterMethod = 33,
    kBadInterlaceMethod = 34,
    kBadFilterType = 36,          // a scanline's filter byte above 4
    kBadBitDepth = 37,
    kBadPalette = 38,             // PLTE above 256 entries, or palette tRNS longer than PLTE
    kTrnsWithAlpha = 42,          // tRNS in a grey-with-alpha or RGBA image
    kNoData = 48,
    kZlibDataTooShort = 53,
    kUnsupportedRawMode = 56,     // conversion target neither RGB/RGBA nor 8-bit
    kCrcMismatch = 57,
    kAdlerMismatch = 58,
    kBadBlockType = 61,           // encode with block_type above 2
    kChunkLengthTooLarge = 63,    // 2^31 or more
    kChunkPastEnd = 64,
    kBadPaletteSize = 68,         // encode with a palette of 0 or more than 256 entries
    kUnknownCriticalChunk = 69,
    kEncodeBadInterlace = 71,
    kSizeOverflow = 77,
    kFileError = 78,
    kOutOfMemory = 83,
    kImageBufferTooSmall = 84,
    kBadFilterStrategy = 88,
    kInflatedSizeMismatch = 91,   // the image data inflates to another size than IHDR implies
    kImageTooLarge = 92,          // width * height overflows 32 bits or exceeds kMaxPixels
    kZeroDimension = 93,
    kBadIhdrLength = 94,
    kInflateFailed = 95,
    kMissingPalette = 106,        // colour type 3 without a PLTE of at least one entry
};

// A short text for each code ("unknown error" for a code not in the list, such as a deflate
// hook's own).
const char* error_text(uint32_t code);

// A codec or deflate-hook error code as an 8-bit per-file result: 0 stays 0, codes that do not
// fit in 8 bits become 1 (never 0, which would read as success).
uint8_t error_result_byte(uint32_t code);

// Largest image the codec decodes, in pixels: width * height * 4 stays below 2^30.
constexpr uint64_t kMaxPixels = 268435455;

// Deflate (RFC 1951) codes at most 258 bytes with two bits, so zlib data of n bytes inflates to
// at most 1032 * n bytes: image data shorter than that cannot hold the image its header claims.
// The decoder refuses such data (kInflatedSizeMismatch) before it allocates for the image.
constexpr uint64_t kMaxInflateRatio = 1032;
// True when `compressed` bytes of zlib data can inflate to `inflated` bytes.
constexpr bool zlib_data_can_hold(uint64_t compressed, uint64_t inflated) {
    return inflated / kMaxInflateRatio <= compressed;
}

// ---------------------------------------------------------------------------------------------
// Records.

// PNG colour types: the colour-type byte of IHDR (PNG standard, 11.2.2). The types with an
// alpha channel are the two above kColorPalette.
enum PngColorType : uint32_t {
    kColorGrey = 0,
    kColorRgb = 2,
    kColorPalette = 3,
    kColorGreyAlpha = 4,
    kColorRgba = 6,
};

// A colour mode: PngColorType, bits per sample, palette and colour key. The mode owns `palette` (RGBA entries of 4 bytes); buffers
// made by copy_color_mode, palette_push and the encoder hold 256 entries whatever is in use.
// Key values are 16-bit range; grey modes use key_red alone.
struct PngColorMode {
    uint32_t color_type = kColorRgba;
    uint32_t bit_depth = 8;
    uint8_t* palette = nullptr;
    uint64_t palette_size = 0;
    uint32_t key_defined = 0;
    uint32_t key_red = 0;
    uint32_t key_green = 0;
    uint32_t key_blue = 0;
};

// The facts of one PNG file: header fields, colour mode (palette from PLTE and tRNS, key from
// tRNS), the background the encoder writes as bKGD, texts carried to the encoder, and the
// ancillary chunks kept whole (length, type, data, CRC) by their position: 0 before PLTE (or
// before the first IDAT when there is no PLTE), 1 between PLTE and the first IDAT, 2 after it.
struct PngInfo {
    uint32_t compression_method = 0;
    uint32_t filter_method = 0;
    uint32_t interlace_method = 0;  // 0 none, 1 Adam7
    PngColorMode color_mode;
    uint32_t has_background = 0;
    uint32_t background_red = 0;    // grey value or palette index for those modes
    uint32_t background_green = 0;
    uint32_t background_blue = 0;
    uint64_t text_count = 0;
    char** text_keys = nullptr;
    char** text_strings = nullptr;
    uint64_t itext_count = 0;
    char** itext_keys = nullptr;
    char** itext_languages = nullptr;
    char** itext_translated_keys = nullptr;
    char** itext_strings = nullptr;
    uint8_t* unknown_chunks[3] = {nullptr, nullptr, nullptr};
    size_t unknown_chunk_sizes[3] = {0, 0, 0};
};

struct PngDecompressSettings {
    uint32_t skip_adler_check = 0;  // 1: the zlib stream's Adler-32 is not compared
};

struct PngDecoderSettings {
    PngDecompressSettings inflate_settings;
    uint32_t skip_crc_check = 0;      // 1: chunk CRCs are not compared
    uint32_t convert_to_raw = 1;      // 0: hand out the file's own mode and copy it to raw_mode
    uint32_t reserved_flag = 0;
    uint32_t keep_unknown_chunks = 0; // 1: ancillary chunks go to PngInfo::unknown_chunks
};

struct PngCompressSettings;

// The caller's deflate engine. Turns `in` (the filtered image data) into raw DEFLATE (RFC 1951,
// no zlib header or trailer). On entry *out is null and *out_size 0. Returns 0 with a malloc'd
// buffer in *out and its size in *out_size (the codec frees it), or a non-zero code that becomes
// the encode's error.
using RawDeflateHook = uint32_t (*)(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                                    const PngCompressSettings* settings);

// Room for the deflate hook's own parameters (its engine and that engine's settings). It is a
// value inside the settings, not a pointer: a state copied for another thread carries its hook's
// parameters, and two states never share them. What the bytes mean is the hook's affair.
struct HookContext {
    uint8_t bytes[16] = {};
};

struct PngCompressSettings {
    uint32_t block_type = 2;  // 0 stored blocks; 1 or 2 the deflate hook; above 2 error 61
    uint32_t reserved_1 = 3;
    uint32_t reserved_2 = 128;
    uint32_t reserved_3 = 1;
    RawDeflateHook deflate_hook = nullptr;
    HookContext hook_context;  // for the hook's own use
};

struct PngEncoderSettings {
    PngCompressSettings deflate_settings;
    uint32_t auto_color_mode = 1;          // choose the smallest exact colour mode
    uint32_t clean_transparent = 1;        // transparent pixels take the filter's prediction
    uint32_t filter_strategy = 8;          // a FilterStrategy value
    const uint8_t* row_filters = nullptr;  // one filter type per row (caller-owned), strategy 6
    uint64_t row_filter_count = 0;         // entries in row_filters
    uint32_t emit_palette = 0;             // 1: write a palette also for truecolour output
    uint32_t reserved_4 = 1;
    uint32_t reserved_5 = 0;
};

// Selects and parameterises the palette ordering of an encode.
struct PaletteOrderSettings {
    int32_t key_source = 0;          // 0: the encoder computes luma/YUV keys itself
    int32_t start_from_largest = 0;  // 1: orderings start from the largest key
    int32_t key_kind = 0;
    int32_t strategy = 0;            // PaletteOrderStrategy 0 to 36; 0 keeps the palette's order
    float weights[4] = {0, 0, 0, 0}; // colour-distance weights; (int)weights[3] is a level too
};

// The codec state. Plain record with a do-nothing virtual destructor; `State` below owns and
// frees what the record points to. A ZelkPNGState on the stack is set up and torn down with
// state_defaults / state_release.
struct ZelkPNGState {
    PngDecoderSettings decoder_settings;
    PngEncoderSettings encoder_settings;
    PngColorMode raw_mode;      // the caller's pixel buffers: decode target, encode source
    PngInfo png_info;           // filled by the decoder, read by the encoder
    PngColorMode encoded_mode;  // the mode the last encode chose
    uint32_t error = kFreshState;

    ZelkPNGState() = default;
    virtual ~ZelkPNGState() {}

protected:
    ZelkPNGState(const ZelkPNGState&) = default;
    ZelkPNGState& operator=(const ZelkPNGState&) = default;
};

// The state callers use: frees its palettes and info on destruction, and copies deeply (a copy
// that cannot get its memory is left with every default and error 83).
class State : public ZelkPNGState {
public:
    State() = default;
    State(const State& other);
    State& operator=(const State& other);
    ~State() override;
};

// How the encoder chooses the filter type of each row (PngEncoderSettings::filter_strategy).
// Values above 14 are accepted only with an image whose per-image deflate tuning asks for
// trials: they then run trials at level 1 with the RLE strategy and the image's tuning.
enum FilterStrategy : uint32_t {
    kFilterNone = 0,            // 0 to 4: that filter type for every row
    kFilterSub = 1,
    kFilterUp = 2,
    kFilterAverage = 3,
    kFilterPaeth = 4,
    kFilterRowTrialsLevel9 = 5,      // each candidate row deflated alone, level 9, filtered strategy
    kFilterCallerRows = 6,           // PngEncoderSettings::row_filters, one type per row
    kFilterMinimumSum = 7,           // smallest sum of signed bytes
    kFilterEntropy = 8,              // largest entropy-based score of the byte histogram
    kFilterRowTrialsRle = 9,         // each candidate row deflated alone, level 1, RLE
    kFilterStreamTrialsLevel9 = 10,  // each candidate sized against the running stream, level 9
    kFilterStreamTrialsRle = 11,     // the same at level 1 with RLE
    kFilterStreamTrialsRleLight = 12,
    kFilterRowTrialsRleLight = 13,
    kFilterRowTrialsRleMinimal = 14,
};

// Palette orderings (PaletteOrderSettings::strategy), applied when the encoder writes a palette
// that holds exactly the image's colours (images of more than 3 colours).
enum PaletteOrderStrategy : int32_t {
    kPaletteKeepOrder = 0,
    kPaletteYuvSort = 1,          // by luma, U, V (or descending), translucent entries first
    kPaletteNearestChain = 2,     // chain of nearest colours from entry 0, translucent entries first
    kPaletteWeightedChain = 3,    // chain by weighted distance from the smallest (largest) key
    kPaletteOpacitySort = 4,      // translucent entries first, index order kept
    kPaletteGreedyFirst = 5,      // 5 to 9: weighted greedy selection, variants 1 to 5
    kPaletteGreedyLast = 9,
    kPaletteAdjacencyEnds = 10,       // 10 to 22: by neighbour counts, placed at the two ends
    kPaletteAdjacencyInsertion = 23,  // 23 to 35: by neighbour counts, placed by cheapest insertion
    kPaletteAdjacencyLast = 35,       // neighbourhood mode (value - 10) mod 13; refinement from weights[3]
    kPaletteRecolorTransparent = 36,  // recolour the first fully transparent entry, keep the order
};

// ---------------------------------------------------------------------------------------------
// State and settings.

void state_defaults(ZelkPNGState& state);
// Frees the raw_mode palette and everything png_info owns (encoded_mode is the owner's affair,
// as for a stack state it is never filled).
void state_release(ZelkPNGState& state);
// Deep copy of every record (row_filters is caller-owned and shared; the hook context is a value).
// 83 when memory runs out; the destination is then unchanged.
uint32_t state_copy(ZelkPNGState& destination, const ZelkPNGState& source);
void encoder_settings_defaults(PngEncoderSettings& settings);
void compress_settings_defaults(PngCompressSettings& settings);
void decompress_settings_defaults(PngDecompressSettings& settings);

// ---------------------------------------------------------------------------------------------
// Colour modes.

void color_mode_defaults(PngColorMode& mode);
void palette_release(PngColorMode& mode);
// Releases the destination's palette and copies every field; a source palette buffer becomes a
// new 256-entry buffer. 83 on allocation failure (destination then without palette).
uint32_t copy_color_mode(PngColorMode& destination, const PngColorMode& source);
// Appends one entry (the first push allocates the 256-entry buffer). 83 on allocation failure,
// 68 when 256 entries are already in use.
uint32_t palette_push(PngColorMode& mode, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
bool same_color_mode(const PngColorMode& a, const PngColorMode& b);
bool is_grey_type(const PngColorMode& mode);
bool has_alpha_channel(const PngColorMode& mode);
bool palette_has_translucency(const PngColorMode& mode);
// 0, or 37 for a depth the colour type does not allow, 31 for an unknown colour type.
uint32_t validate_color_depth(uint32_t color_type, uint32_t bit_depth);
// Samples per pixel of a colour type (0 for 1, 5 and anything above 6).
uint32_t channel_count(uint32_t color_type);
uint32_t bits_per_pixel(const PngColorMode& mode);
// (width * height * bits per pixel + 7) / 8 in 64 bits; 0 for a colour type above 6.
uint64_t raw_image_size(uint32_t width, uint32_t height, const PngColorMode& mode);

// ---------------------------------------------------------------------------------------------
// Info.

void info_release(PngInfo& info);
// Deep copy; 83 on allocation failure, the destination then unchanged.
uint32_t info_copy(PngInfo& destination, const PngInfo& source);
uint32_t info_add_text(PngInfo& info, const char* key, const char* text);
uint32_t info_add_itext(PngInfo& info, const char* key, const char* language, const char* translated_key,
                        const char* text);
const char* empty_text();

// ---------------------------------------------------------------------------------------------
// Chunks (PNG standard, section 5.3). A chunk is given by a pointer to its length field; the
// accessors do not check bounds.

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;

uint32_t chunk_data_length(const uint8_t* chunk);
void chunk_type_text(char type[5], const uint8_t* chunk);
bool chunk_type_is(const uint8_t* chunk, const char* type);
bool chunk_is_ancillary(const uint8_t* chunk);
uint8_t* chunk_payload(uint8_t* chunk);
const uint8_t* chunk_payload(const uint8_t* chunk);
bool chunk_crc_mismatch(const uint8_t* chunk);
void chunk_crc_write(uint8_t* chunk);
uint8_t* chunk_after(uint8_t* chunk);
const uint8_t* chunk_after_const(const uint8_t* chunk);

// A growing byte buffer (malloc'd data, size in use, capacity allocated).
struct ByteBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};
void byte_buffer_release(ByteBuffer& buffer);

// Appends a chunk of `length` data bytes with its CRC. 77 for a length of 2^31 or more or a size
// overflow, 83 when the buffer cannot grow; the buffer is then unchanged.
uint32_t chunk_write(ByteBuffer& buffer, uint32_t length, const char* type, const uint8_t* data);
// Appends a copy of a whole chunk (CRC as it stands) to a malloc'd buffer of *size bytes.
uint32_t chunk_append_copy(uint8_t** data, size_t* size, const uint8_t* chunk);
// Appends each whole chunk of a run (such as an unknown_chunks buffer); stops at the end of the
// run. A chunk reaching past the end of the run is not copied (77).
uint32_t append_chunk_run(ByteBuffer& buffer, const uint8_t* run, size_t run_size);

// ---------------------------------------------------------------------------------------------
// Decoding.

// Adam7 (PNG standard, 8.2): pass origins and steps.
constexpr uint32_t kAdam7StartColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kAdam7StartRow[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kAdam7ColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kAdam7RowStep[7] = {8, 8, 8, 4, 4, 2, 2};

// Sizes of the seven passes and start offsets (entry 7 = total) of each pass in the scanline
// data (filter_start), in rows padded to whole bytes without filter bytes (padded_start) and in
// packed pixels (packed_start).
struct Adam7Layout {
    uint32_t pass_width[7];
    uint32_t pass_height[7];
    uint64_t filter_start[8];
    uint64_t padded_start[8];
    uint64_t packed_start[8];
};
void adam7_pass_layout(Adam7Layout& layout, uint32_t width, uint32_t height, uint32_t bits_per_pixel);

// Decodes PNG data to the caller's raw_mode (or the file's own mode when convert_to_raw is 0)
// and appends raw_image_size bytes to `out` (never clears it). Returns the code, also in
// state.error (but for 56).
uint32_t decode_png_to_vector(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height, State& state,
                              const std::vector<uint8_t>& png);
uint32_t decode_png_pointer_to_vector(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height,
                                      State& state, const uint8_t* png, size_t size);
// As above, handing out a malloc'd buffer (null when decoding failed); the caller frees it.
uint32_t decode_png_with_state(uint8_t** out, uint32_t& width, uint32_t& height, ZelkPNGState& state,
                               const uint8_t* png, size_t size);
// Local-state forms: every default, with the given colour type and depth as the target mode.
uint32_t decode_png_with_mode(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height, const uint8_t* png,
                              size_t size, uint32_t color_type, uint32_t bit_depth);
uint32_t decode_png_vector_with_mode(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height,
                                     const std::vector<uint8_t>& png, uint32_t color_type, uint32_t bit_depth);
uint32_t decode_png_buffer(uint8_t** out, uint32_t& width, uint32_t& height, const uint8_t* png, size_t size,
                           uint32_t color_type, uint32_t bit_depth);

// Two steps of the decoder, each usable by itself.
// Checks signature and IHDR and stores the header fields in state.png_info (reset first).
uint32_t read_png_header(uint32_t& width, uint32_t& height, ZelkPNGState& state, const uint8_t* png,
                         size_t size);
// Inflates a zlib stream (RFC 1950) and appends the output to *buffer (malloc'd or null; *size
// counts the bytes already there), growing it in pieces of `piece_size` bytes.
uint32_t inflate_zlib_stream(uint8_t** buffer, size_t* size, const uint8_t* zlib_data, size_t zlib_size,
                             const PngDecompressSettings& settings, uint32_t piece_size);

// ---------------------------------------------------------------------------------------------
// Encoding.

// Encodes a raw image (pixels in state.raw_mode) as a whole PNG file. On return *out is a malloc'd
// buffer (the caller frees it) and *out_size its size, or null and 0 when the encode failed
// before anything was written; after a later failure it holds the chunks written so far. The
// code is also left in state.error. Palette strategy 36 recolours the fully transparent pixels of
// `image` in place.
uint32_t encode_png(uint8_t** out, size_t* out_size, uint8_t* image, uint32_t width, uint32_t height, State& state,
                    const PaletteOrderSettings& palette_order);
// As encode_png, appending the file to `out`. An image smaller than the raw size of width x
// height pixels in state.raw_mode gives 84 and leaves `out` and `state` untouched.
uint32_t encode_png_to_vector(std::vector<uint8_t>& out, std::vector<uint8_t>& image, uint32_t width,
                              uint32_t height, State& state, const PaletteOrderSettings& palette_order);
// As encode_png_to_vector without the size check.
uint32_t encode_png_pointer_to_vector(std::vector<uint8_t>& out, uint8_t* image, uint32_t width, uint32_t height,
                                      State& state, const PaletteOrderSettings& palette_order);

// ---------------------------------------------------------------------------------------------
// Whole files.

// Reads a whole file into `out` (earlier contents replaced). False, with `out` empty, when the
// file cannot be opened or measured or is not read in full.
bool read_file_bytes(std::vector<uint8_t>& out, const std::string& file_name);
// Writes the bytes to a file (truncating it). False when any step fails.
bool write_file_bytes(const std::vector<uint8_t>& bytes, const std::string& file_name);
// As write_file_bytes, with the PNG signature in front.
bool write_png_with_signature(const std::vector<uint8_t>& bytes, const std::string& file_name);
// Reads a whole file into a malloc'd buffer (the caller frees it, also after a failure):
// 78 for any file failure, 83 for memory.
uint32_t load_file_stdio(uint8_t** out, size_t* size, const char* file_name);

}  // namespace zelkpng
