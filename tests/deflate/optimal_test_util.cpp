// Helpers of the optimal-parse engine's tests (see optimal_test_util.h).
#include "optimal_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include "test_support.h"

namespace optimal_test {

// Passes 1 as the final flag with a zero bit position, so the output is one complete raw stream;
// the engine's buffer is copied into the vector and released with std::free.
Bytes compress(const tavik_optimal::OptimalOptions& options, const Bytes& in) {
    uint8_t bp = 0;
    uint8_t* out = nullptr;
    size_t outsize = 0;
    int rc = tavik_optimal::deflate_buffer(&options, 1, in.data(), in.size(), &bp, &out, &outsize);
    EXPECT_EQ(rc, tavik_optimal::kOptimalOk);
    Bytes result(out, out + outsize);
    std::free(out);
    return result;
}

bool zlib_inflate(const Bytes& in, bool raw, Bytes& out) {
    z_stream zs{};
    // Negative window bits select raw DEFLATE, positive 15 expects a zlib header and trailer.
    if (inflateInit2(&zs, raw ? -15 : 15) != Z_OK) return false;
    // First guess at the output size: a 100-byte input starts with 1424 bytes, doubled whenever it
    // fills.
    out.assign(in.size() * 4 + 1024, 0);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (zs.total_out == out.size()) out.resize(out.size() * 2);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = uInt(out.size() - zs.total_out);
        rc = inflate(&zs, Z_NO_FLUSH);
        // A buffer error with output room left means the input ran out before the stream ended, so
        // the loop stops; with no room it only needs more output and continues.
        if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    // Success needs the stream end and all input consumed, so bytes trailing the stream make this
    // false.
    bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return ok;
}

Bytes zlib_deflate(const Bytes& in, int level) {
    z_stream zs{};
    // Raw DEFLATE (negative window bits) with memLevel 9.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound plus slack, so the single Z_FINISH call below has room for the whole stream.
    Bytes out(deflateBound(&zs, uLong(in.size())) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

namespace {
uint32_t next_random(uint32_t& x) {
    // Linear congruential step; the shift drops the low 8 bits, whose short cycles would show in
    // the output.
    x = x * 1103515245u + 12345u;
    return x >> 8;
}
}  // namespace

Bytes text_bytes(size_t n, uint32_t seed) {
    static const char* words[] = {"the ",   "optimal ", "parse ",  "of ",    "a ",      "block ",  "costs ",
                                  "fewer ", "bits ",    "than ",   "lazy ",  "match ",  "finding ", "and\n",
                                  "window ", "tree ",   "length ", "code ",  "huffman ", "deflate "};
    Bytes out;
    out.reserve(n);
    uint32_t x = seed;
    while (out.size() < n) {
        // Picks one of the 20 words; the last word is cut off when n is reached.
        const char* w = words[next_random(x) % 20];
        for (; *w && out.size() < n; w++) out.push_back(uint8_t(*w));
    }
    return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed;
    for (auto& b : out) b = uint8_t(next_random(x));
    return out;
}

Bytes runs_bytes(size_t n, uint32_t seed) {
    Bytes out;
    out.reserve(n);
    uint32_t x = seed;
    while (out.size() < n) {
        uint32_t kind = next_random(x) % 4;
        // Kind 0 gives runs of 1-5 bytes, kind 1 gives 100-3099, and kinds 2 and 3 give 3-42; kind
        // 3 runs are zeros.
        size_t len = kind == 0 ? 1 + next_random(x) % 5 : kind == 1 ? 100 + next_random(x) % 3000 : 3 + next_random(x) % 40;
        uint8_t value = kind == 3 ? 0 : uint8_t(next_random(x));
        for (size_t i = 0; i < len && out.size() < n; i++) out.push_back(value);
    }
    return out;
}

Bytes png_filtered_rows(const std::string& path) {
    Bytes file;
    try {
        file = tavik_test::read_all(path);
    } catch (...) {
        return {};
    }
    if (file.size() < 8) return {};
    Bytes idat;
    size_t p = 8;
    // After the 8-byte signature, each chunk is a 4-byte big-endian length, a 4-byte type, the
    // data and a 4-byte CRC, 12 bytes beyond its data.
    while (p + 12 <= file.size()) {
        uint32_t len = uint32_t(file[p]) << 24 | uint32_t(file[p + 1]) << 16 | uint32_t(file[p + 2]) << 8 | file[p + 3];
        // Stops at a chunk whose length overruns the file; the subtraction cannot wrap because p +
        // 12 <= size.
        if (len > file.size() - p - 12) break;
        if (std::equal(file.begin() + ptrdiff_t(p + 4), file.begin() + ptrdiff_t(p + 8), "IDAT")) {
            // IDAT data are concatenated unchecked (the CRC is skipped) into one zlib stream.
            idat.insert(idat.end(), file.begin() + ptrdiff_t(p + 8), file.begin() + ptrdiff_t(p + 8 + len));
        }
        p += 12 + len;
    }
    Bytes rows;
    if (idat.empty() || !zlib_inflate(idat, false, rows)) return {};
    return rows;
}

Bytes sample_rows() {
    Bytes all;
    std::string dir = tavik_test::data_dir() + "/samples";
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".png") names.push_back(e.path().string());
    }
    // Sorting fixes the concatenation order regardless of directory iteration order.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        Bytes rows = png_filtered_rows(n);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

}  // namespace optimal_test
