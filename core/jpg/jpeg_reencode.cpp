// The re-encode road of one JPEG, step by step; each step that fails ends the road with the
// input untouched.
#include "jpg/jpeg_reencode.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "jpg/jpeg_icc.h"
#include "jpg/jpeg_metadata.h"
#include "jpg/jpeg_options.h"
#include "jpg/jpeg_pixels.h"
#include "jpg/jpeg_preview.h"
#include "jpg/jpeg_trailer.h"
#include "jpg/jpeg_transcode.h"
#include "jpgenc.h"
#include "platform.h"

namespace {

constexpr int app2 = 0xE2;

// Sampling modes of jpgenc::EncodeSettings::yuv_mode.
constexpr int sampling_420 = 1;
constexpr int sampling_444 = 3;
constexpr int sampling_grey = 4;

uint8_t fail(file_context& ctx) {
    ctx.result = result_failed;
    return ctx.result;
}

// The file goes to the lossless road instead (nothing has been written).
uint8_t hand_over(file_context& ctx) {
    ctx.mode = mode_lossless;
    return ctx.result;
}

const jpeg_segment* first_mpf_segment(const std::vector<jpeg_segment>& segments) {
    for (const jpeg_segment& s : segments) {
        if (s.marker == app2 && is_mpf_segment(s.data, s.length)) return &s;
    }
    return nullptr;
}

// Whether the picture can be re-encoded keeping what the strip level asks for; the road to
// take otherwise.
enum class reencode_check { go, lossless_road, cmyk_kept };

reencode_check check_reencode(const jpeg_pixel_reader& header, const std::vector<jpeg_segment>& segments,
                              const file_context& ctx, const carry_target& target) {
    const int components = header.src.num_components;
    if (components == 4) {
        // CMYK reaches the encoder only through a profile conversion to sRGB.
        const bool convertible = ctx.to_srgb && jpeg_srgb_transform(segments, 4).valid();
        if (!convertible) return ctx.strip == strip_all ? reencode_check::cmyk_kept : reencode_check::lossless_road;
    } else if (components != 1 && components != 3) {
        return reencode_check::lossless_road;
    }
    if (ctx.strip != strip_all) {
        jpgenc::EncodeSettings scratch;
        if (carry_jpeg_metadata(segments, scratch, ctx, target) != carry_outcome::done) {
            return reencode_check::lossless_road;
        }
    }
    return reencode_check::go;
}

// The "-rotate" pre-pass: the input rotated losslessly by its orientation (partial edge blocks
// trimmed), at JPEG level 0, into `rotated` in memory. A failure puts back what the pass
// changed.
bool rotate_first(const std::vector<uint8_t>& input, file_context& ctx, std::vector<uint8_t>& rotated) {
    const uint8_t keep_exif = ctx.keep_exif, orientation = ctx.orientation, level = ctx.jpeg_level;
    const uint8_t result = ctx.result;
    transcode_options in_memory;
    in_memory.to_memory = &rotated;
    ctx.jpeg_prepass = 1;
    ctx.jpeg_level = 0;
    transcode_jpeg_lossless(input, nullptr, ctx, in_memory);
    ctx.jpeg_level = level;
    ctx.jpeg_prepass = 0;
    const bool ok = ctx.result == result_ok && !rotated.empty();
    if (!ok) {
        ctx.keep_exif = keep_exif;
        ctx.orientation = orientation;
        ctx.jpeg_level = level;
        ctx.result = result;
    }
    return ok;
}

}  // namespace

void measure_jpeg_pixels(const uint8_t* pixels, file_context& ctx) {
    const uint64_t n = ctx.pixel_count;
    const size_t c = ctx.channels;
    uint64_t busy = 0, flat = 0, edges = 0;
    bool grey = ctx.all_grey != 0;
    for (uint64_t k = 0; k < n; ++k) {
        const uint8_t* a = pixels + k * c;  // a[1..3]: the window A
        const uint8_t* b = a + c;           // b[1..3]: the window B, one pixel on
        if (a[1] != b[1] || a[2] != b[2] || a[3] != b[3]) ++busy;
        else ++flat;
        if (a[0] != a[1] || a[1] != a[2]) grey = false;
        const int a1 = a[1], a2 = a[2], a3 = a[3], b1 = b[1], b2 = b[2], b3 = b[3];
        if (a3 > a1 && a3 > a2 && a3 - a1 - a2 >= 52) {
            if ((b1 > b2 && b1 > b3) || (b2 > b1 && b2 > b3)) ++edges;
            if (a3 > b1 + b2 + b3) ++edges;
        }
    }
    ctx.all_grey = grey ? 1 : 0;
    if (grey) ctx.to_srgb = 0;
    ctx.red_edge_count = edges;
    ctx.diff_right_pct = n == 0 ? 0 : std::min<uint64_t>(busy * 100 / n, 100);
    ctx.equal_pct = n == 0 ? 0 : std::min<uint64_t>(flat * 100 / n, 100);
    if (ctx.equal_pct < ctx.diff_right_pct) ctx.noisy = 1;
}

