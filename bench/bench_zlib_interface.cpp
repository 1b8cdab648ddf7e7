// The zlib-interface library in tavik-bench: deflate engine "zlib-interface:LEVEL" (raw DEFLATE,
// --strategy filtered|huffman|rle|fixed), "zlib-interface-size:LEVEL" (the size-only step: the
// output is the counted size, its bytes are not written) and inflate engine "zlib-interface".
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "zlib_stream.h"

namespace bench {
namespace {

int strategy_of(const std::string& name) {
    if (name == "filtered") return zstream::zs_filtered;
    if (name == "huffman") return zstream::zs_huffman_only;
    if (name == "rle") return zstream::zs_rle;
    if (name == "fixed") return zstream::zs_fixed;
    return zstream::zs_default_strategy;
}

bool zlib_interface_deflate(const DeflateRequest& req, const Bytes& in, Bytes& out, bool size_only) {
    int level = req.params.empty() ? 6 : std::atoi(req.params.c_str());
    zstream::zlib_stream zs{};
    if (zstream::init_deflate_stream(&zs, level, zstream::zs_deflated, -15, 9, strategy_of(req.strategy),
                                     zstream::zs_version, sizeof zs) != zstream::zs_ok)
        return false;
    uint32_t bound = zstream::deflate_output_bound(&zs, static_cast<uint32_t>(in.size()));
    zs.next_in = in.data();
    zs.avail_in = static_cast<uint32_t>(in.size());
    // Both steps get the same output buffer, so that they differ only in the work of the step.
    out.resize(bound + 16);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uint32_t>(out.size());
    int rc;
    if (size_only) {
        zs.avail_out = 0xFFFFFFFF;  // nothing is written for raw DEFLATE sized with zstream::zs_finish
        rc = zstream::deflate_step_size_only(&zs, zstream::zs_finish);
    } else {
        rc = zstream::deflate_step(&zs, zstream::zs_finish);
    }
    out.resize(zs.total_out);
    zstream::end_deflate_stream(&zs);
    return rc == zstream::zs_stream_end;
}
RegisterDeflateEngine reg_deflate("zlib-interface", [](const DeflateRequest& req, const Bytes& in, Bytes& out) {
    return zlib_interface_deflate(req, in, out, false);
});
RegisterDeflateEngine reg_size("zlib-interface-size", [](const DeflateRequest& req, const Bytes& in, Bytes& out) {
    return zlib_interface_deflate(req, in, out, true);
});

bool zlib_interface_inflate(const Bytes& in, bool raw, Bytes& out) {
    zstream::zlib_stream zs{};
    if (zstream::init_inflate_stream_bits(&zs, raw ? -15 : 15, zstream::zs_version, sizeof zs) != zstream::zs_ok) return false;
    out.resize(in.size() * 4 + 1024);
    zs.next_in = in.data();
    zs.avail_in = static_cast<uint32_t>(in.size());
    int rc = zstream::zs_ok;
    while (rc == zstream::zs_ok) {
        if (zs.total_out == out.size()) out.resize(out.size() * 2);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uint32_t>(out.size() - zs.total_out);
        rc = zstream::inflate_step(&zs, zstream::zs_no_flush);
        if (rc == zstream::zs_buf_error && zs.avail_out != 0) break;
        if (rc == zstream::zs_buf_error) rc = zstream::zs_ok;
    }
    out.resize(zs.total_out);
    zstream::end_inflate_stream(&zs);
    return rc == zstream::zs_stream_end;
}
RegisterInflateEngine reg_inflate("zlib-interface", zlib_interface_inflate);

}  // namespace
}  // namespace bench
