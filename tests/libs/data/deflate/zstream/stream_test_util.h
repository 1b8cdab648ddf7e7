// Helpers for the zlib-interface tests: sample data and drivers that run our inflate and system
// zlib's with the same input and output chunking and record what each call returned.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zlib_stream.h"

namespace zs_test {

using namespace zstream;

using Bytes = std::vector<uint8_t>;

// Compressible data of the kinds deflate meets: words, long runs, short repeats far apart,
// and stretches of noise.
inline Bytes sample_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"pixel ", "row ", "filter ", "deflate ", "palette ", "alpha ", "\n", "0123 "};
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        switch (rng() % 6) {
        case 0:
        case 1: {
            const char* w = words[rng() % 8];
            while (*w) out.push_back(static_cast<uint8_t>(*w++));
            break;
        }
        case 2: out.insert(out.end(), rng() % 300 + 1, static_cast<uint8_t>(rng())); break;
        case 3:
            for (int i = rng() % 40; i > 0; i--) out.push_back(static_cast<uint8_t>(rng()));
            break;
        default:
            if (out.size() > 10) {  // repeat an earlier piece
                size_t len = rng() % 40 + 3;
                size_t dist = rng() % (out.size() < 40000 ? out.size() : 40000) + 1;
                size_t start = out.size() - dist;
                for (size_t i = 0; i < len; i++) out.push_back(out[start + i]);
            }
            break;
        }
    }
    out.resize(n);
    return out;
}

// window_bits as zlib takes them: 15 zlib, -15 raw, 31 gzip.
inline Bytes zlib_compress(const Bytes& in, int level, int strategy, int window_bits, int mem_level = 8) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, window_bits, mem_level, strategy);
    Bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// What one inflate run did.
struct InflateRun {
    std::vector<int> codes;  // return code of every call
    Bytes output;
    uint64_t total_in = 0;
    uint32_t adler = 0;
    std::string msg;
    bool operator==(const InflateRun&) const = default;
};

// Feeds `in` in pieces of in_chunk bytes with out_chunk bytes of room per call until the stream
// ends, fails, or a call can make no progress with all input given. flush applies to every call.
template <class Stream, class Step>
void drive_inflate(Stream& s, Step step, const Bytes& in, size_t in_chunk, size_t out_chunk, int flush,
                   InflateRun& run, size_t max_out) {
    size_t pos = 0;
    Bytes buf(out_chunk);
    for (int guard = 0; guard < 50000000; guard++) {
        size_t give = std::min(in_chunk, in.size() - pos);
        s.next_in = const_cast<uint8_t*>(in.data() + pos);
        s.avail_in = static_cast<uint32_t>(give);
        s.next_out = buf.data();
        s.avail_out = static_cast<uint32_t>(out_chunk);
        int rc = step(&s, flush);
        pos += give - s.avail_in;
        run.output.insert(run.output.end(), buf.data(), buf.data() + (out_chunk - s.avail_out));
        if (run.codes.empty() || run.codes.back() != rc) run.codes.push_back(rc);  // runs collapsed
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && pos < in.size())) break;
        if (run.output.size() > max_out) break;
        if (rc == Z_OK && give == 0 && pos >= in.size() && s.avail_out == out_chunk) break;
    }
    run.total_in = s.total_in;
    run.adler = static_cast<uint32_t>(s.adler);
    run.msg = s.msg ? s.msg : "";
}

inline InflateRun ours_inflate(const Bytes& in, int window_bits, size_t in_chunk, size_t out_chunk,
                               int flush = zs_no_flush, size_t max_out = 1u << 26) {
    zlib_stream s{};
    InflateRun run;
    int rc = init_inflate_stream_bits(&s, window_bits, zs_version, sizeof(zlib_stream));
    if (rc != zs_ok) {
        run.codes.push_back(rc);
        return run;
    }
    drive_inflate(s, inflate_step, in, in_chunk, out_chunk, flush, run, max_out);
    end_inflate_stream(&s);
    return run;
}

inline InflateRun zlib_inflate(const Bytes& in, int window_bits, size_t in_chunk, size_t out_chunk,
                               int flush = Z_NO_FLUSH, size_t max_out = 1u << 26) {
    z_stream s{};
    InflateRun run;
    int rc = inflateInit2(&s, window_bits);
    if (rc != Z_OK) {
        run.codes.push_back(rc);
        return run;
    }
    drive_inflate(s, [](z_stream* z, int f) { return inflate(z, f); }, in, in_chunk, out_chunk, flush, run,
                  max_out);
    inflateEnd(&s);
    return run;
}

}  // namespace zs_test
