// The jumping error exit shared by the probe and the transcodes.
#include "jpg/jpeg_jump_error.h"

namespace {

[[noreturn]] void jump_back(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<jpeg_jump_error*>(cinfo->err)->jump, 1);
}

// Warnings of a decompression keep libjpeg's handling (the first one is printed); the
// compressor's (such as a caution about 16-bit tables in a copied frame) are only counted.
void emit(j_common_ptr cinfo, int msg_level) {
    auto* error = reinterpret_cast<jpeg_jump_error*>(cinfo->err);
    if (!cinfo->is_decompressor) {
        if (msg_level < 0) ++error->manager.num_warnings;
        return;
    }
    error->library_emit(cinfo, msg_level);
}

}  // namespace

jpeg_error_mgr* init_jpeg_jump_error(jpeg_jump_error& error) {
    jpeg_std_error(&error.manager);
    error.manager.error_exit = jump_back;
    error.library_emit = error.manager.emit_message;
    error.manager.emit_message = emit;
    return &error.manager;
}