jpeg_sampling choose_jpeg_sampling(const file_context& ctx, bool one_component) {
    const uint64_t edges = ctx.red_edge_count, flat = ctx.equal_pct;
    jpeg_sampling choice{sampling_444, false};
    if (edges <= 1)
        choice.yuv_mode = flat >= 70 ? sampling_444 : sampling_420;
    else
        choice.lower_quality = edges <= 28 && flat <= 68 && ctx.auto_quality;
    if (ctx.to_grey || one_component || ctx.all_grey) choice.yuv_mode = sampling_grey;
    // A subsampled colour source stays 4:2:0; a grey source stays grey whatever its factors.
    if (ctx.chroma_subsampled && !one_component) choice.yuv_mode = sampling_420;
    return choice;
}

uint8_t reencode_jpeg_lossy(const char* input_path, const std::vector<uint8_t>& input, file_context& ctx) {
    // What the file holds, and whether it can be re-encoded keeping what it asks to keep. The
    // input's header stays open: its MPF segment travels with the data after the picture.
    const jpeg_trailer trailer = find_jpeg_trailer(input.data(), input.size());
    const bool keep_trailer = trailer.size != 0 && ctx.strip != strip_all;
    jpeg_pixel_reader header;
    if (!read_jpeg_header(header, input.data(), input.size(), true)) return fail(ctx);
    const std::vector<jpeg_segment> input_segments = header.segments();
    carry_target target;
    if (keep_trailer && trailer.mp_header != 0) target.mpf = first_mpf_segment(input_segments);
    switch (check_reencode(header, input_segments, ctx, target)) {
    case reencode_check::lossless_road:
        return hand_over(ctx);
    case reencode_check::cmyk_kept:
        ctx.result = result_cmyk_kept;
        return ctx.result;
    case reencode_check::go:
        break;
    }

    std::vector<uint8_t> rotated;
    if (ctx.rotate && !rotate_first(input, ctx, rotated)) return fail(ctx);
    const std::vector<uint8_t>& source = rotated.empty() ? input : rotated;

    jpeg_pixel_reader reader;
    if (!read_jpeg_header(reader, source.data(), source.size(), true)) return fail(ctx);
    if (ctx.resize != 0) choose_jpeg_scale(ctx);
    decoded_pixels picture;
    if (!decode_jpeg_pixels(reader, ctx.jpeg_scale, picture)) return fail(ctx);
    ctx.width = picture.width;
    ctx.height = picture.height;
    ctx.pixel_count = picture.width * picture.height;
    ctx.channels = uint8_t(picture.channels);
    const bool one_component = reader.src.num_components == 1;
    const std::vector<jpeg_segment> segments = reader.segments();

    ctx.chroma_subsampled = first_component_subsampled(reader) ? 1 : 0;
    if (ctx.resize != 0) {
        ctx.keep_alpha = 0;
        if (!shrink_jpeg_pixels(picture, ctx)) return fail(ctx);
    } else {
        measure_jpeg_pixels(picture.pixels.data(), ctx);
    }
    if (ctx.has_icc && ctx.to_srgb) convert_jpeg_icc_to_srgb(segments, picture, ctx);
    if (ctx.channels != 3) return hand_over(ctx);  // only RGB reaches the encoder

    jpgenc::EncodeSettings settings;
    const jpeg_sampling sampling = choose_jpeg_sampling(ctx, one_component);
    settings.yuv_mode = sampling.yuv_mode;
    if (sampling.lower_quality) ctx.quality = uint8_t(std::max(1, ctx.quality - jpeg_sampling_quality_drop));
    if (ctx.strip != strip_all) {
        target.output_components = settings.yuv_mode == sampling_grey ? 1 : 3;
        if (carry_jpeg_metadata(segments, settings, ctx, target) != carry_outcome::done) return hand_over(ctx);
    }
    clamp_jpeg_quality(ctx);
    settings.huffman_mode = ctx.jpeg_level != 0 ? 1 : 0;
    settings.adaptive_quantization = true;
    settings.use_trellis = true;
    settings.SetQuality(ctx.quality);

    std::string encoded;
    if (!jpgenc::EncodeToString(picture.pixels.data(), int(ctx.width), int(ctx.height), int(ctx.width) * 3,
                                settings, &encoded) ||
        encoded.size() > UINT32_MAX) {
        return fail(ctx);
    }
    ctx.output_size = uint32_t(encoded.size());
    if (ctx.preview) {
        return write_jpeg_preview(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), ctx, true);
    }
    if (keep_trailer && !append_jpeg_trailer(encoded, trailer)) return ctx.result;  // left as it was
    if (encoded.size() >= ctx.original_size) return ctx.result;
    ctx.output_size = uint32_t(encoded.size());

    // Levels 2 to 4: the new file transcoded losslessly once more, in memory; the input is
    // written once, with the smaller of the two. A failure of this pass keeps the re-encode.
    std::vector<uint8_t> first, better;
    if (ctx.jpeg_level >= 2) {
        try {
            first.assign(encoded.begin(), encoded.end());
        } catch (const std::bad_alloc&) {
            first.clear();
        }
    }
    if (!first.empty()) {
        ctx.original_size = ctx.output_size;
        transcode_options follow_up;
        follow_up.fail_file_on_error = false;
        follow_up.to_memory = &better;
        transcode_jpeg_lossless(first, nullptr, ctx, follow_up);
    }
    const bool improved = !better.empty() && better.size() < encoded.size();
    const bool written = improved ? replace_file(input_path, better) : replace_file(input_path, encoded);
    if (!written) return fail(ctx);
    ctx.output_size = uint32_t(improved ? better.size() : encoded.size());
    return ctx.result;
}
