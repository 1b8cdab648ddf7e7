// Iterated optimal parse: each cost pass finds the cheapest way through a block's bytes under
// the current symbol costs, and the statistics of the result give the next pass's costs. The
// cheapest result under the real dynamic-block estimate is kept.
#include "optimal_parse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "optimal_blocks.h"
#include "optimal_packagemerge.h"

namespace tavik_optimal {
namespace {

// Per-thread state that outlives one call: costs carried from block to block, and a matcher
// snapshot that one block leaves and the next block of the segment restores. snapshot_valid is set
// only by snapshot_now and cleared on restore and by reset_thread_parse_state.
struct ThreadParseState {
    CostStats carried{};
    TreeMatcherSnapshot snapshot;
    uint32_t snapshot_valid = 0;
};
// thread_local, so threads parsing blocks in parallel never see each other's carried costs or
// snapshots.
thread_local ThreadParseState tls_state;

// 0x7F7F7F7F: a position not reached yet.
const float kUnreached = [] {
    // The bit pattern is copied in with memcpy rather than a pointer cast; cost entries start at
    // this mark, and a strict `>` test lets any lower price replace it.
    float f;
    uint32_t bits = 0x7F7F7F7Fu;
    std::memcpy(&f, &bits, 4);
    return f;
}();

// Prices of one pass, looked up by the inner loop: literal by byte, length by 0-258 with extra
// bits included, distance by 1-32767 with extra bits included.
struct CostTables {
    float literal[256];
    float length[259];
    std::vector<float> distance;  // 1..32767

