// What the deflate and inflate sides of the zlib-interface library share: the version string,
// the message table and the default allocation hooks.
#include <cstdlib>

#include "zstream_internal.h"
#include "zlib_stream.h"

namespace zstream {

const char zs_version[] = "1.2.8-tavik";

const char* const stream_messages[10] = {
    "need dictionary",      // zs_need_dict
    "stream end",           // zs_stream_end
    "",                     // zs_ok
    "file error",           // zs_errno
    "stream error",         // zs_stream_error
    "data error",           // zs_data_error
    "insufficient memory",  // zs_mem_error
    "buffer error",         // zs_buf_error
    "incompatible version",  // zs_version_error
    "",
};

const char* stream_error_text(int code) {
    if (code > zs_need_dict || code < zs_version_error) return "unknown error";
    return stream_messages[2 - code];
}

// A product that does not fit in 32 bits is refused rather than wrapped to a smaller block.
void* zlib_alloc_default(void* /*opaque*/, uint32_t items, uint32_t size) {
    if (size != 0 && items > UINT32_MAX / size) return nullptr;
    return std::malloc(static_cast<size_t>(items) * size);
}

void zlib_free_default(void* /*opaque*/, void* address) { std::free(address); }

int begin_stream_init(zlib_stream* strm, const char* version, int record_size) {
    if (version == nullptr || version[0] != zs_version[0] || record_size != static_cast<int>(sizeof(zlib_stream)))
        return zs_version_error;
    if (strm == nullptr) return zs_stream_error;
    strm->msg = nullptr;
    if (strm->alloc_fn == nullptr) {
        strm->alloc_fn = zlib_alloc_default;
        strm->opaque = nullptr;
    }
    if (strm->free_fn == nullptr) strm->free_fn = zlib_free_default;
    return zs_ok;
}

}  // namespace zstream
