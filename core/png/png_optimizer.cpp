// The PNG road. Until its stages exist it leaves every file unchanged and reports success.
#include "png/png_optimizer.h"

uint8_t optimize_png_file(const char* /*path*/, file_context& ctx) { return ctx.result; }