    explicit CostTables(const CostStats* stats) : distance(kWindowSize) {
        // Without stats these are the fixed code's prices: literals 0-143 take 8 bits and 144-255
        // take 9. Length symbols for lengths up to 114 take 7 bits and longer ones take 8, and the
        // fixed 5-bit distance code is folded into the length price, so length 114 costs 12 +
        // extras and length 115 costs 13 + extras, while distances carry only their extra bits.
        if (!stats) {
            for (int b = 0; b < 256; b++) literal[b] = b < 144 ? 8.0f : 9.0f;
            for (int l = 0; l < 259; l++) length[l] = float(length_extra_bits(unsigned(l)) + (l <= 114 ? 12 : 13));
            for (uint32_t d = 1; d < kWindowSize; d++) distance[d] = float(distance_extra_bits(d));
            return;
        }
        for (int b = 0; b < 256; b++) literal[b] = stats->ll_costs[b];
        for (int l = 0; l < 259; l++) {
            // Lengths below 3 are never priced, because the match loop starts at prev + 1 = 3.
            length[l] = l < kMinMatch ? 0.0f
                                      : stats->ll_costs[length_code(unsigned(l))] + float(length_extra_bits(unsigned(l)));
        }
        for (uint32_t d = 1; d < kWindowSize; d++) {
            distance[d] = stats->d_costs[distance_code(d)] + float(distance_extra_bits(d));
        }
    }
};

// Path entries keep the step length in the low 9 bits. A literal has step 1 and its byte in the
// top 8 bits; a match keeps its distance from bit 9 up. For example, match_step(10, 300) = 153610,
// and parse_pass reads back 153610 & 511 = 10 and (153610 >> 9) & 0x7FFF = 300.
constexpr uint32_t literal_step(uint8_t byte) { return uint32_t(byte) << 24 | 1; }
constexpr uint32_t match_step(unsigned len, unsigned dist) { return dist << 9 | len; }

// One cost pass. Replay reads the match lists from `cache` instead of searching.
void run_cost_pass(const uint8_t* in, size_t start, size_t end, const CostStats* stats, uint32_t* path, bool record,
                   bool replay, MatchCache* cache, int block_position) {
    const size_t n = end - start;
    CostTables t(stats);
    // cost[u] is the cheapest bit count found to reach input[start + u]. Zeroing the path leaves
    // step 0 at any unreached position, which parse_pass's check rejects.
    std::vector<float> cost(n + 1, kUnreached);
    cost[0] = 0.0f;
    std::fill(path, path + n + 1, 0u);

    TreeMatcher m;
    if (!replay) {
        ThreadParseState& tls = tls_state;
        // Restores the snapshot the previous block took right after its position end - 259.
        // Skipping 258 positions brings the matcher exactly to this block's start, instead of
        // re-inserting a whole window. Moving the tables empties the snapshot, so it is used once.
        if ((block_position & 1) && tls.snapshot_valid) {
            m.tables = std::move(tls.snapshot.tables);
            m.pos = tls.snapshot.pos;
            m.counter = tls.snapshot.counter;
            m.slot = tls.snapshot.slot;
            m.end = in + end;
            tls.snapshot_valid = 0;
            tree_matcher_skip(&m, kMaxMatch);
            TAVIK_OPTIMAL_CHECK(m.pos == in + start, "p.buffer == &in[instart]");
        } else {
            init_tree_matcher(&m);
            m.end = in + end;
            // Inserts up to one window of bytes before start. For start 40000, w = 7232 and 32768
            // positions are skipped; for start 1000, w = 0 and 1000 are skipped.
            size_t w = std::max<size_t>(start, kWindowSize) - kWindowSize;
            m.pos = in + w;
            tree_matcher_skip(&m, unsigned(start - w));
        }
    }
    // A snapshot needs a search pass, a following block (bit 1), and n >= 259 so that end - 259
    // lies inside this block.
    const bool take_snapshot = !replay && (block_position & 2) && n >= 259;
    const size_t snap_point = take_snapshot ? end - 259 : SIZE_MAX;
    auto snapshot_now = [&] {
        tree_matcher_snapshot(&m, &tls_state.snapshot);
        tls_state.snapshot_valid = 1;
    };

    // Price of one 258-byte match at distance 1: the step that carries cost along a long run.
    const float price258 = t.length[kMaxMatch] + t.distance[1];
    uint16_t list[2 * kMaxMatch + 2];
    // r picks how the next position is searched. 0 means a full search; 1 means inside a run after
    // a first match at distance 1 longer than 3; 2 means the previous 258-byte match at rdist
    // continues; 3 means the previous position had a 258-byte match at distance 1.
    int r = 0;
    unsigned rdist = 0;
    // Replay stays in step with the recording because which positions are searched depends only on
    // the input and the lists, never on costs.
    auto read_list = [&]() -> unsigned {
        unsigned count = cache->items[cache->index++];
        std::copy(cache->items.begin() + ptrdiff_t(cache->index),
                  cache->items.begin() + ptrdiff_t(cache->index + count), list);
        cache->index += count;
        return count;
    };
    // Recording always uses the full search, so the cache holds complete lists that any later pass
    // can price.
    auto find_recorded = [&]() -> unsigned {
        unsigned count = tree_matcher_find_all(&m, list);
        cache->items.push_back(uint16_t(count));
        cache->items.insert(cache->items.end(), list, list + count);
        return count;
    };

    for (size_t p = start; p < end; p++) {
        size_t u = p - start;
        unsigned count;
        if (r == 3) {
            // r == 3 is only set by an earlier position, so in[p - 1] lies inside the block.
            size_t run = 0;
            while (p + run < end && in[p + run] == in[p + run - 1]) run++;
            if (run >= size_t(kMaxMatch)) {
                // Leaves 257 run bytes after the new p. For a run of 300, k = 43, and the search
                // at p + 43 finds a distance-1 match of 257 that ends exactly where the run ends.
                size_t k = run - (kMaxMatch - 1);
                // The positions passed over are neither searched nor given a literal step: each
                // only passes its cost on, 258 bytes ahead. One still unreached passes on the
                // unreached mark (adding a few bits does not change that float), so no path runs
                // through it; within every 258 positions past the run's first match one position
                // is reached along the chain, and the path past the run starts there.
                for (size_t j = 0; j < k; j++) {
                    cost[u + j + kMaxMatch] = cost[u + j] + price258;
                    path[u + j + kMaxMatch] = match_step(kMaxMatch, 1);
                }
                if (!replay) {
                    // After a jump longer than the window, every node from before the run lies
                    // more than 32767 bytes back. The matcher is reset instead, and one skip
                    // brings pos to p + k.
                    if (k > kWindowSize) {
                        std::fill(m.heads(), m.heads() + kWindowSize, 0u);
                        m.counter = kWindowSize;
                        m.slot = 0;
                        m.pos = in + p + k - 1;
                        tree_matcher_skip(&m, 1);
                    } else if (snap_point >= p && snap_point < p + k) {
                        tree_matcher_skip_run(&m, unsigned(snap_point + 1 - p));
                        snapshot_now();
                        tree_matcher_skip_run(&m, unsigned(p + k - (snap_point + 1)));
                    } else {
                        tree_matcher_skip_run(&m, unsigned(k));
                    }
                }
                p += k;
                u += k;
            }
            // A search with a run shortcut needs 258 bytes left; near the end a full search is
            // used.
            if (replay) {
                count = read_list();
            } else if (record) {
                count = find_recorded();
            } else if (p + kMaxMatch < end) {
                count = tree_matcher_find_in_run(&m, list);
            } else {
                count = tree_matcher_find_all(&m, list);
            }
        } else if (replay) {
            count = read_list();
        } else if (record) {
            count = find_recorded();
        } else if (r == 1 && end - p >= size_t(kMaxMatch)) {
            count = tree_matcher_find_in_run(&m, list);
        } else if (r == 2 && end - p >= size_t(kMaxMatch)) {
            count = tree_matcher_find_at_distance(&m, list, rdist);
        } else {
            count = tree_matcher_find_all(&m, list);
        }

        const float here = cost[u];
        if (count == 0) {
            r = 0;
        } else if (list[0] == kMaxMatch) {
            // A 258-byte match is the only pair the finder reports here; it alone is priced, and
            // it sets the position 258 ahead whatever that held.
            unsigned d = list[1];
            cost[u + kMaxMatch] = (here + t.distance[d]) + t.length[kMaxMatch];
            path[u + kMaxMatch] = match_step(kMaxMatch, d);
            // Chooses the shortcut for p + 1. A distance-1 match means a run; otherwise, if the
            // byte after the match still equals the byte d back, the match continues at the same
            // distance.
            if (d == 1) {
                r = 3;
            } else if (p + kMaxMatch < end && in[p + kMaxMatch] == in[p + kMaxMatch - d]) {
                r = 2;
                rdist = d;
            } else {
                r = 0;
            }
        } else {
            // The last pair holds the longest match, so it decides whether the 258-byte match
            // carries on to p + 1.
            unsigned last_len = list[count - 2], last_dist = list[count - 1];
            if (last_len == unsigned(kMaxMatch) && p + kMaxMatch < end &&
                in[p + kMaxMatch] == in[p + kMaxMatch - last_dist]) {
                r = 2;
                rdist = last_dist;
            } else if (list[1] == 1 && list[0] > 3 && p + kMaxMatch < end) {
                r = 1;
            } else {
                r = 0;
            }
            // Each pair serves the lengths longer than the previous pair's, up to its own. For the
            // list (5, 2), (9, 40), lengths 3-5 are priced at distance 2 and lengths 6-9 at
            // distance 40. The strict `>` keeps the earlier entry on ties.
            unsigned prev = kMinMatch - 1;
            for (unsigned i = 0; i < count; i += 2) {
                unsigned len = list[i], d = list[i + 1];
                float dc = t.distance[d] + here;
                for (unsigned l = prev + 1; l <= len; l++) {
                    float c = t.length[l] + dc;
                    if (cost[u + l] > c) {
                        cost[u + l] = c;
                        path[u + l] = match_step(l, d);
                    }
                }
                prev = len;
            }
        }
        // The literal step is always tried, so each reached position also reaches the next one.
        float c = here + t.literal[in[p]];
        if (cost[u + 1] > c) {
            cost[u + 1] = c;
            path[u + 1] = literal_step(in[p]);
        }
        // The search at snap_point has already advanced the matcher, so the snapshot sits at
        // snap_point + 1.
        if (p == snap_point) snapshot_now();
    }
    // Rewinds the cache so that the next replay starts at the block's first list.
    if (record || replay) cache->index = 0;
}

// Hand-tuned changes to seed costs that the parse tends to misjudge (in bits).
void apply_seed_adjustments(CostStats* s, size_t block_length, double long_lengths) {
    // Each change is made in double, then stored as float.
    auto add = [](float& c, double v) { c = float(double(c) + v); };
    for (int i = 0; i < 256; i++) add(s->ll_costs[i], -0.2);
    if (block_length <= 999) {
        for (int i = 0; i < 256; i++) add(s->ll_costs[i], -0.2);
    }
    add(s->ll_costs[0], -1.2);
    add(s->ll_costs[1], -0.4);
    add(s->d_costs[0], -1.5);
    add(s->d_costs[3], -1.4);
    add(s->ll_costs[255], -0.5);
    add(s->ll_costs[257], -0.8);
    add(s->ll_costs[258], 0.3);
    add(s->ll_costs[272], 1.2);
    add(s->ll_costs[282], 0.2);
    add(s->ll_costs[283], 0.2);
    add(s->ll_costs[284], 0.4);
    add(s->ll_costs[285], 0.3);
    // long_lengths shifts every length symbol from 270 to 285 by the caller's amount.
    for (int i = 270; i <= 285; i++) add(s->ll_costs[i], long_lengths);
    // Only the 286 literal/length and 30 distance symbols in use are clamped to 1-15 bits; 286,
    // 287, 30 and 31 keep their values.
    for (int i = 0; i < 286; i++) s->ll_costs[i] = std::clamp(s->ll_costs[i], 1.0f, 15.0f);
    for (int i = 0; i < 30; i++) s->d_costs[i] = std::clamp(s->d_costs[i], 1.0f, 15.0f);
}

void recompute_costs(CostStats* s) {
    costs_from_counts(s->ll_counts, 288, s->ll_costs);
    costs_from_counts(s->d_counts, 32, s->d_costs);
}

}  // namespace

void reset_thread_parse_state() {
    ThreadParseState& tls = tls_state;
    std::memset(&tls.carried, 0, sizeof tls.carried);
    tls.snapshot.tables.reset();
    tls.snapshot_valid = 0;
}

// Cost is log2(sum) - log2(count), the symbol's entropy. For example, a count of 8 out of 64 costs
// 6 - 3 = 3 bits. A zero count is priced like a count of 1, capped at 10 bits in alphabets of at
// most 49 symbols. An all-zero table prices every symbol at log2(n), for example 5 bits for 32.
void costs_from_counts(const uint64_t* counts, size_t n, float* costs) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += uint32_t(counts[i]);
    float log_sum = float(std::log2(double(sum ? sum : n)));
    for (size_t i = 0; i < n; i++) {
        float c;
        if (counts[i] == 0) {
            c = (log_sum > 10.0f && n <= 49) ? 10.0f : log_sum;
        } else {
            c = log_sum - log2f(float(counts[i]));
        }
        // Rounding can leave a tiny negative value when one symbol holds the whole sum.
        costs[i] = c < 0.0f ? 0.0f : c;
    }
}

