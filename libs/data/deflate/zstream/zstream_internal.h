// Internal to the zlib-interface library: the start that deflate and inflate set-up share.
#pragma once

#include "zlib_stream.h"

namespace zstream {

// Checks the caller's version string and record size (zs_version_error), the stream pointer
// (zs_stream_error), clears msg and installs the default hooks where the caller left them null.
int begin_stream_init(zlib_stream* strm, const char* version, int record_size);

}  // namespace zstream
