// Helpers shared by the libFuzzer harnesses of this folder.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz_support {

// Reports a broken expectation and ends the run, so that libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        abort();
    }
}

// Inflates with system zlib (window_bits as zlib takes them) in one call with room for
// max_out + 1 bytes; *code gets inflate's result and *used the input consumed.
inline std::vector<uint8_t> system_inflate(const uint8_t* in, size_t size, int window_bits, size_t max_out,
                                           int* code, size_t* used) {
    z_stream s{};
    inflateInit2(&s, window_bits);
    std::vector<uint8_t> out(max_out + 1);
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    *code = inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    *used = s.total_in;
    inflateEnd(&s);
    return out;
}

// The output of a compressor must be one complete stream that inflates back to `expected`.
inline void check_round_trip(const uint8_t* in, size_t size, int window_bits, const std::vector<uint8_t>& expected) {
    int code = 0;
    size_t used = 0;
    std::vector<uint8_t> back = system_inflate(in, size, window_bits, expected.size(), &code, &used);
    check(code == Z_STREAM_END, "zlib could not inflate the output");
    check(used == size, "bytes after the end of the stream");
    check(back == expected, "round trip differs");
}

// The bytes followed by `copies` copies of themselves, one byte of each copy changed, so that a
// compressor meets long matches that are not exact.
inline std::vector<uint8_t> repeated_with_drift(const uint8_t* data, size_t size, size_t copies) {
    std::vector<uint8_t> out(data, data + size);
    for (size_t r = 1; size && r <= copies; r++) {
        out.insert(out.end(), data, data + size);
        out[out.size() - 1 - r % size] ^= static_cast<uint8_t>(r);
    }
    return out;
}

}  // namespace fuzz_support