void store_statistics(const LzStore& store, size_t start, size_t end, CostStats* stats) {
    store_histogram(store, start, end, stats->ll_counts, stats->d_counts);
    recompute_costs(stats);
}

void blend_costs(const CostStats* source, CostStats* destination, float w) {
    // 1 - w and the sum in double; only the weighted source is a float product.
    const double keep = 1.0 - double(w);
    // With w = 0.3, a destination cost of 10 and a source cost of 5 give 0.7 × 10 + 1.5 = 8.5.
    for (int i = 0; i < 288; i++) {
        float weighted = w * source->ll_costs[i];
        destination->ll_costs[i] = float(keep * double(destination->ll_costs[i]) + double(weighted));
    }
    for (int i = 0; i < 32; i++) {
        float weighted = w * source->d_costs[i];
        destination->d_costs[i] = float(keep * double(destination->d_costs[i]) + double(weighted));
    }
}

void perturb_counts(uint32_t state[2], uint64_t* counts, int n) {
    uint32_t& w = state[0];
    uint32_t& z = state[1];
    auto draw = [&]() -> uint32_t {
        z = 36969u * (z & 0xFFFF) + (z >> 16);
        w = 18000u * (w & 0xFFFF) + (w >> 16);
        return (z << 16) + w;
    };
    for (int i = 0; i < n; i++) {
        uint32_t d = draw();
        // About one draw in three replaces the count by the count of a random index, which may
        // already have been replaced. The state is updated in place, so later calls continue the
        // sequence.
        if ((d >> 4) % 3 == 0) {
            d = draw();
            counts[i] = counts[d % uint32_t(n)];
        }
    }
}

