// Front of the optimal-parse engine: the level table, master segments and the two ways of running
// a segment's blocks -- one after the other on the calling thread, or on worker threads that take
// blocks from a shared cursor, with the blocks written afterwards in input order.
#include "optimal_deflate.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "optimal_blocksplit.h"
#include "checksums.h"
#include "optimal_blocks.h"
#include "optimal_lz77.h"
#include "optimal_parse.h"

namespace tavik_optimal {
namespace {

struct LevelRow {
    int32_t iterations;
    uint32_t tree_search_mode;
    uint32_t threaded_min_bytes;
    uint32_t fixed_trial_symbols;
    uint32_t optimal_min_bytes;
    uint32_t split_min_symbols;
};

// Levels 2 to 9.
constexpr LevelRow options_level_table[8] = {
    {1, 0, 800, 0, 80, 100},      {1, 1, 2000, 0, 180, 512},   {2, 1, 2000, 0, 180, 512},
    {8, 1, 1300, 800, 80, 200},   {8, 1, 1300, 800, 80, 200},  {4, 1, 800, 0, 80, 100},
    {60, 1, 800, 2000, 80, 120},  {60, 2, 800, 3000, 80, 100},
};

constexpr size_t kSegmentBytes = 5000000;
constexpr size_t kSingleIterationSegmentBytes = 2000000;

}  // namespace

OptimalOptions* options_from_level(OptimalOptions* options, uint32_t level, uint32_t threads, int tuning_flag,
                                   int iterations, uint8_t skip_seed_costs) {
    const uint32_t base = level % 10000;
    const uint32_t row = std::min<uint32_t>(std::max<uint32_t>(base, 2), 9);
    const LevelRow& t = options_level_table[row - 2];
    OptimalOptions& o = *options;
    o.iterations = base >= 10 ? int32_t(base) : (iterations != -1 ? iterations : t.iterations);
    o.optimal_min_bytes = t.optimal_min_bytes;
    o.fixed_trial_symbols = t.fixed_trial_symbols;
    o.threaded_min_bytes = t.threaded_min_bytes;
    o.split_min_symbols = t.split_min_symbols;
    o.split_candidates = row > 5 ? 9 : 3;
    o.tree_search_mode = t.tree_search_mode;
    o.thread_local_stats = (tuning_flag == 0 || base > 6) ? uint32_t(threads <= 1) : 0;
    o.match_cache = 1;
    o.threads = threads;
    o.tuning_flag = uint32_t(tuning_flag);
    o.literal_rounds = row == 2 ? 1 : 1001;
    o.extra_passes = level / 10000;
    o.lazy_limit = (tuning_flag && base == 3) ? 50 : 258;
    o.length_variants = base > 4;
    o.skip_seed_costs = skip_seed_costs;
    return options;
}

namespace {

// One block of a pass in the threaded path.
struct BlockData {
    uint32_t type = 0;  // 1 fixed, 2 dynamic; set by the worker
    LzStore store;
    uint64_t start = 0;
    uint64_t end = 0;
    const CostStats* seed = nullptr;
    BlockPlan plan;  // made by the worker on the last pass, written by the calling thread
};

// Parses input[start, end): iterated optimal parse for longer blocks, fixed-code costs for short
// ones, and a fixed-code trial when the optimal store is small. Returns the block type.
uint32_t parse_block(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end,
                     const CostStats* seed, uint8_t first_block, int block_position, LzStore* store) {
    if (end - start <= options->optimal_min_bytes) {
        parse_with_fixed_costs(options, input, start, end, store, block_position);
        return 1;
    }
    iterate_optimal_parse(options, input, start, end, store, first_block, seed, block_position);
    if (store->size() < options->fixed_trial_symbols) {
        LzStore fixed;
        parse_with_fixed_costs(options, input, start, end, &fixed, 0);
        const uint8_t mode = uint8_t(options->tree_search_mode & 0xFF);
        double dynamic_bits = estimate_block_bits(*store, 0, store->size(), 2, mode);
        double fixed_bits = estimate_block_bits(fixed, 0, fixed.size(), 1, mode);
        if (dynamic_bits >= fixed_bits) {
            *store = std::move(fixed);
            return 1;
        }
    }
    return 2;
}

bool write_parsed_block(const OptimalOptions* options, uint32_t type, bool final, const LzStore& store,
                        const uint8_t* input, size_t start, size_t end, BitSink& sink) {
    return write_block(int(type), final, store, end - start, sink, uint8_t(options->tree_search_mode & 0xFF), input,
                       start, options->literal_rounds, options->length_variants);
}

void append_store(LzStore* into, const LzStore& from) {
    into->litlens.insert(into->litlens.end(), from.litlens.begin(), from.litlens.end());
    into->dists.insert(into->dists.end(), from.dists.begin(), from.dists.end());
    into->packed = 0;
}

int block_position_of(size_t i, size_t nblocks) {
    if (nblocks == 1) return 0;
    if (i == 0) return 2;
    return i == nblocks - 1 ? 1 : 3;
}

// One master segment on the calling thread. Mode bit 0: collect the block stores into
// `segment_store` instead of writing them; bit 1: split `segment_store` instead of a quick parse.
int deflate_segment(const OptimalOptions* options, bool final, const uint8_t* input, size_t start, size_t end,
                    BitSink& sink, uint8_t* first_block, unsigned mode, LzStore* segment_store) {
    std::vector<uint64_t> points;
    std::vector<CostStats> stats;
    find_block_splits(options, input, start, end, &points, &stats, mode, segment_store);
    const size_t nblocks = points.size() + 1;
    TAVIK_OPTIMAL_CHECK(stats.size() == nblocks, "one seed per block");
    std::vector<LzStore> collected;
    for (size_t i = 0; i < nblocks; i++) {
        size_t bs = i == 0 ? start : size_t(points[i - 1]);
        size_t be = i == nblocks - 1 ? end : size_t(points[i]);
        LzStore store;
        uint32_t type =
            parse_block(options, input, bs, be, &stats[i], *first_block, block_position_of(i, nblocks), &store);
        *first_block = 0;
        if (mode & 1) {
            collected.push_back(std::move(store));
        } else if (!write_parsed_block(options, type, final && i == nblocks - 1, store, input, bs, be, sink)) {
            return kOptimalOutOfMemory;
        }
    }
    if (mode & 1) {
        init_lz_store(segment_store);
        for (const LzStore& s : collected) append_store(segment_store, s);
    }
    return kOptimalOk;
}

// A worker: takes the next job index under the mutex (which guards only the cursor) and runs it,
// until the jobs are gone or one of them failed.
template <class Job>
void job_worker(const Job* job, size_t* cursor, size_t end, std::mutex* mutex, std::atomic<int>* failure) {
    for (;;) {
        size_t index;
        try {
            std::lock_guard<std::mutex> lock(*mutex);
            if (*cursor >= end || failure->load() != kOptimalOk) return;
            index = (*cursor)++;
        } catch (const std::system_error&) {
            failure->store(kOptimalThreadError);
            return;
        }
        try {
            (*job)(index);
        } catch (const std::bad_alloc&) {
            failure->store(kOptimalOutOfMemory);
            return;
        } catch (const std::system_error&) {
            failure->store(kOptimalThreadError);
            return;
        }
    }
}

// Runs job(0) .. job(count - 1) on min(threads, count) threads and joins them in start order.
template <class Job>
int run_jobs(size_t count, uint32_t threads, const Job& job) {
    std::mutex mutex;
    size_t cursor = 0;
    std::atomic<int> failure{kOptimalOk};
    std::vector<std::thread> workers;
    size_t nthreads = std::min<size_t>(threads, count);
    try {
        workers.reserve(nthreads);
        for (size_t i = 0; i < nthreads; i++) {
            workers.emplace_back(job_worker<Job>, &job, &cursor, count, &mutex, &failure);
        }
    } catch (const std::system_error&) {
        failure.store(kOptimalThreadError);  // the started workers stop after their current job
    } catch (const std::bad_alloc&) {
        failure.store(kOptimalOutOfMemory);
    }
    for (std::thread& w : workers) w.join();
    return failure.load();
}

// The block job of a worker: always first-block flag 1 and block position 0, so no block reads
// the thread's carried statistics or a matcher snapshot. On the last pass the worker also plans
// the block's code, which depends only on the block, so the calling thread just writes bits.
void block_worker(const OptimalOptions* options, const uint8_t* input, BlockData* block, bool plan) {
    block->type = parse_block(options, input, size_t(block->start), size_t(block->end), block->seed, 1, 0,
                              &block->store);
    if (plan) {
        plan_block(int(block->type), block->store, size_t(block->end - block->start),
                   uint8_t(options->tree_search_mode & 0xFF), input, size_t(block->start), options->literal_rounds,
                   options->length_variants, &block->plan);
    }
}

int deflate_threaded(const OptimalOptions* options, bool final, const uint8_t* input, size_t size,
                     size_t segment_bytes, BitSink& sink) {
    std::vector<size_t> segment_ends;
    for (size_t s = 0; s < size; s += segment_bytes) segment_ends.push_back(std::min(size, s + segment_bytes));
    std::vector<LzStore> segment_stores(segment_ends.size());
    for (uint32_t pass = 0; pass <= options->extra_passes; pass++) {
        // Segments are split independently (on worker threads when there are several) and their
        // points and seeds joined in input order; every segment end but the last is a block end.
        const size_t nseg = segment_ends.size();
        std::vector<std::vector<uint64_t>> seg_points(nseg);
        std::vector<std::vector<CostStats>> seg_stats(nseg);
        const unsigned split_threads = std::max<unsigned>(1, options->threads / unsigned(nseg));
        auto split_job = [&](size_t k) {
            find_block_splits(options, input, k == 0 ? 0 : segment_ends[k - 1], segment_ends[k], &seg_points[k],
                              &seg_stats[k], pass == 0 ? 0 : 2, &segment_stores[k], split_threads);
        };
        int split_status = run_jobs(nseg, options->threads, split_job);
        if (split_status != kOptimalOk) return split_status;
        std::vector<uint64_t> points;
        std::vector<CostStats> stats;
        for (size_t k = 0; k < nseg; k++) {
            points.insert(points.end(), seg_points[k].begin(), seg_points[k].end());
            stats.insert(stats.end(), seg_stats[k].begin(), seg_stats[k].end());
            std::vector<CostStats>().swap(seg_stats[k]);
            if (k + 1 < nseg) points.push_back(segment_ends[k]);
        }
        const size_t n = points.size() + 1;
        TAVIK_OPTIMAL_CHECK(stats.size() == n, "one seed per block");
        std::vector<BlockData> blocks(n);
        for (size_t k = 0; k < n; k++) {
            blocks[k].start = k == 0 ? 0 : points[k - 1];
            blocks[k].end = k == n - 1 ? size : points[k];
            blocks[k].seed = &stats[k];
        }
        const bool last = pass == options->extra_passes;
        // Longest blocks first, so that a long block does not start last and hold up the join;
        // each block's result is independent of when and where it was parsed.
        std::vector<size_t> order(n);
        for (size_t k = 0; k < n; k++) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return blocks[a].end - blocks[a].start > blocks[b].end - blocks[b].start;
        });
        int status =
            run_jobs(n, options->threads, [&](size_t k) { block_worker(options, input, &blocks[order[k]], last); });
        if (status != kOptimalOk) return status;
        if (pass < options->extra_passes) {
            size_t seg = 0;
            init_lz_store(&segment_stores[0]);
            for (BlockData& b : blocks) {
                append_store(&segment_stores[seg], b.store);
                free_lz_store(&b.store);
                if (b.end == segment_ends[seg] && seg + 1 < segment_ends.size()) init_lz_store(&segment_stores[++seg]);
            }
            continue;
        }
        for (size_t k = 0; k < n; k++) {
            BlockData& b = blocks[k];
            if (!emit_block(b.plan, b.store, final && k == n - 1, size_t(b.end - b.start), sink,
                            options->literal_rounds)) {
                return kOptimalOutOfMemory;
            }
            free_lz_store(&b.store);
            free_lz_store(&b.plan.expanded);
        }
    }
    return kOptimalOk;
}

