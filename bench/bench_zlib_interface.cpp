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
    if (name == "filtered") return zs_filtered;
    if (name == "huffman") return zs_huffman_only;
    if (name == "rle") return zs_rle;
    if (name == "fixed") return zs_fixed;
    return zs_default_strategy;
}

bool zlib_interface_deflate(const DeflateRequest& req, const Bytes& in, Bytes& out, bool size_only) {
    int level = req.params.empty() ? 6 : std::atoi(req.params.c_str());
    zlib_stream zs{};
    if (init_deflate_stream(&zs, level, zs_deflated, -15, 9, strategy_of(req.strategy), zs_version, sizeof zs) != zs_ok)
        return false;
    uint32_t bound = deflate_output_bound(&zs, static_cast<uint32_t>(in.size()));
    zs.next_in = in.data();
    zs.avail_in = static_cast<uint32_t>(in.size());
    // Both steps get the same output buffer, so that they differ only in the work of the step.
    out.resize(bound + 16);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uint32_t>(out.size());
    int rc;
    if (size_only) {
        zs.avail_out = 0xFFFFFFFF;  // nothing is written for raw DEFLATE sized with zs_finish
        rc = deflate_step_size_only(&zs, zs_finish);
    } else {
        rc = deflate_step(&zs, zs_finish);
    }
    out.resize(zs.total_out);
    end_deflate_stream(&zs);
    return rc == zs_stream_end;
}
RegisterDeflateEngine reg_deflate("zlib-interface", [](const DeflateRequest& req, const Bytes& in, Bytes& out) {
    return zlib_interface_deflate(req, in, out, false);
});
RegisterDeflateEngine reg_size("zlib-interface-size", [](const DeflateRequest& req, const Bytes& in, Bytes& out) {
    return zlib_interface_deflate(req, in, out, true);
});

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
