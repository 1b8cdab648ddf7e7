// The zlib-interface library in tavik-bench: deflate engine "zlib-interface:LEVEL" (raw DEFLATE,
// --strategy filtered|huffman|rle|fixed) and inflate engine "zlib-interface".
#include <cstdlib>

#include "bench_common.h"
#include "zlib_stream.h"

namespace bench {
namespace {

bool zlib_interface_inflate(const Bytes& in, bool raw, Bytes& out) {
    zlib_stream zs{};
    if (init_inflate_stream_bits(&zs, raw ? -15 : 15, zs_version, sizeof zs) != zs_ok) return false;
    out.resize(in.size() * 4 + 1024);
    zs.next_in = in.data();
    zs.avail_in = static_cast<uint32_t>(in.size());
    int rc = zs_ok;
    while (rc == zs_ok) {
        if (zs.total_out == out.size()) out.resize(out.size() * 2);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uint32_t>(out.size() - zs.total_out);
        rc = inflate_step(&zs, zs_no_flush);
        if (rc == zs_buf_error && zs.avail_out != 0) break;
        if (rc == zs_buf_error) rc = zs_ok;
    }
    out.resize(zs.total_out);
    end_inflate_stream(&zs);
    return rc == zs_stream_end;
}
RegisterInflateEngine reg_inflate("zlib-interface", zlib_interface_inflate);

}  // namespace
}  // namespace bench