int deflate_single(const OptimalOptions* options, bool final, const uint8_t* input, size_t size,
                   size_t segment_bytes, BitSink& sink) {
    uint8_t first_block = 1;
    for (size_t s = 0; s < size; s += segment_bytes) {
        size_t e = std::min(size, s + segment_bytes);
        bool seg_final = final && e == size;
        int status;
        if (options->extra_passes == 0) {
            status = deflate_segment(options, seg_final, input, s, e, sink, &first_block, 0, nullptr);
        } else {
            const uint8_t saved = first_block;
            LzStore segment_store;
            status = deflate_segment(options, seg_final, input, s, e, sink, &first_block, 1, &segment_store);
            for (uint32_t i = 1; i < options->extra_passes && status == kOptimalOk; i++) {
                first_block = saved;
                status = deflate_segment(options, seg_final, input, s, e, sink, &first_block, 3, &segment_store);
            }
            if (status == kOptimalOk) {
                first_block = saved;
                status = deflate_segment(options, seg_final, input, s, e, sink, &first_block, 2, &segment_store);
            }
        }
        if (status != kOptimalOk) return status;
    }
    return kOptimalOk;
}

int write_empty_block(bool final, BitSink& sink) {
    if (!reserve_bits(sink, 10)) return kOptimalOutOfMemory;
    uint64_t pos = sink.bit_position();
    or_bits(*sink.out, pos, uint32_t(final) | 1u << 1, 3);  // BTYPE 01, then code 256: seven zero bits
    set_bit_position(sink, pos + 10);
    return kOptimalOk;
}

}  // namespace

