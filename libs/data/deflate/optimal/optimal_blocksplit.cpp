// Block splitting: narrows in on the cheapest cut of a store range with a few candidates per step,
// using the histogram of the range's first half so that most candidate histograms cost at most a
// quarter of the range, and keeps splitting the longest unfinished range.
#include "optimal_blocksplit.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "optimal_blocks.h"

namespace tavik_optimal {
namespace {

// Each histogram holds 288 literal/length counts and then 32 distance counts, so distance counts
// start at kNumLitLen.
constexpr int kCounts = kNumLitLen + kNumDist;

// Bits of one dynamic block: the symbol data from dynamic_code_lengths, 3 bits of BFINAL and
// BTYPE, and the smallest code-length header best_tree_encoding finds.
double dynamic_cost(uint64_t* counts, int tree_mode) {
    uint32_t ll_lengths[kNumLitLen], d_lengths[kNumDist];
    uint64_t data = dynamic_code_lengths(ll_lengths, d_lengths, counts, counts + kNumLitLen);
    return double(data + 3 + best_tree_encoding(ll_lengths, d_lengths, tree_mode, nullptr));
}


// The store positions to cut [0, n) at: the longest range not yet done is split at its best
// point, until no range of at least split_min_symbols is left. After the first cut the last range
// ends at n - 1.
std::vector<size_t> split_positions(const LzStore& store, const OptimalOptions* options) {
    const size_t n = store.size();
    // done is indexed by a range's start: a range that gave no cut is never split again, so its
    // start and end stay fixed.
    std::vector<uint8_t> done(n, 0);
    std::vector<size_t> splits;  // sorted
    size_t lstart = 0, lend = n;
    for (;;) {
        TAVIK_OPTIMAL_CHECK(lstart < lend, "lstart < lend");
        size_t p = best_split_point(SplitRange{&store, lstart, lend}, lstart + 1, lend, options);
        TAVIK_OPTIMAL_CHECK(p > lstart || !p, "llpos > lstart || !llpos");
        TAVIK_OPTIMAL_CHECK(p < lend, "llpos < lend");
        // best_split_point returns lstart + 1 (its `first`) when no cut beats one block, so a best
        // point at lstart + 1 also counts as no cut.
        if (p == lstart + 1 || p == lend) {
            done[lstart] = 1;
        } else {
            splits.insert(std::upper_bound(splits.begin(), splits.end(), p), p);
        }
        bool found = false;
        size_t longest = 0;
        // Ranges lie between neighbouring cuts, from 0 to n - 1; the longest not done wins, the
        // earliest on ties. Example: n = 1000, one cut at 400: [400, 999) is split next.
        for (size_t i = 0; i <= splits.size(); i++) {
            size_t rs = i == 0 ? 0 : splits[i - 1];
            size_t re = i < splits.size() ? splits[i] : n - 1;
            if (done[rs] || re <= rs) continue;
            if (!found || re - rs > longest) {
                found = true;
                longest = re - rs;
                lstart = rs;
                lend = re;
            }
        }
        if (!found || longest < options->split_min_symbols) break;
    }
    return splits;
}

// The same cuts found by several threads. A range's best point depends only on the range, and
// every range of at least split_min_symbols that is not done gets split in the end, so the cuts
// do not depend on the order in which ranges are taken: a cut range hands its two halves to
// whichever thread is free.
std::vector<size_t> split_positions_parallel(const LzStore& store, const OptimalOptions* options,
                                             unsigned threads) {
    struct Range {
        size_t lstart, lend;
    };
    const size_t n = store.size();
    std::vector<size_t> splits;
    std::vector<Range> pending{{0, n}};
    std::mutex mutex;
    std::condition_variable wake;
    // busy counts ranges being searched outside the lock; such a search may still queue halves, so
    // idle workers wait until busy reaches zero.
    unsigned busy = 0;
    std::exception_ptr failure;

    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !pending.empty() || busy == 0 || failure; });
            // With nothing pending and nothing being searched no range can appear, so the worker
            // leaves; a recorded failure stops all workers.
            if (failure || (pending.empty() && busy == 0)) break;
            Range r = pending.back();
            pending.pop_back();
            busy++;
            // The search runs unlocked so other workers can take ranges; its exception is stored
            // under the lock and rethrown after the join.
            lock.unlock();
            size_t p = 0;
            std::exception_ptr error;
            try {
                TAVIK_OPTIMAL_CHECK(r.lstart < r.lend, "lstart < lend");
                p = best_split_point(SplitRange{&store, r.lstart, r.lend}, r.lstart + 1, r.lend, options);
                TAVIK_OPTIMAL_CHECK(p > r.lstart || !p, "llpos > lstart || !llpos");
                TAVIK_OPTIMAL_CHECK(p < r.lend, "llpos < lend");
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            busy--;
            if (error) {
                failure = error;
            } else if (p != r.lstart + 1 && p != r.lend) {
                // A right half reaching the store end stops at n - 1, and only halves of at least
                // split_min_symbols are queued, both as in split_positions.
                Range halves[2] = {{r.lstart, p}, {p, r.lend == n ? n - 1 : r.lend}};
                try {
                    splits.push_back(p);
                    for (const Range& h : halves) {
                        if (h.lend > h.lstart && h.lend - h.lstart >= options->split_min_symbols) pending.push_back(h);
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            wake.notify_all();
        }
        wake.notify_all();
    };

    std::vector<std::thread> helpers;
    try {
        for (unsigned i = 1; i < threads; i++) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers only take longer: the cuts are the same.
    } catch (const std::bad_alloc&) {
        // Likewise; the helpers already started must still be joined below.
    }
    work();
    for (std::thread& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
    // Cuts arrive in finishing order, which depends on timing; sorting gives the order
    // split_positions returns.
    std::sort(splits.begin(), splits.end());
    return splits;
}

}  // namespace

double split_candidate_cost(size_t position, const SplitRange& range, int tree_mode, const uint64_t* totals,
                            const uint64_t* half, size_t middle) {
    uint64_t side[kCounts];
    if (position == range.lend) {
        std::copy(totals, totals + kCounts, side);
        return dynamic_cost(side, tree_mode);
    }
    const LzStore& store = *range.store;
    // Example: range [0, 1000), middle 500. Position 700 gives d = 200, below the smaller side
    // 300, so half plus entries [500, 700) make the left side; position 900 gives d = 400, so the
    // right side [900, 1000) is counted directly. Either way the work stays within about a quarter
    // of the range.
    size_t d = position > middle ? position - middle : middle - position;
    size_t left_len = position - range.lstart, right_len = range.lend - position;
    size_t smaller = std::min(left_len, right_len);
    if (d < smaller && d != 0) {
        std::copy(half, half + kCounts, side);
        if (position > middle) {
            add_store_counts(store, middle, position, side, side + kNumLitLen, 1);
        } else {
            add_store_counts(store, position, middle, side, side + kNumLitLen, -1);
        }
    } else if (left_len < right_len) {
        store_histogram(store, range.lstart, position, side, side + kNumLitLen);
    } else {
        store_histogram(store, position, range.lend, side, side + kNumLitLen);
    }
    // side may be either part; the cost is the same because other is totals minus side. Each block
    // counts exactly one end-of-block symbol.
    side[256] = 1;
    uint64_t other[kCounts] = {};
    // other counts only the 286 literal/length and 30 distance symbols a block can use; its other
    // entries stay zero.
    for (int i = 0; i < 286; i++) other[i] = totals[i] - side[i];
    for (int i = 0; i < 30; i++) other[kNumLitLen + i] = totals[kNumLitLen + i] - side[kNumLitLen + i];
    other[256] = 1;
    return dynamic_cost(side, tree_mode) + dynamic_cost(other, tree_mode);
}

size_t best_split_point(const SplitRange& range, size_t first, size_t last, const OptimalOptions* options) {
    const LzStore& store = *range.store;
    uint64_t totals[kCounts], half[kCounts];
    store_histogram(store, range.lstart, range.lend, totals, totals + kNumLitLen);
    size_t middle = range.lend - (range.lend - range.lstart) / 2;
    store_histogram(store, range.lstart, middle, half, half + kNumLitLen);
    // Keeps only bit 1 of tree_search_mode, so tree_mode is 0 or 2.
    const int tree_mode = int(options->tree_search_mode & 2);
    auto cost_at = [&](size_t p) { return split_candidate_cost(p, range, tree_mode, totals, half, middle); };

    const size_t K = options->split_candidates;
    size_t m = first, b = last;
    size_t span = b - m;
    double best_cost = 1e30;
    size_t best_pos = first;
    bool narrowed_fully = true;
    // With span at most K there is no narrowing; best_cost stays 1e30 unless the exhaustive scan
    // runs, so without it `first` is returned.
    if (span > K) {
        const size_t hundredth = span / 100;
        const bool big = span > 600;
        bool first_step = true;
        size_t positions[16];
        double costs[16];
        TAVIK_OPTIMAL_CHECK(K >= 1 && K <= 16, "split candidates 1-16");
        for (;;) {
            // Example: first 1, last 1001, K 3: step 250, candidates 251, 501, 751; if 501 wins
            // the window becomes [251, 751) and the next step tries 376, 501, 626.
            size_t step = span / (K + 1);
            size_t win = 0;
            for (size_t j = 0; j < K; j++) {
                positions[j] = m + (j + 1) * step;
                // Later steps reuse best_cost for a candidate at the previous best position and,
                // when K is 3, for the middle candidate.
                if (!first_step && (positions[j] == best_pos || (K == 3 && j == 1))) {
                    costs[j] = best_cost;
                } else {
                    costs[j] = cost_at(positions[j]);
                }
                if (costs[j] < costs[win]) win = j;
            }
            // A winner costlier than the previous best ends the search there, skipping the
            // exhaustive scan.
            if (costs[win] > best_cost) {
                narrowed_fully = false;
                break;
            }
            // The new window spans the winner's neighbours, or the old edge when the winner is the
            // first or last candidate.
            size_t new_m = win == 0 ? m : positions[win - 1];
            size_t new_b = win == K - 1 ? b : positions[win + 1];
            best_pos = positions[win];
            best_cost = costs[win];
            m = new_m;
            b = new_b;
            span = b - m;
            first_step = false;
            if (span <= K) break;
            // For K of 3 on a first span above 600, narrowing stops once the window is at most a
            // hundredth of it, skipping the exhaustive scan.
            if (K == 3 && big && span <= hundredth) {
                narrowed_fully = false;
                break;
            }
        }
    }
    if (narrowed_fully && options->iterations > 50) {
        for (size_t p = m; p < m + span; p++) {
            double c = cost_at(p);
            if (c < best_cost) {
                best_cost = c;
                best_pos = p;
            }
        }
    }
    double unsplit = cost_at(range.lend);
    // Ties with one block keep the range whole.
    return best_cost >= unsplit ? first : best_pos;
}

void find_block_splits(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end,
                       std::vector<uint64_t>* points, std::vector<CostStats>* stats, unsigned mode, LzStore* given,
                       unsigned threads) {
    LzStore quick;
    LzStore* store = &quick;
    // Mode bit 1 takes the caller's store; otherwise a quick lazy parse fills a local packed
    // store. Either is freed before returning.
    if (mode & 2) {
        store = given;
    } else {
        quick_lazy_parse(options, input, start, end, &quick);
        quick.packed = 1;
    }
    const size_t n = store->size();
    // Short inputs and short stores give one block: no points, one seed record.
    if (end - start < options->threaded_min_bytes || n < options->split_min_symbols) {
        stats->emplace_back();
        store_statistics(*store, 0, n, &stats->back());
        free_lz_store(store);
        return;
    }

    std::vector<size_t> splits = threads > 1 ? split_positions_parallel(*store, options, threads)
                                             : split_positions(*store, options);

    const size_t before = points->size();
    size_t byte_pos = start;
    size_t next = 0, range_start = 0;
    // Store cuts become byte positions by summing entry lengths; each cut closes the previous
    // store range with its seed record, so stats gains one more record than points.
    for (size_t i = 0; i < n; i++) {
        if (next < splits.size() && splits[next] == i) {
            points->push_back(byte_pos);
            stats->emplace_back();
            store_statistics(*store, range_start, i, &stats->back());
            range_start = i;
            next++;
        }
        byte_pos += store_entry_length(*store, i);
    }
    stats->emplace_back();
    store_statistics(*store, range_start, n, &stats->back());
    TAVIK_OPTIMAL_CHECK(byte_pos == end, "the store covers the whole range");
    TAVIK_OPTIMAL_CHECK(points->size() - before == splits.size(), "*npoints - prevpoints == nlz77points");
    free_lz_store(store);
}

}  // namespace tavik_optimal
