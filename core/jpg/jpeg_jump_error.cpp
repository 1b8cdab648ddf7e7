// The jumping error exit shared by the probe and the transcodes.
#include "jpg/jpeg_jump_error.h"

namespace {

// The `shown_` flag of the calling thread's jpeg_file_warnings, or null.
thread_local bool* file_warning_shown = nullptr;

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
    if (msg_level < 0 && file_warning_shown != nullptr) {
        if (*file_warning_shown) {
            ++error->manager.num_warnings;
            return;
        }
        // libjpeg prints the first warning of a decompression, this one.
        if (error->manager.num_warnings == 0) *file_warning_shown = true;
    }
    error->library_emit(cinfo, msg_level);
}

}  // namespace

jpeg_file_warnings::jpeg_file_warnings() : outer_(file_warning_shown) { file_warning_shown = &shown_; }
jpeg_file_warnings::~jpeg_file_warnings() { file_warning_shown = outer_; }

jpeg_error_mgr* init_jpeg_jump_error(jpeg_jump_error& error) {
    jpeg_std_error(&error.manager);
    error.manager.error_exit = jump_back;
    error.library_emit = error.manager.emit_message;
    error.manager.emit_message = emit;
    return &error.manager;
}