int deflate_buffer(const OptimalOptions* options, int final, const uint8_t* input, size_t size, uint8_t* bp,
                   uint8_t** out, size_t* outsize) {
    BitSink sink{bp, out, outsize};
    int status;
    try {
        reset_thread_parse_state();
        const size_t segment_bytes = (options->tuning_flag == 0 && options->iterations == 1)
                                         ? kSingleIterationSegmentBytes
                                         : kSegmentBytes;
        if (size == 0) {
            status = write_empty_block(final != 0, sink);
        } else if (options->threads <= 1 || size < options->threaded_min_bytes) {
            status = deflate_single(options, final != 0, input, size, segment_bytes, sink);
        } else {
            status = deflate_threaded(options, final != 0, input, size, segment_bytes, sink);
        }
    } catch (const std::bad_alloc&) {
        status = kOptimalOutOfMemory;
    } catch (const std::system_error&) {
        status = kOptimalThreadError;
    }
    reset_thread_parse_state();
    return status;
}

int optimal_zlib_compress(const OptimalOptions* options, const uint8_t* input, size_t size, uint8_t** out,
                          size_t* outsize) {
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(*out, *outsize + 2));
    if (!grown) return kOptimalOutOfMemory;
    *out = grown;
    grown[(*outsize)++] = 0x78;
    grown[(*outsize)++] = 0xDA;
    uint8_t bp = 0;
    int status = deflate_buffer(options, 1, input, size, &bp, out, outsize);
    if (status != kOptimalOk) return status;
    uint32_t adler = checksum::adler32_update(1, nullptr, 0);
    for (size_t done = 0; done < size;) {
        uint32_t chunk = uint32_t(std::min<size_t>(size - done, 1u << 30));
        adler = checksum::adler32_update(adler, input + done, chunk);
        done += chunk;
    }
    grown = static_cast<uint8_t*>(std::realloc(*out, *outsize + 4));
    if (!grown) return kOptimalOutOfMemory;
    *out = grown;
    for (int i = 3; i >= 0; i--) grown[(*outsize)++] = uint8_t(adler >> (8 * i));
    return kOptimalOk;
}

const char* optimal_status_text(int status) {
    switch (status) {
    case kOptimalOk: return "ok";
    case kOptimalOutOfMemory: return "out of memory";
    case kOptimalThreadError: return "worker thread failed";
    default: return "unknown status";
    }
}

}  // namespace tavik_optimal
