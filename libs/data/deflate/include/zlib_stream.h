// The zlib-interface deflate/inflate library: a caller-owned stream record through which input and
// output are handed over piece by piece, integer return codes with fixed message texts, and raw
// DEFLATE (RFC 1951), the zlib container (RFC 1950) and, for inflate only, gzip (RFC 1952).
// The stream semantics follow zlib 1.2.8; no name here is one of zlib's own, so this library links
// beside a system zlib.
//
// Deflate:  init_deflate_stream, then deflate_step (or deflate_step_size_only) until zs_finish
//           returns zs_stream_end, then end_deflate_stream.
// Inflate:  init_inflate_stream_bits, then inflate_step until zs_stream_end, then end_inflate_stream.
#pragma once

#include <cstdint>

namespace zstream {

using zs_alloc_fn = void* (*)(void* opaque, uint32_t items, uint32_t size);
using zs_free_fn = void (*)(void* opaque, void* address);

struct zlib_stream {
    const uint8_t* next_in = nullptr;  // next input byte
    uint32_t avail_in = 0;             // bytes available at next_in
    uint32_t total_in = 0;             // input consumed since the last reset
    uint8_t* next_out = nullptr;       // where the next output byte goes
    uint32_t avail_out = 0;            // free bytes at next_out
    uint32_t total_out = 0;            // output produced since the last reset (the size-only step
                                       // also counts its unwritten block bytes here)
    const char* msg = nullptr;         // last error text, or null
    void* state = nullptr;             // internal state; null before init and after end
    zs_alloc_fn alloc_fn = nullptr;    // allocation hook, null = malloc
    zs_free_fn free_fn = nullptr;      // release hook, null = free
    void* opaque = nullptr;            // passed to the hooks
    int32_t data_type = 0;             // deflate: 2 (unknown); inflate: decoder position bits
    uint32_t adler = 0;                // Adler-32 (or CRC-32 for gzip) of the uncompressed data
    uint32_t reserved = 0;
};

// Return codes; stream_messages[2 - code] is the text of each.
constexpr int zs_need_dict = 2;
constexpr int zs_stream_end = 1;
constexpr int zs_ok = 0;
constexpr int zs_errno = -1;
constexpr int zs_stream_error = -2;
constexpr int zs_data_error = -3;
constexpr int zs_mem_error = -4;
constexpr int zs_buf_error = -5;
constexpr int zs_version_error = -6;
extern const char* const stream_messages[10];
// The text of a return code: stream_messages[2 - code] for the codes above, "unknown error" for
// any other value.
const char* stream_error_text(int code);

// Flush values.
constexpr int zs_no_flush = 0;
constexpr int zs_partial_flush = 1;
constexpr int zs_sync_flush = 2;
constexpr int zs_full_flush = 3;
constexpr int zs_finish = 4;
constexpr int zs_block = 5;
constexpr int zs_trees = 6;  // inflate only: also stop just after a block header

// Strategies (only the zlib header's level hint depends on 2 to 4; see zstream_deflate.cpp).
constexpr int zs_default_strategy = 0;
constexpr int zs_filtered = 1;
constexpr int zs_huffman_only = 2;
constexpr int zs_rle = 3;
constexpr int zs_fixed = 4;

constexpr int zs_deflated = 8;  // the only method

// The library's version; callers pass it (and sizeof(zlib_stream)) to the init functions, which
// refuse a version whose first character differs.
extern const char zs_version[];

// Default hooks: malloc of items x size (32-bit product) and free.
void* zlib_alloc_default(void* opaque, uint32_t items, uint32_t size);
void zlib_free_default(void* opaque, void* address);

// ---- Deflate ----

// level -1..9 (-1 = 6), method 8, window_bits 8..15 (zlib container) or -8..-15 (raw; 8 acts as 9),
// mem_level 1..9, strategy 0..4.
int init_deflate_stream(zlib_stream* stream, int level, int method, int window_bits, int mem_level,
                        int strategy, const char* version, int record_size);
// Starts a new stream with the same parameters and memory (undoes tune_deflate).
int reset_deflate_stream(zlib_stream* stream);
// Overrides the matching parameters until the next reset.
int tune_deflate(zlib_stream* stream, int good_length, int lazy_length, int nice_length, int chain_length);
// Upper bound of the compressed size of source_length bytes compressed in one go.
uint32_t deflate_output_bound(zlib_stream* stream, uint32_t source_length);
// Compresses as much as input and output room allow.
int deflate_step(zlib_stream* stream, int flush);
// Like deflate_step, but block bytes are only counted into total_out, never written.
int deflate_step_size_only(zlib_stream* stream, int flush);
// allocate != 0: a full copy with its own memory. allocate == 0: copies into the destination's
// existing buffers (same window bits and memory level required). The pending output is not copied.
int copy_deflate_stream(zlib_stream* destination, zlib_stream* source, int allocate);
// Releases the stream; zs_data_error when it was ended before its final block.
int end_deflate_stream(zlib_stream* stream);

// ---- Inflate ----

// window_bits: -8..-15 raw; 8..15 zlib; 24..31 gzip; 40..47 zlib or gzip by the header;
// 0 zlib with the window size from its header.
int init_inflate_stream_bits(zlib_stream* stream, int window_bits, const char* version, int record_size);
int init_inflate_stream(zlib_stream* stream, const char* version, int record_size);
int reset_inflate_window_bits(zlib_stream* stream, int window_bits);
int reset_inflate_stream(zlib_stream* stream);
// Decodes as much as input and output room allow. zs_stream_end at the end of the stream,
// zs_buf_error when no progress was possible (or zs_finish did not reach the end).
int inflate_step(zlib_stream* stream, int flush);
int end_inflate_stream(zlib_stream* stream);

}  // namespace zstream
