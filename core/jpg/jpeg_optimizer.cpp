// The JPEG road of one file: probe, resolve the options, then a lossless transcode of the
// coefficients or a re-encode of the pixels. The road keeps no state between files.
#include "jpg/jpeg_optimizer.h"

#include <vector>

#include "jpg/jpeg_jump_error.h"
#include "jpg/jpeg_options.h"
#include "jpg/jpeg_preview.h"
#include "jpg/jpeg_probe.h"
#include "jpg/jpeg_reencode.h"
#include "jpg/jpeg_segments.h"
#include "jpg/jpeg_transcode.h"
#include "platform.h"

namespace {

// "-preview-original": the display copy of the input. The input is never changed.
uint8_t preview_input(const std::vector<uint8_t>& input, file_context& ctx) {
    return write_jpeg_preview(input.data(), input.size(), ctx, false);
}

uint8_t transcode_road(const char* input_path, const std::vector<uint8_t>& input, file_context& ctx) {
    if (ctx.preview) {
        // "-preview" leaves the input alone: the result and its display copy go to the preview
        // folder as one pair, as on the re-encode road, so the view never shows another file.
        std::vector<uint8_t> result;
        transcode_options options;
        options.write_always = true;
        options.to_memory = &result;
        transcode_jpeg_lossless(input, nullptr, ctx, options);
        if (ctx.result != result_ok || result.empty()) return ctx.result;
        return write_jpeg_preview(result.data(), result.size(), ctx, true);
    }
    return transcode_jpeg_lossless(input, input_path, ctx);
}

}  // namespace

uint8_t optimize_jpeg_file(const char* input_path, file_context& ctx) {
    const jpeg_file_warnings one_warning_line;
    // The file is read once; every step below works on these bytes.
    std::vector<uint8_t> input;
    // A file whose data cannot hold the picture it claims is refused before the probe, the
    // transcode or the re-encode allocates anything for that picture.
    if (!read_file_exactly(input_path, ctx.original_size, input) ||
        !jpeg_data_can_hold_picture(input.data(), input.size())) {
        ctx.result = result_failed;
        return ctx.result;
    }
    probe_jpeg(input, ctx);
    if (ctx.preview_check) return 0;
    const bool level_given = ctx.jpeg_level != level_unset;
    resolve_jpeg_options(ctx);
    if (ctx.result != result_ok) return ctx.result;
    if (ctx.preview_original) return preview_input(input, ctx);
    if (ctx.mode != mode_lossless) {
        reencode_jpeg_lossy(input_path, input, ctx);
        if (ctx.mode != mode_lossless) {
            if (ctx.resize != 0 && ctx.output_size < ctx.original_size) ctx.result = result_ok;
            return ctx.result;
        }
        // Handed over untouched: the lossless road's own default level applies.
        if (!level_given) ctx.jpeg_level = 1;
    }
    return transcode_road(input_path, input, ctx);
}
