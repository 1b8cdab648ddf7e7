// The JPEG road of one file: probe, resolve the options, then a lossless transcode of the
// coefficients or a re-encode of the pixels. The road keeps no state between files.
#include "jpg/jpeg_optimizer.h"

#include <string>

#include "jpg/jpeg_options.h"
#include "jpg/jpeg_probe.h"
#include "jpg/jpeg_transcode.h"
#include "platform.h"

namespace {

constexpr const char* preview_result_name = "temp-result-jpg.jpg";

}  // namespace

uint8_t optimize_jpeg_file(const char* input_path, file_context& ctx) {
    probe_jpeg(input_path, ctx);
    if (ctx.preview_check) return 0;
    resolve_jpeg_options(ctx);
    if (ctx.result != result_ok) return ctx.result;
    if (ctx.preview_original) {
        // The display copy of the input is made by the preview stage, which does not exist yet.
        ctx.result = result_ok;
        return 0;
    }
    if (ctx.mode == mode_lossless) {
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
    // The re-encode of the pixels does not exist yet: the file stays as it is.
    return ctx.result;
}
