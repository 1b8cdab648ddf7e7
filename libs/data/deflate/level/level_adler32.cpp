// The Adler-32 kernels behind level_adler32: a portable one and, on x86-64, SSE2 and AVX2 ones
// compiled with target attributes so that the program still runs on any x86-64 processor. All
// three give the values of RFC 1950; they differ only in how many bytes go between reductions.
#include "level_checksum.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVIK_X86 1
#endif

namespace level_lib {

namespace {

constexpr uint32_t adler_base = 65521;
constexpr uint32_t scalar_run = 5552;   // longest run without 32-bit overflow
constexpr uint32_t avx2_chunk = 5536;   // whole 32-byte segments, at most scalar_run bytes
constexpr uint32_t sse2_chunk = 4096;

// Bytes taken one at a time with a reduction after each (the unaligned head and the short tail).
inline void adler_bytes(uint32_t& a, uint32_t& b, const uint8_t* data, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        a += data[i];
        if (a >= adler_base) a -= adler_base;
        b += a;
        if (b >= adler_base) b -= adler_base;
    }
}

// Single bytes until `data` is aligned to `align` bytes (at most align - 1 of them, so the sums
// cannot overflow), then one reduction.
inline void adler_align(uint32_t& a, uint32_t& b, const uint8_t*& data, uint64_t& length, uintptr_t align) {
    uint64_t head = (align - (reinterpret_cast<uintptr_t>(data) & (align - 1))) & (align - 1);
    if (head > length) head = length;
    for (uint64_t i = 0; i < head; i++) {
        a += data[i];
        b += a;
    }
    a %= adler_base;
    b %= adler_base;
    data += head;
    length -= head;
}

#ifdef TAVIK_X86
__attribute__((target("sse2"))) inline uint32_t hsum_sse2(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

__attribute__((target("avx2"))) inline uint32_t hsum_avx2(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}
#endif

}  // namespace

uint32_t level_adler32_portable(uint32_t adler, const uint8_t* data, uint64_t length) {
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (length > 0) {
        uint32_t run = length < scalar_run ? static_cast<uint32_t>(length) : scalar_run;
        length -= run;
        for (uint32_t i = 0; i < run; i++) {
            a += data[i];
            b += a;
        }
        data += run;
        a %= adler_base;
        b %= adler_base;
    }
    return a | (b << 16);
}

#ifdef TAVIK_X86

// Per 32-byte segment of a chunk: a grows by the byte sum; b grows by 32 x (a before the segment)
// plus the bytes weighted 32 down to 1. The a-before parts are gathered in vs3, and the chunk's
// starting a enters b once as chunk length x a.
__attribute__((target("avx2"))) uint32_t level_adler32_avx2(uint32_t adler, const uint8_t* data,
                                                            uint64_t length) {
    if (length == 0) return adler;
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    adler_align(a, b, data, length, 32);

    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    while (length >= 32) {
        uint32_t n = length >= avx2_chunk ? avx2_chunk : static_cast<uint32_t>(length & ~uint64_t{31});
        b += n * a;
        __m256i vs1 = zero, vs2 = zero, vs3 = zero;
        for (uint32_t i = 0; i < n; i += 32) {
            __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i));
            vs3 = _mm256_add_epi32(vs3, vs1);
            vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(v, zero));
            vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        a += hsum_avx2(vs1);
        b += 32 * hsum_avx2(vs3) + hsum_avx2(vs2);
        a %= adler_base;
        b %= adler_base;
        data += n;
        length -= n;
    }
    adler_bytes(a, b, data, length);
    return a | (b << 16);
}

// SSE2 has no byte-by-byte multiply-add, so the weights apply to the bytes widened to 16 bits.
__attribute__((target("sse2"))) uint32_t level_adler32_sse2(uint32_t adler, const uint8_t* data,
                                                            uint64_t length) {
    if (length == 0) return adler;
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    adler_align(a, b, data, length, 16);

    const __m128i zero = _mm_setzero_si128();
    const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (length >= 32) {
        uint32_t n = length >= sse2_chunk ? sse2_chunk : static_cast<uint32_t>(length & ~uint64_t{31});
        b += n * a;
        __m128i vs1 = zero, vs2 = zero, vs3 = zero;
        for (uint32_t i = 0; i < n; i += 32) {
            __m128i v0 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + i));
            __m128i v1 = _mm_load_si128(reinterpret_cast<const __m128i*>(data + i + 16));
            vs3 = _mm_add_epi32(vs3, vs1);
            vs1 = _mm_add_epi32(vs1, _mm_add_epi32(_mm_sad_epu8(v0, zero), _mm_sad_epu8(v1, zero)));
            __m128i t = _mm_madd_epi16(_mm_unpacklo_epi8(v0, zero), w0);
            t = _mm_add_epi32(t, _mm_madd_epi16(_mm_unpackhi_epi8(v0, zero), w1));
            t = _mm_add_epi32(t, _mm_madd_epi16(_mm_unpacklo_epi8(v1, zero), w2));
            t = _mm_add_epi32(t, _mm_madd_epi16(_mm_unpackhi_epi8(v1, zero), w3));
            vs2 = _mm_add_epi32(vs2, t);
        }
        a += hsum_sse2(vs1);
        b += 32 * hsum_sse2(vs3) + hsum_sse2(vs2);
        a %= adler_base;
        b %= adler_base;
        data += n;
        length -= n;
    }
    adler_bytes(a, b, data, length);
    return a | (b << 16);
}

#else

uint32_t level_adler32_avx2(uint32_t adler, const uint8_t* data, uint64_t length) {
    return level_adler32_portable(adler, data, length);
}
uint32_t level_adler32_sse2(uint32_t adler, const uint8_t* data, uint64_t length) {
    return level_adler32_portable(adler, data, length);
}

#endif

}  // namespace level_lib
