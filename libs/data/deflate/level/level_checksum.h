// The level-based library's own Adler-32 and the processor-feature word it is chosen by: SSE2
// and AVX2 kernels picked once at run time, and a portable twin that gives the same values.
#pragma once

#include <atomic>
#include <cstdint>

namespace level_lib {

// Processor features, bit 31 = "detected"; 0 until the first detection.
enum cpu_feature_bits : uint32_t {
    cpu_sse = 1u << 0,
    cpu_sse2 = 1u << 1,
    cpu_sse3 = 1u << 2,
    cpu_pclmulqdq = 1u << 3,
    cpu_ssse3 = 1u << 4,
    cpu_sse41 = 1u << 5,
    cpu_sse42 = 1u << 6,
    cpu_avx = 1u << 7,
    cpu_bmi1 = 1u << 8,
    cpu_avx2 = 1u << 9,
    cpu_bmi2 = 1u << 10,
    cpu_detected = 1u << 31,
};
extern std::atomic<uint32_t> cpu_feature_word;

// Reads CPUID (leaves 0, 1 and 7) and XGETBV, stores the result in cpu_feature_word and returns it.
// Every thread computes the same word, so concurrent first calls are harmless.
uint32_t detect_cpu_features();

// The level-based library's Adler-32: same values as checksum::adler32_update, 64-bit length. A
// null `data` returns 1. The first call with data picks the AVX2 kernel when the processor and
// the operating system support it, else the SSE2 kernel, for the rest of the process.
uint32_t level_adler32(uint32_t adler, const uint8_t* data, uint64_t length);

using level_adler32_fn = uint32_t (*)(uint32_t adler, const uint8_t* data, uint64_t length);
extern std::atomic<level_adler32_fn> level_adler32_kernel;

// The kernels themselves (non-null data). The AVX2 kernel must only run where AVX2 is usable;
// the portable kernel runs anywhere and gives the same values.
uint32_t level_adler32_first_call(uint32_t adler, const uint8_t* data, uint64_t length);
uint32_t level_adler32_avx2(uint32_t adler, const uint8_t* data, uint64_t length);
uint32_t level_adler32_sse2(uint32_t adler, const uint8_t* data, uint64_t length);
uint32_t level_adler32_portable(uint32_t adler, const uint8_t* data, uint64_t length);

// Test hook: makes level_adler32 use one kernel (automatic = choose again on the next call).
// Returns false when the requested kernel cannot run on this processor.
enum class level_adler32_choice { automatic, portable, sse2, avx2 };
bool force_level_adler32_kernel(level_adler32_choice choice);

}  // namespace level_lib
