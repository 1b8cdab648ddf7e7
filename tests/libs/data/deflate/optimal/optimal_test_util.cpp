// Helpers of the optimal-parse engine's tests (see optimal_test_util.h).
#include "optimal_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include "reference_codecs.h"
#include "test_support.h"

namespace optimal_test {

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

Bytes zlib_deflate(const Bytes& in, int level) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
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
    x = x * 1103515245u + 12345u;
    return x >> 8;
}
}  // namespace

// Each draw of the generator picks one of the 20 words and appends its characters until n bytes
// are reached, so the last word may be cut short. The same seed always gives the same bytes.
Bytes text_bytes(size_t n, uint32_t seed) {
    static const char* words[] = {"the ",   "optimal ", "parse ",  "of ",    "a ",      "block ",  "costs ",
                                  "fewer ", "bits ",    "than ",   "lazy ",  "match ",  "finding ", "and\n",
                                  "window ", "tree ",   "length ", "code ",  "huffman ", "deflate "};
    Bytes out;
    out.reserve(n);
    uint32_t x = seed;
    while (out.size() < n) {
        // The modulus 20 equals the number of entries in the word table, so every word can be
        // drawn and the index never leaves the table.
        const char* w = words[next_random(x) % 20];
        for (; *w && out.size() < n; w++) out.push_back(uint8_t(*w));
    }
    return out;
}

// Each byte keeps the low 8 bits of a draw, which are bits 8 to 15 of the generator state, so the
// output is fixed by n and seed.
Bytes random_bytes(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed;
    for (auto& b : out) b = uint8_t(next_random(x));
    return out;
}

// Each draw picks one of four kinds of run. Kind 0 is 1 to 5 bytes, kind 1 is 100 to 3099 bytes,
// and kinds 2 and 3 are 3 to 42 bytes. Kind 3 is always zeros and the others use a random byte.
// For example, kind 1 with a length draw of 1234 gives 100 + 1234 % 3000 = 1334 bytes. The last
// run is cut at n.
Bytes runs_bytes(size_t n, uint32_t seed) {
    Bytes out;
    out.reserve(n);
    uint32_t x = seed;
    while (out.size() < n) {
        uint32_t kind = next_random(x) % 4;
        size_t len = kind == 0 ? 1 + next_random(x) % 5 : kind == 1 ? 100 + next_random(x) % 3000 : 3 + next_random(x) % 40;
        uint8_t value = kind == 3 ? 0 : uint8_t(next_random(x));
        for (size_t i = 0; i < len && out.size() < n; i++) out.push_back(value);
    }
    return out;
}

Bytes sample_rows() {
    Bytes all;
    std::string dir = tavik_test::data_dir() + "/samples";
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".png") names.push_back(e.path().string());
    }
    // The names are sorted because the order of directory iteration is unspecified. Without the
    // sort, the concatenated rows, and the block splits computed from them, could change between
    // machines.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        Bytes rows = tavik_test::png_filtered_rows(tavik_test::read_all(n));
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

}  // namespace optimal_test
