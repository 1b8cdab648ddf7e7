// Processor-feature detection (CPUID leaves 0, 1 and 7, XGETBV register 0) and the run-time choice
// of the level library's Adler-32 kernel. Both are filled once; every thread stores the same values,
// and atomics make concurrent first calls free of data races.
#include "level_checksum.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TAVIK_X86 1
#endif

namespace level_lib {

std::atomic<uint32_t> cpu_feature_word{0};
std::atomic<level_adler32_fn> level_adler32_kernel{level_adler32_first_call};

namespace {

#ifdef TAVIK_X86
// XGETBV with ECX = 0: which register states the operating system saves on a context switch.
uint64_t read_xcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}
#endif

level_adler32_fn choose_kernel(uint32_t features) {
#ifdef TAVIK_X86
    return (features & cpu_avx2) ? level_adler32_avx2 : level_adler32_sse2;
#else
    (void)features;
    return level_adler32_portable;
#endif
}

}  // namespace

uint32_t detect_cpu_features() {
    uint32_t word = cpu_detected;
#ifdef TAVIK_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    unsigned max_leaf = eax;
    bool os_saves_ymm = false;
    if (max_leaf > 0) {
        __cpuid(1, eax, ebx, ecx, edx);
        if (edx & (1u << 25)) word |= cpu_sse;
        if (edx & (1u << 26)) word |= cpu_sse2;
        if (ecx & (1u << 0)) word |= cpu_sse3;
        if (ecx & (1u << 1)) word |= cpu_pclmulqdq;
        if (ecx & (1u << 9)) word |= cpu_ssse3;
        if (ecx & (1u << 19)) word |= cpu_sse41;
        if (ecx & (1u << 20)) word |= cpu_sse42;
        // OSXSAVE (bit 27) must be set before XGETBV may run; XCR0 bits 1 and 2 = SSE and AVX state.
        if (ecx & (1u << 27)) os_saves_ymm = (read_xcr0() & 6) == 6;
        if ((ecx & (1u << 28)) && os_saves_ymm) word |= cpu_avx;
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (ebx & (1u << 3)) word |= cpu_bmi1;
        if ((ebx & (1u << 5)) && os_saves_ymm) word |= cpu_avx2;
        if (ebx & (1u << 8)) word |= cpu_bmi2;
    }
#endif
    cpu_feature_word.store(word, std::memory_order_relaxed);
    return word;
}

uint32_t level_adler32_first_call(uint32_t adler, const uint8_t* data, uint64_t length) {
    uint32_t features = cpu_feature_word.load(std::memory_order_relaxed);
    if (features == 0) features = detect_cpu_features();
    level_adler32_fn kernel = choose_kernel(features);
    level_adler32_kernel.store(kernel, std::memory_order_relaxed);
    return kernel(adler, data, length);
}

uint32_t level_adler32(uint32_t adler, const uint8_t* data, uint64_t length) {
    if (data == nullptr) return 1;
    return level_adler32_kernel.load(std::memory_order_relaxed)(adler, data, length);
}

bool force_level_adler32_kernel(level_adler32_choice choice) {
    uint32_t features = cpu_feature_word.load(std::memory_order_relaxed);
    if (features == 0) features = detect_cpu_features();
    level_adler32_fn kernel = level_adler32_first_call;
    switch (choice) {
    case level_adler32_choice::automatic: kernel = level_adler32_first_call; break;
    case level_adler32_choice::portable: kernel = level_adler32_portable; break;
    case level_adler32_choice::sse2:
#ifdef TAVIK_X86
        if (!(features & cpu_sse2)) return false;
        kernel = level_adler32_sse2;
        break;
#else
        return false;
#endif
    case level_adler32_choice::avx2:
#ifdef TAVIK_X86
        if (!(features & cpu_avx2)) return false;
        kernel = level_adler32_avx2;
        break;
#else
        return false;
#endif
    }
    level_adler32_kernel.store(kernel, std::memory_order_relaxed);
    return true;
}

}  // namespace level_lib
