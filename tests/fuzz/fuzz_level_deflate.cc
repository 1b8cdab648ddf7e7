// libFuzzer harness: the level-based deflate at every level on the fuzzer's bytes (optionally
// repeated into a longer, match-rich input), with the bound capacity, capacities around the compressed size
// (the writer keeps 8 bytes of slack), and a random tight capacity. Every nonzero result must fit its capacity and
// inflate with system zlib back to the input; the bound and size + 9 must always suffice.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "level_deflate.h"

using fuzz_support::check;

namespace {

// Compresses into a heap block of exactly `capacity` bytes so that any write past it is caught.
uint64_t compress(level_lib::LevelCompressor* c, bool zlib_container, const std::vector<uint8_t>& in, uint64_t capacity,
                  std::vector<uint8_t>& result) {
    uint8_t* out = static_cast<uint8_t*>(malloc(capacity ? capacity : 1));
    uint64_t n = zlib_container ? level_lib::level_zlib_deflate(c, in.data(), in.size(), out, capacity)
                                : level_lib::level_deflate(c, in.data(), in.size(), out, capacity);
    check(n <= capacity, "result longer than the capacity");
    result.assign(out, out + n);
    free(out);
    if (n) fuzz_support::check_round_trip(result.data(), n, zlib_container ? 15 : -15, in);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static const int kLevels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};
    int level = kLevels[data[0] % (sizeof kLevels / sizeof kLevels[0])];
    bool zlib_container = data[1] & 1;
    size_t repeats = (data[1] >> 1) & 63;  // 0: the bytes as they are
    uint32_t tight = data[2] | (data[3] << 8);
    std::vector<uint8_t> in = fuzz_support::repeated_with_drift(data + 4, size - 4, repeats * 8);

    // One compressor per level for the whole run: every call must start afresh.
    static level_lib::LevelCompressor* compressors[100] = {};
    if (!compressors[level]) compressors[level] = level_lib::create_level_compressor(level);
    level_lib::LevelCompressor* c = compressors[level];
    check(c != nullptr, "no compressor");
    check(level_lib::get_compressor_level(c) == level, "level");
    uint64_t bound = zlib_container ? level_lib::level_zlib_bound(c, in.size()) : level_lib::level_deflate_bound(c, in.size());
    std::vector<uint8_t> first, again;
    uint64_t n = compress(c, zlib_container, in, bound, first);
    check(n > 0, "the bound did not suffice");
    // The bit writer keeps 8 bytes of slack past the data and fails when it reaches them, so
    // n + 9 bytes is the least room that must give the same result again.
    check(compress(c, zlib_container, in, n + 9, again) == n && again == first, "tight capacity result differs");
    compress(c, zlib_container, in, n + 8, again);
    compress(c, zlib_container, in, n, again);
    compress(c, zlib_container, in, tight % (n + 8), again);
    return 0;
}
