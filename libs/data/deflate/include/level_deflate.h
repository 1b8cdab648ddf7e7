// Level-based DEFLATE: compresses a whole buffer in one call into raw DEFLATE (RFC 1951) or the
// zlib container (RFC 1950). A compressor is made for one level and reused for any number of
// buffers; every call starts afresh (empty window, empty match finder).
//
// Levels: 0-4 greedy, 5-7 lazy, 8-13 and 80, 88, 89 near-optimal parsing, 77 literals only (no
// matches, per-block Huffman codes). Any other level has no compressor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace level_lib {

struct LevelCompressor;

// Makes a compressor for `level`; null for a level not in the table or when memory is short.
// Release it with free_level_compressor.
LevelCompressor* create_level_compressor(int32_t level);

// Releases a compressor; null does nothing.
void free_level_compressor(LevelCompressor* compressor);

// The level the compressor was made for.
int32_t get_compressor_level(const LevelCompressor* compressor);

// Compresses `in_length` bytes into raw DEFLATE at `out`, writing at most `out_capacity` bytes.
// Returns the number of bytes written, or 0 when the output did not fit (never a valid length).
uint64_t level_deflate(LevelCompressor* compressor, const void* in, uint64_t in_length, void* out,
                       uint64_t out_capacity);

// As level_deflate, wrapped in the zlib container (2-byte header, Adler-32 trailer).
uint64_t level_zlib_deflate(LevelCompressor* compressor, const void* in, uint64_t in_length, void* out,
                            uint64_t out_capacity);

// Output capacities that always suffice for `in_length` bytes (the compressor is not read and
// may be null).
uint64_t level_deflate_bound(const LevelCompressor* compressor, uint64_t in_length);
uint64_t level_zlib_bound(const LevelCompressor* compressor, uint64_t in_length);

// A block of `size` bytes aligned to `alignment` (a power of two), or null; release it with
// level_aligned_free (null does nothing).
void* level_aligned_alloc(size_t alignment, size_t size);
void level_aligned_free(void* pointer);

}  // namespace level_lib
