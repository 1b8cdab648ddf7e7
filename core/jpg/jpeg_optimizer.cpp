// The JPEG road of one file: probe, resolve the options, then a lossless transcode of the
// coefficients or a re-encode of the pixels. The road keeps no state between files.
#include "jpg/jpeg_optimizer.h"

#include <string>
#include <vector>

#include "jpg/jpeg_options.h"
#include "jpg/jpeg_preview.h"
#include "jpg/jpeg_probe.h"
#include "jpg/jpeg_reencode.h"
#include "jpg/jpeg_transcode.h"
#include "platform.h"
#include "zelkpng.h"

namespace {

constexpr const char* preview_result_name = "temp-result-jpg.jpg";

// "-preview-original": the display copy of the input. The input is never changed.
uint8_t preview_input(const char* input_path, file_context& ctx) {
    std::vector<uint8_t> bytes;
    if (!zelkpng::read_file_bytes(bytes, input_path) || bytes.empty()) {
        ctx.result = result_failed;
        return ctx.result;
    }
    return write_jpeg_preview(bytes.data(), bytes.size(), ctx, false);
}

uint8_t transcode_road(const char* input_path, file_context& ctx) {
    if (ctx.preview) {
        // "-preview" leaves the input alone: the result goes to the preview folder.
        std::string target = preview_path(preview_result_name);
        if (target.empty()) {
            ctx.result = result_failed;
            return ctx.result;
        }
        transcode_options options;
        options.write_always = true;
        return transcode_jpeg_lossless(input_path, target.c_str(), ctx, options);
    }
    return transcode_jpeg_lossless(input_path, input_path, ctx);
}

}  // namespace

uint8_t optimize_jpeg_file(const char* input_path, file_context& ctx) {
    probe_jpeg(input_path, ctx);
    if (ctx.preview_check) return 0;
    const bool level_given = ctx.jpeg_level != level_unset;
    resolve_jpeg_options(ctx);
    if (ctx.result != result_ok) return ctx.result;
    if (ctx.preview_original) return preview_input(input_path, ctx);
    if (ctx.mode != mode_lossless) {
        reencode_jpeg_lossy(input_path, ctx);
        if (ctx.mode != mode_lossless) {
            if (ctx.resize != 0 && ctx.output_size < ctx.original_size) ctx.result = result_ok;
            return ctx.result;
        }
        // Handed over untouched: the lossless road's own default level applies.
        if (!level_given) ctx.jpeg_level = 1;
    }
    return transcode_road(input_path, ctx);
}
