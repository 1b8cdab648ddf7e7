// The JPEG road. Until its stages exist it leaves every file unchanged and reports success.
#include "jpg/jpeg_optimizer.h"

uint8_t optimize_jpeg_file(const char* /*input_path*/, file_context& ctx) { return ctx.result; }
