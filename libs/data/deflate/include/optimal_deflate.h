// The optimal-parse deflate engine: the slowest and strongest of tavik's deflate engines. It splits
// the input into blocks, parses every block with an iterated cost model (a shortest path over the
// block's byte positions) and writes raw DEFLATE data (RFC 1951), optionally on worker threads.
// This is the one header callers include; everything else lives in namespace tavik_optimal's
// private headers in optimal/ (optimal_lz77.h, optimal_parse.h, optimal_blocksplit.h,
// optimal_blocks.h, optimal_packagemerge.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik_optimal {

// The engine's options. Fill it with options_from_level; it stays read-only while a buffer is
// compressed and is shared by every worker thread of the call.
struct OptimalOptions {
    int32_t iterations;            // passes of the iterated parse per block; 1 = single pass
    uint32_t optimal_min_bytes;    // longer blocks get the iterated parse and a dynamic code
    uint32_t fixed_trial_symbols;  // below this many symbols a fixed-code parse is tried too (0 = never)
    uint32_t threaded_min_bytes;   // shorter inputs stay on the calling thread, shorter ranges unsplit
    uint32_t split_min_symbols;    // shorter stores (and ranges) are not split further
    uint32_t split_candidates;     // split positions tried per narrowing step
    uint32_t tree_search_mode;     // 0, 1 or 2: how many code-length tree encodings are tried
    uint32_t thread_local_stats;   // carry cost statistics from block to block of one thread
    uint32_t match_cache;          // record the first pass's match lists and replay them later
    uint32_t threads;              // worker threads; 0 and 1 = the calling thread alone
    uint32_t tuning_flag;          // hand-tuned seed costs, lazy limit 50 at level 3, segment length
    uint32_t literal_rounds;       // rounds of the block writer's match-to-literal pass
    uint32_t extra_passes;         // whole-segment passes before the final one
    uint32_t lazy_limit;           // match length from which the quick parser stops looking ahead
    uint8_t length_variants;       // compare several count smoothings and length limits per block
    uint8_t skip_seed_costs;       // the multi-pass parse starts from unadjusted seed costs
};

// Fills every field of `options` for `level` (levels 2-9 from the table; 0 and 1 act as 2, 10 and
// above as 9 with `level` % 10000 iterations; level / 10000 extra passes). `iterations` -1 takes
// the table's count. Returns `options`.
OptimalOptions* options_from_level(OptimalOptions* options, uint32_t level, uint32_t threads,
                                   int tuning_flag, int iterations, uint8_t skip_seed_costs);

// Results of deflate_buffer and optimal_zlib_compress.
enum OptimalStatus : int {
    kOptimalOk = 0,
    kOptimalOutOfMemory = 1,  // an allocation failed; the output is incomplete
    kOptimalThreadError = 2,  // a worker thread could not be started or a lock failed
};
// A short text for each OptimalStatus ("unknown status" for any other value).
const char* optimal_status_text(int status);

// Appends the DEFLATE blocks of input[0, size) to *out. *out is a buffer from the C allocator
// (null when empty) that grows with realloc; *outsize is its length in bytes and *bp the number
// of bits already used in its last byte (0 = the next bit begins a new byte). `final` non-zero
// sets BFINAL on the last block. The caller owns *out before and after the call, also on failure.
// Returns kOptimalOk or the reason the output is incomplete.
int deflate_buffer(const OptimalOptions* options, int final, const uint8_t* input, size_t size, uint8_t* bp,
                   uint8_t** out, size_t* outsize);

// Appends a complete zlib stream (RFC 1950: header 78 DA, the final raw DEFLATE data of
// deflate_buffer, the big-endian Adler-32 of the input) to *out, grown with realloc as above.
int optimal_zlib_compress(const OptimalOptions* options, const uint8_t* input, size_t size, uint8_t** out,
                          size_t* outsize);

}  // namespace tavik_optimal
