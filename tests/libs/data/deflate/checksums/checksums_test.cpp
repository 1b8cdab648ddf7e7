// Adler-32, CRC-32 and the level library's Adler-32 kernels against system zlib's adler32/crc32.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>
#include <vector>

#include "checksums.h"
#include "level_checksum.h"
#include "test_support.h"

using namespace level_lib;

namespace {

// mt19937 is fully specified, so a seed always gives the same buffer.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // Mostly 0xFF runs mixed with noise: the largest sums are where deferred reductions overflow.
    for (auto& x : v) x = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : 0xFF;
    return v;
}

uint32_t zlib_adler(const uint8_t* p, size_t n) {
    // adler32(0, nullptr, 0) yields the Adler-32 start value 1; the _z variants take a size_t
    // length.
    return static_cast<uint32_t>(adler32_z(adler32(0, nullptr, 0), p, n));
}
uint32_t zlib_crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32_z(0, p, n)); }

}  // namespace

TEST(Checksums, StartValuesAndEmptyInput) {
    uint8_t byte = 7;
    // Null data returns the start value (1 for Adler-32, 0 for CRC-32) whatever the prior value
    // and length.
    EXPECT_EQ(checksum::adler32_update(12345, nullptr, 99), 1u);
    EXPECT_EQ(checksum::crc32_update(12345, nullptr, 99), 0u);
    EXPECT_EQ(level_adler32(12345, nullptr, 99), 1u);
    // Zero length with real data leaves the prior value unchanged.
    EXPECT_EQ(checksum::adler32_update(0xABCD1234, &byte, 0), 0xABCD1234u);
    EXPECT_EQ(checksum::crc32_update(0xABCD1234, &byte, 0), 0xABCD1234u);
    EXPECT_EQ(level_adler32(0xABCD1234, &byte, 0), 0xABCD1234u);
    // Known values: "123456789".
    const uint8_t* digits = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(checksum::crc32_update(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(checksum::adler32_update(1, digits, 9), 0x091E01DEu);
}

TEST(Checksums, RandomBuffersOffsetsAndSplitsMatchZlib) {
    const size_t max_len = tavik_test::sanitized_build() ? (256u << 10) : (1u << 20);
    // The 64 spare bytes let any offset below 64 still hold max_len bytes.
    std::vector<uint8_t> buf = random_bytes(max_len + 64, 1);
    std::mt19937 rng(2);
    // 5552 is the longest run zlib sums before reducing modulo 65521, so lengths on both sides
    // probe that boundary.
    std::vector<size_t> lengths = {0, 1, 2, 15, 16, 17, 31, 32, 33, 5551, 5552, 5553, 5536, 4096, 65536, max_len};
    for (int i = 0; i < 40; i++) lengths.push_back(rng() % (max_len + 1));
    for (size_t len : lengths) {
        // Offsets of 0 to 63 give unaligned starts.
        size_t off = rng() % 64;
        const uint8_t* p = buf.data() + off;
        uint32_t want_adler = zlib_adler(p, len), want_crc = zlib_crc(p, len);
        SCOPED_TRACE("length " + std::to_string(len) + " offset " + std::to_string(off));
        EXPECT_EQ(checksum::adler32_update(1, p, static_cast<uint32_t>(len)), want_adler);
        EXPECT_EQ(checksum::crc32_update(0, p, static_cast<uint32_t>(len)), want_crc);
        // Split anywhere, including pieces of the lengths where the run boundaries lie.
        std::vector<size_t> cuts = {1, 15, 16, 5551, 5552, len ? rng() % len : 0};
        for (size_t cut : cuts) {
            if (cut > len) continue;
            // Feeding the first part's checksum in as the start value of the second part must
            // match the one-pass result.
            uint32_t a = checksum::adler32_update(checksum::adler32_update(1, p, static_cast<uint32_t>(cut)), p + cut,
                                        static_cast<uint32_t>(len - cut));
            uint32_t c = checksum::crc32_update(checksum::crc32_update(0, p, static_cast<uint32_t>(cut)), p + cut,
                                      static_cast<uint32_t>(len - cut));
            EXPECT_EQ(a, want_adler) << "cut " << cut;
            EXPECT_EQ(c, want_crc) << "cut " << cut;
        }
    }
}

TEST(Checksums, EveryLevelAdlerKernelMatchesZlib) {
    const size_t max_len = tavik_test::sanitized_build() ? (256u << 10) : (1u << 20);
    std::vector<uint8_t> buf = random_bytes(max_len + 64, 3);
    const level_adler32_choice choices[] = {level_adler32_choice::portable, level_adler32_choice::sse2,
                                            level_adler32_choice::avx2};
    const char* names[] = {"portable", "sse2", "avx2"};
    for (int k = 0; k < 3; k++) {
        // Forcing returns false when the CPU lacks the kernel; the failure is recorded and the
        // remaining kernels still run.
        if (!force_level_adler32_kernel(choices[k])) {
            ADD_FAILURE() << names[k] << " kernel unavailable on this machine";  // CI runs on x86-64 with AVX2
            continue;
        }
        std::mt19937 rng(4);
        std::vector<size_t> lengths = {0, 1, 31, 32, 33, 63, 64, 4095, 4096, 4097, 5535, 5536, 5537, 5552, max_len};
        for (int i = 0; i < 30; i++) lengths.push_back(rng() % (max_len + 1));
        for (size_t len : lengths) {
            size_t off = rng() % 64;
            const uint8_t* p = buf.data() + off;
            // Both halves stay below 65521, so the start is a reduced Adler-32 state.
            uint32_t start = (rng() % 65521) | ((rng() % 65521) << 16);
            uint32_t want = static_cast<uint32_t>(adler32_z(start, p, len));
            EXPECT_EQ(level_adler32(start, p, len), want) << names[k] << " length " << len << " offset " << off;
        }
    }
    // Restores automatic choice so later tests see the default dispatch.
    ASSERT_TRUE(force_level_adler32_kernel(level_adler32_choice::automatic));
}

TEST(Checksums, FirstCallChoosesKernelFromFeatureWord) {
    ASSERT_TRUE(force_level_adler32_kernel(level_adler32_choice::automatic));
    uint8_t byte = 1;
    // Null data returns 1 before any kernel is chosen.
    EXPECT_EQ(level_adler32(1, nullptr, 0), 1u);
    EXPECT_EQ(level_adler32_kernel.load(), &level_adler32_first_call) << "null data must not pick a kernel";
    // One byte of value 1 from start 1 gives a = 1 + 1 = 2 and b = 0 + 2 = 2, so 0x00020002; this
    // call with real data replaces the first-call stub.
    EXPECT_EQ(level_adler32(1, &byte, 1), 0x00020002u);
    uint32_t features = cpu_feature_word.load();
    EXPECT_TRUE(features & cpu_detected);
    EXPECT_EQ(features, detect_cpu_features());
    // The expected choice is AVX2 when the feature word has it, SSE2 otherwise.
    level_adler32_fn want = (features & cpu_avx2) ? level_adler32_avx2 : level_adler32_sse2;
    EXPECT_EQ(level_adler32_kernel.load(), want);
    // AVX2 implies the operating system saves the YMM state, so AVX is set too.
    if (features & cpu_avx2) {
        EXPECT_TRUE(features & cpu_avx);
    }
}

// Threads that make their first call at the same moment all get the right value and leave the
// same kernel behind (the sanitizer build runs this too).
TEST(Checksums, ConcurrentFirstCallsAgree) {
    std::vector<uint8_t> buf = random_bytes(100000, 5);
    const uint32_t want = zlib_adler(buf.data(), buf.size());
    ASSERT_TRUE(force_level_adler32_kernel(level_adler32_choice::automatic));
    // Each thread writes only its own slot of got, and t is captured by value, so the results need
    // no lock.
    std::vector<uint32_t> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); t++)
        threads.emplace_back([&, t] { got[t] = level_adler32(1, buf.data(), buf.size()); });
    for (auto& th : threads) th.join();
    for (uint32_t v : got) EXPECT_EQ(v, want);
    // All threads must leave behind the kernel the feature word selects.
    level_adler32_fn chosen = (cpu_feature_word.load() & cpu_avx2) ? level_adler32_avx2 : level_adler32_sse2;
    EXPECT_EQ(level_adler32_kernel.load(), chosen);
}
