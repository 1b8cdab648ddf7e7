// The jumping error exit shared by the probe and the transcodes.
#include "jpg/jpeg_jump_error.h"

namespace {

[[noreturn]] void jump_back(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<jpeg_jump_error*>(cinfo->err)->jump, 1);
}

}  // namespace

jpeg_error_mgr* init_jpeg_jump_error(jpeg_jump_error& error) {
    jpeg_std_error(&error.manager);
    error.manager.error_exit = jump_back;
    return &error.manager;
}