void cost_pass(const uint8_t* input, size_t start, size_t end, const CostStats* stats, uint32_t* path, bool record,
               MatchCache* cache, int block_position) {
    run_cost_pass(input, start, end, stats, path, record, false, cache, block_position);
}

void cost_pass_cached(const uint8_t* input, size_t start, size_t end, const CostStats* stats, uint32_t* path,
                      MatchCache* cache) {
    TAVIK_OPTIMAL_CHECK(stats != nullptr, "a cached pass has statistics");
    // Replay never touches the matcher, so block position 0 keeps it from restoring or leaving a
    // snapshot.
    run_cost_pass(input, start, end, stats, path, false, true, cache, 0);
}

void parse_pass(const uint8_t* input, size_t start, size_t end, uint32_t* path, const CostStats* stats, LzStore* out,
                int cache_mode, MatchCache* cache, int block_position) {
    if (cache_mode == 2) {
        cost_pass_cached(input, start, end, stats, path, cache);
    } else {
        cost_pass(input, start, end, stats, path, cache_mode == 1, cache, block_position);
    }
    size_t n = end - start;
    size_t symbols = 0;
    // The first walk back only counts symbols, so the arrays are sized once; the second fills them
    // from the back.
    for (size_t u = n; u > 0;) {
        uint32_t step = path[u] & 511;
        TAVIK_OPTIMAL_CHECK(step >= 1 && step <= u, "path step inside the block");
        u -= step;
        symbols++;
    }
    out->litlens.assign(symbols, 0);
    out->dists.assign(symbols, 0);
    out->packed = 0;
    size_t i = symbols;
    for (size_t u = n; u > 0;) {
        uint32_t e = path[u];
        uint32_t step = e & 511;
        i--;
        if (step == 1) {
            out->litlens[i] = uint16_t(e >> 24);
        } else {
            out->litlens[i] = uint16_t(step);
            out->dists[i] = uint16_t((e >> 9) & 0x7FFF);
        }
        u -= step;
    }
}

