// libFuzzer harness: the zlib-interface inflate on arbitrary streams (raw, zlib, gzip, auto),
// once in one call and once in small input pieces with little output room. Checks: no memory
// error, no hang, the chunked run agrees with the one-call run (full window), and the
// result agrees with system zlib (same end, same bytes, same input consumed) for
// every window size and container but the header-chosen window (0).
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "zlib_stream.h"

using fuzz_support::check;

namespace {

constexpr size_t kMaxOut = 1 << 16;  // output beyond this is not compared

struct Run {
    int last = 0;
    std::vector<uint8_t> out;
    uint32_t total_in = 0;
};

Run ours(const uint8_t* in, size_t size, int window_bits, size_t in_chunk, size_t out_chunk, int flush) {
    Run r;
    zstream::zlib_stream s{};
    check(zstream::init_inflate_stream_bits(&s, window_bits, zstream::zs_version, sizeof s) == zstream::zs_ok, "init");
    size_t given = 0;
    std::vector<uint8_t> room(out_chunk);
    int stalls = 0;
    for (;;) {
        if (s.avail_in == 0 && given < size) {
            size_t n = size - given < in_chunk ? size - given : in_chunk;
            s.next_in = in + given;
            s.avail_in = static_cast<uint32_t>(n);
            given += n;
        }
        s.next_out = room.data();
        s.avail_out = static_cast<uint32_t>(room.size());
        uint32_t before_in = s.avail_in;
        int code = zstream::inflate_step(&s, flush);
        size_t produced = room.size() - s.avail_out;
        r.out.insert(r.out.end(), room.data(), room.data() + produced);
        r.last = code;
        if (code != zstream::zs_ok && code != zstream::zs_buf_error) break;
        if (r.out.size() > kMaxOut) break;
        bool progress = produced > 0 || s.avail_in != before_in;
        stalls = progress ? 0 : stalls + 1;
        if (stalls > 2 && given == size) break;
        check(stalls < 1000, "no progress");
    }
    r.total_in = s.total_in;
    zstream::end_inflate_stream(&s);
    return r;
}

Run system_zlib(const uint8_t* in, size_t size, int window_bits) {
    Run r;
    tavik_test::ZlibInflateRun z = tavik_test::zlib_inflate_run(in, size, window_bits, kMaxOut);
    r.out = std::move(z.out);
    r.last = z.code;
    r.total_in = static_cast<uint32_t>(z.used);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int kBits[] = {-15, 15, 31, 47, -9, 9, 0, -8};
    int window_bits = kBits[data[0] & 7];
    size_t in_chunk = (data[1] & 15) + 1;
    size_t out_chunk = (data[1] >> 4) + 1;
    static const int kFlush[] = {zstream::zs_no_flush, zstream::zs_sync_flush, zstream::zs_block, zstream::zs_trees};
    int flush = kFlush[(data[0] >> 3) & 3];
    data += 2;
    size -= 2;

    Run whole = ours(data, size, window_bits, size ? size : 1, kMaxOut + 1, zstream::zs_finish);
    Run pieces = ours(data, size, window_bits, in_chunk, out_chunk, flush);
    // With a window below 32K a stream may refer further back than the window: in one call the
    // bytes are still in the output buffer, in pieces they are not (system zlib does the same),
    // so the runs are compared only with the full window.
    const bool full_window = window_bits == -15 || window_bits == 15 || window_bits == 31 || window_bits == 47;
    if (full_window && whole.out.size() <= kMaxOut && pieces.out.size() <= kMaxOut) {
        check((whole.last == zstream::zs_stream_end) == (pieces.last == zstream::zs_stream_end), "chunked end differs");
        if (whole.last == zstream::zs_stream_end) check(whole.out == pieces.out, "chunked output differs");
        if (whole.last == zstream::zs_data_error) check(pieces.last == zstream::zs_data_error, "chunked run missed the error");
    }
    if (window_bits != 0 && whole.out.size() <= kMaxOut) {
        Run z = system_zlib(data, size, window_bits);
        check((z.last == Z_STREAM_END) == (whole.last == zstream::zs_stream_end), "stream end differs from zlib");
        if (z.last == Z_STREAM_END) {
            check(z.out == whole.out, "output differs from zlib");
            check(z.total_in == whole.total_in, "input used differs from zlib");
        }
        if (z.last == Z_DATA_ERROR) check(whole.last == zstream::zs_data_error, "zlib saw a data error, we did not");
    }
    return 0;
}