void parse_with_fixed_costs(const OptimalOptions*, const uint8_t* input, size_t start, size_t end, LzStore* out,
                            int block_position) {
    std::vector<uint32_t> path(end - start + 1);
    parse_pass(input, start, end, path.data(), nullptr, out, 0, nullptr, block_position);
}

int iterate_optimal_parse(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end,
                          LzStore* out, uint8_t first_block, const CostStats* seed, int block_position) {
    TAVIK_OPTIMAL_CHECK(options->iterations >= 1, "iterations >= 1");
    ThreadParseState& tls = tls_state;
    const size_t n = end - start;
    std::vector<uint32_t> path(n + 1);

    // One pass: the first block uses the seed; with thread-local stats, 30% of the seed is blended
    // into the carried costs, which are then used; otherwise a single-threaded run blends 20% of
    // the carried costs into the seed. Only a single-threaded run stores this parse's statistics
    // as the carried costs.
    if (options->iterations == 1) {
        CostStats copy;
        const CostStats* use = &copy;
        if (first_block) {
            copy = *seed;
            if (options->tuning_flag) apply_seed_adjustments(&copy, n, 0.35);
        } else if (options->thread_local_stats) {
            blend_costs(seed, &tls.carried, 0.3f);
            use = &tls.carried;
        } else {
            copy = *seed;
            if (options->tuning_flag) apply_seed_adjustments(&copy, n, 0.35);
            if (options->threads == 0) blend_costs(&tls.carried, &copy, 0.2f);
        }
        parse_pass(input, start, end, path.data(), use, out, 0, nullptr, block_position);
        if (options->threads == 0) store_statistics(*out, 0, out->size(), &tls.carried);
        return 1;
    }

    const int iterations = options->iterations;
    // For example, 15 iterations allow 4 passes without gain, 30 allow 8, and 60 allow 64.
    const int no_gain_limit = iterations <= 15 ? 4 : iterations < 60 ? 8 : 64;
    // Current, best and previous statistics (about 4 KB each) live on the heap.
    std::unique_ptr<CostStats[]> records(new CostStats[3]);
    CostStats& current = records[0];
    CostStats& best = records[1];
    CostStats& previous = records[2];
    if (options->skip_seed_costs) {
        current = *seed;
    } else {
        current = (first_block || !options->thread_local_stats) ? *seed : tls.carried;
        if (options->tuning_flag && iterations <= 8) apply_seed_adjustments(&current, n, 0.4);
    }
    best = current;
    MatchCache cache;
    if (options->match_cache) cache.items.reserve(n + 513);
    LzStore work;
    double best_cost = 1e30;
    double last_cost = -1.0;
    int no_gain = 0;
    bool carried_written = false;
    // Fixed seeds make the perturbations, and so the output, the same on every run.
    uint32_t rng[2] = {1, 2};  // w, z

    int passes = 0;
    for (int i = 1; i <= iterations; i++) {
        passes = i;
        // At passes 9 and 30, and the second-to-last pass when more than 5 run, the costs become
        // whole-bit code lengths of best's counts. The counts are smoothed in place first.
        if (i == 9 || i == 30 || (i == iterations - 1 && iterations > 5)) {
            uint32_t ll_lengths[288], d_lengths[32];
            smooth_counts_stride(32, best.d_counts);
            smooth_counts_stride(288, best.ll_counts);
            package_merge_lengths(best.ll_counts, 288, 15, ll_lengths);
            package_merge_lengths(best.d_counts, 32, 15, d_lengths);
            for (int j = 0; j < 288; j++) current.ll_costs[j] = float(ll_lengths[j]);
            for (int j = 0; j < 32; j++) current.d_costs[j] = float(d_lengths[j]);
        }
        // With the match cache, pass 1 records the match lists and every later pass replays them.
        int cache_mode = options->match_cache ? (i == 1 ? 1 : 2) : 0;
        parse_pass(input, start, end, path.data(), &current, &work, cache_mode, &cache, block_position);
        double cost = estimate_block_bits(work, 0, work.size(), 2, uint8_t(options->tree_search_mode & 0xFF));
        // Only a strictly lower estimate replaces the output; no_gain is reset only then.
        if (cost < best_cost) {
            copy_lz_store(&work, out);
            best = current;
            best_cost = cost;
            no_gain = 0;
        } else if (++no_gain >= no_gain_limit) {
            break;
        }
        // Counts decay over passes: the new parse's counts plus half the previous counts. For
        // example, 100 new and 40 previous give 120. Symbol 256 is forced back to 1.
        previous = current;
        store_statistics(work, 0, work.size(), &current);
        if (i == 4 && options->thread_local_stats) {
            tls.carried = best;
            carried_written = true;
        }
        for (int j = 0; j < 288; j++) {
            current.ll_counts[j] = uint64_t(float(current.ll_counts[j]) + 0.5f * float(previous.ll_counts[j]));
        }
        for (int j = 0; j < 32; j++) {
            current.d_counts[j] = uint64_t(float(current.d_counts[j]) + 0.5f * float(previous.d_counts[j]));
        }
        current.ll_counts[256] = 1;
        recompute_costs(&current);
        // Two equal estimates in a row after pass 6 mean the passes are stuck, so they restart
        // from best with shuffled counts.
        if (i > 6 && cost == last_cost) {
            current = best;
            perturb_counts(rng, current.ll_counts, 288);
            perturb_counts(rng, current.d_counts, 32);
            current.ll_counts[256] = 1;
            recompute_costs(&current);
        }
        last_cost = cost;
    }
    if (options->thread_local_stats && !carried_written) tls.carried = best;
    return passes;
}

}  // namespace tavik_optimal
