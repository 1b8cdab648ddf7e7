// Symbol stores, the quick lazy parser and the binary-tree match finder of the optimal-parse
// engine. The quick parser is a hash-chain lazy matcher used only for block-split statistics; the
// tree matcher reports every match length worth pricing at a position for the cost passes.
#include "optimal_lz77.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "optimal_blocks.h"

namespace tavik_optimal {

// Prints the failed condition and its source location to stderr, then ends the process with abort,
// so it never returns.
void invariant_failed(const char* text, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, file, line);
    std::abort();
}

// ---- Stores ---------------------------------------------------------------------------------

void init_lz_store(LzStore* store) {
    // Clearing keeps the vectors' capacity for reuse, and setting packed to 0 marks the entries as
    // plain lengths and distances.
    store->litlens.clear();
    store->dists.clear();
    store->packed = 0;
}

// Swapping with empty vectors frees the memory, which clear alone would keep; the packed flag is
// left as it was.
void free_lz_store(LzStore* store) {
    std::vector<uint16_t>().swap(store->litlens);
    std::vector<uint16_t>().swap(store->dists);
}

// Copies both parallel arrays and the format flag, so the destination reads its entries the same
// way as the source.
void copy_lz_store(const LzStore* source, LzStore* destination) {
    destination->litlens = source->litlens;
    destination->dists = source->dists;
    destination->packed = source->packed;
}

// In the packed format, litlens holds a literal byte or packed_match_value's result, and dists
// holds the distance code plus one, with 0 marking a literal.
void packed_store_append(uint16_t value, uint8_t dist, LzStore* store) {
    store->litlens.push_back(value);
    store->dists.push_back(dist);
}

// In the plain format, a zero dist marks litlen as a literal byte; otherwise litlen is the match
// length and dist the real distance.
void plain_store_append(uint16_t litlen, uint16_t dist, LzStore* store) {
    store->litlens.push_back(litlen);
    store->dists.push_back(dist);
}

namespace {
// The base taken off a length before it goes into the top seven bits of a packed value: 0 up to
// symbol 279, 100 up to 283, 200 above that.
unsigned packed_length_base(unsigned symbol) { return symbol <= 279 ? 0 : symbol <= 283 ? 100 : 200; }
}  // namespace

uint16_t packed_match_value(unsigned length) {
    unsigned symbol = length_code(length);
    // The length symbol goes in the low nine bits and the length minus its symbol's base goes in
    // bits 9 to 15; store_entry_length reverses this.
    return uint16_t(symbol + ((length - packed_length_base(symbol)) << 9));
}

size_t store_entry_length(const LzStore& store, size_t i) {
    // A literal always covers one byte, whichever format the store uses.
    if (store.dists[i] == 0) return 1;
    unsigned v = store.litlens[i];
    if (!store.packed) return v;
    // Example: a packed value whose low nine bits are 285 and whose top bits hold 58 decodes to 58
    // + 200 = 258 bytes.
    return (v >> 9) + packed_length_base(v & 511);
}

void add_store_counts(const LzStore& store, size_t start, size_t end, uint64_t* ll_counts, uint64_t* d_counts,
                      int sign) {
    const uint16_t* ll = store.litlens.data();
    const uint16_t* ds = store.dists.data();
    // The sign is widened to 64 bits, so -1 becomes all ones and adding it wraps around, which
    // subtracts one from a count.
    uint64_t step = uint64_t(int64_t(sign));
    if (store.packed) {
        for (size_t i = start; i < end; i++) {
            // Packed entries already hold the symbol in the low nine bits and the distance code
            // plus one, so no code lookup is needed here.
            ll_counts[ll[i] & 511] += step;
            if (ds[i]) d_counts[ds[i] - 1] += step;
        }
        return;
    }
    for (size_t i = start; i < end; i++) {
        if (ds[i] == 0) {
            ll_counts[ll[i]] += step;
        } else {
            ll_counts[length_code(ll[i])] += step;
            d_counts[distance_code(ds[i])] += step;
        }
    }
}

void store_histogram(const LzStore& store, size_t start, size_t end, uint64_t* ll_counts, uint64_t* d_counts) {
    // Every count is reset, and then symbol 256, the deflate end-of-block code, gets its single
    // use in the block.
    std::fill(ll_counts, ll_counts + kNumLitLen, 0);
    std::fill(d_counts, d_counts + kNumDist, 0);
    ll_counts[256] = 1;
    add_store_counts(store, start, end, ll_counts, d_counts, 1);
}

void check_match_against_input(const uint8_t* data, size_t datasize, size_t pos, unsigned dist, unsigned length) {
    TAVIK_OPTIMAL_CHECK(pos + length <= datasize, "pos + length <= datasize");
    // Requiring dist <= pos keeps the match source at or after data[0], because pos is an absolute
    // offset into data.
    TAVIK_OPTIMAL_CHECK(dist >= 1 && dist <= pos, "dist >= 1 && dist <= pos");
    for (unsigned i = 0; i < length; i++) {
        TAVIK_OPTIMAL_CHECK(data[pos - dist + i] == data[pos + i], "data[pos - dist + i] == data[pos + i]");
    }
}

// ---- Byte comparison --------------------------------------------------------------------------

namespace {

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    // memcpy reads four bytes at any alignment, in the host's byte order.
    std::memcpy(&v, p, 4);
    return v;
}

// Length of the common prefix of a and b, known to be at least `from`, at most `max`.
inline unsigned common_length(const uint8_t* a, const uint8_t* b, unsigned from, unsigned max) {
    unsigned len = from;
    while (len + 8 <= max) {
        uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        uint64_t diff = x ^ y;
        // On a little-endian host, the lowest set bit of the XOR falls in the first differing
        // byte. Example: with len 8 and a first difference at byte 3 of the word, ctz is between
        // 24 and 31, so the result is 11.
        if (diff) return len + unsigned(__builtin_ctzll(diff)) / 8;
        len += 8;
    }
    while (len < max && a[len] == b[len]) len++;
    return len;
}

// ---- Quick lazy parser ------------------------------------------------------------------------

constexpr uint32_t kQuickHashBits = 16;
// The chain is indexed by index & (size - 1), so it works as a ring over the last 32768 indexes;
// the three-byte tables have 1024 entries to match quick_hash3's 10-bit output.
constexpr uint32_t kQuickChainSize = 32768;
constexpr uint32_t kQuick3Size = 1024;
// The most chain candidates a single find4 call will examine.
constexpr int kQuickMaxChain = 650;

// The heads hold the newest index for each hash, with 0 meaning empty. The chains hold the
// backward step to the previous index with the same hash, with 0xFFFF ending the chain.
struct QuickTables {
    uint32_t heads4[1u << kQuickHashBits];
    uint16_t chain4[kQuickChainSize];
    uint32_t heads3[kQuick3Size];
    uint16_t chain3[kQuick3Size];
};

// The top 16 bits of the multiplicative hash index the 65536 entries of heads4.
inline uint32_t quick_hash4(const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> 16; }
inline uint32_t quick_hash3(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    // Shifting right by 22 leaves 10 bits, a value from 0 to 1023 for heads3.
    return (v * 0x9E3779B1u) >> 22;
}

// What a match is worth to the lazy decision: far short matches count one less.
inline unsigned match_worth(unsigned length, unsigned dist) {
    // Example: with a deferred 3-byte match, a new 5-byte match at distance 5000 is worth 4, and 3
    // + 1 >= 4 keeps the deferred match; at distance 100 it is worth 5, so a literal is emitted
    // and the new match is deferred.
    if (length == 4 && dist > 2048) return 3;
    if (length == 5 && dist > 4096) return 4;
    return length;
}

struct QuickParser {
    const OptimalOptions* options;
    const uint8_t* in;
    size_t start, end;
    LzStore* out;
    QuickTables* t;
    // Subtracting the bases turns positions into table indexes. quick_lazy_parse picks them so
    // that the first inserted position gets index 32768 (1024 for the three-byte tables), which
    // means 0 never names a real position.
    int64_t base4, base3;
    size_t next4, next3;  // next positions to insert

    void literal(size_t pos) { packed_store_append(in[pos], 0, out); }
    void match(size_t pos, unsigned len, unsigned dist, bool check) {
        if (check) check_match_against_input(in, end, pos, dist, len);
        // The distance is stored as its code plus one so that 0 stays free to mark a literal.
        packed_store_append(packed_match_value(len), uint8_t(distance_code(dist) + 1), out);
    }

    void insert4_upto(size_t pos) {
        for (; next4 < pos; next4++) {
            // Positions with fewer than four bytes left are not hashed, but next4 still moves past
            // them.
            if (next4 + 4 > end) continue;
            uint32_t index = uint32_t(int64_t(next4) - base4);
            uint32_t h = quick_hash4(in + next4);
            uint32_t prev = t->heads4[h];
            t->chain4[index & (kQuickChainSize - 1)] =
                (prev != 0 && index - prev <= kMaxDistance) ? uint16_t(index - prev) : 0xFFFF;
            t->heads4[h] = index;
        }
    }

    // Longest match above `want` bytes at pos with the four-byte chains; 0 when none.
    unsigned find4(size_t pos, unsigned want, unsigned* dist) {
        unsigned maxlen = unsigned(std::min<size_t>(kMaxMatch, end - pos));
        // want is the length to beat, so only strictly longer matches are returned.
        if (maxlen < 4 || want >= maxlen) return 0;
        uint32_t index = uint32_t(int64_t(pos) - base4);
        uint32_t oldest = std::max<uint32_t>(index, 65535) - kMaxDistance;
        // A match longer than want must have its four bytes ending at pos + want hashed at an
        // index of at least oldest + want - 3; a newer head being absent rules out every candidate
        // cheaply.
        if (t->heads4[quick_hash4(in + pos + want - 3)] < want + oldest - 3) return 0;
        unsigned best = want, best_dist = 0;
        uint32_t first = load32(in + pos);
        uint32_t cand = t->heads4[quick_hash4(in + pos)];
        for (int tries = 0; tries < kQuickMaxChain && cand >= oldest && cand < index; tries++) {
            const uint8_t* c = in + (int64_t(cand) + base4);
            // The check at best - 3 comes first because a candidate can only improve if it also
            // matches the four bytes ending at best. The first four bytes are then verified, which
            // is why common_length starts at 4.
            if (load32(c + best - 3) == load32(in + pos + best - 3) && load32(c) == first) {
                unsigned len = common_length(c, in + pos, 4, maxlen);
                if (len > best) {
                    best = len;
                    best_dist = index - cand;
                    if (len >= maxlen) break;
                    // The same filter is applied again with the new length, and the search stops
                    // when no candidate could beat it.
                    if (t->heads4[quick_hash4(in + pos + len - 3)] < len + oldest - 3) break;
                }
            }
            uint16_t step = t->chain4[cand & (kQuickChainSize - 1)];
            if (step == 0xFFFF) break;
            cand -= step;
        }
        *dist = best_dist;
        return best_dist ? best : 0;
    }

    // A three-byte match within 1,023 bytes; returns its distance or 0.
    unsigned find3(size_t pos) {
        // Only the last 1023 positions are hashed, and only on demand, because a three-byte match
        // is accepted only at distances below 1024.
        if (end - pos < 3) return 0;
        size_t from = std::max<size_t>(next3, pos >= 1023 ? pos - 1023 : 0);
        for (size_t q = from; q < pos; q++) {
            uint32_t index = uint32_t(int64_t(q) - base3);
            uint32_t h = quick_hash3(in + q);
            uint32_t prev = t->heads3[h];
            t->chain3[index & (kQuick3Size - 1)] =
                (prev != 0 && index - prev <= kQuick3Size - 1) ? uint16_t(index - prev) : 0xFFFF;
            t->heads3[h] = index;
        }
        // pos itself is inserted on a later call, so the search below cannot find pos as a match
        // for itself.
        next3 = std::max(next3, pos);
        uint32_t index = uint32_t(int64_t(pos) - base3);
        uint32_t oldest = std::max<uint32_t>(index, 2047) - (kQuick3Size - 1);
        uint32_t cand = t->heads3[quick_hash3(in + pos)];
        while (cand >= oldest && cand < index) {
            const uint8_t* c = in + (int64_t(cand) + base3);
            // The nearest candidate whose three bytes are equal wins; no longer match is looked
            // for.
            if (c[0] == in[pos] && c[1] == in[pos + 1] && c[2] == in[pos + 2]) return index - cand;
            uint16_t step = t->chain3[cand & (kQuick3Size - 1)];
            if (step == 0xFFFF) break;
            cand -= step;
        }
        return 0;
    }

    void run() {
        size_t pos = start;
        // When deferred is set, the match (dlen, ddist) belongs to pos - 1 and the loop looks one
        // byte ahead for a better one.
        bool deferred = false;
        unsigned dlen = 0, ddist = 0;
        while (pos < end) {
            insert4_upto(pos);
            unsigned dist = 0;
            unsigned len = find4(pos, deferred ? dlen : 3, &dist);
            // A full-length match is taken at once. With distance 1, further whole 258-byte pieces
            // of the same run are emitted without searching, and a shorter tail goes back through
            // the normal search.
            if (len == kMaxMatch) {
                if (deferred) literal(pos - 1);
                deferred = false;
                match(pos, len, dist, false);
                pos += kMaxMatch;
                if (dist == 1) {
                    while (pos + kMaxMatch <= end && std::memcmp(in + pos, in + pos - 1, kMaxMatch) == 0) {
                        match(pos, kMaxMatch, 1, false);
                        pos += kMaxMatch;
                    }
                    next4 = std::max(next4, pos - 1);  // the run itself is not hashed
                }
                continue;
            }
            if (len >= 4) {
                if (deferred) {
                    if (dlen + 1 >= match_worth(len, dist)) {
                        match(pos - 1, dlen, ddist, true);
                        pos = pos - 1 + dlen;
                        deferred = false;
                    } else {
                        literal(pos - 1);
                        dlen = len;
                        ddist = dist;
                        pos += 1;
                    }
                } else if (len >= options->lazy_limit) {
                    match(pos, len, dist, true);
                    pos += len;
                } else {
                    deferred = true;
                    dlen = len;
                    ddist = dist;
                    pos += 1;
                }
                continue;
            }
            // With no 4-byte match that beats the deferred one, the deferred match is emitted and
            // parsing resumes at its end.
            if (deferred) {
                match(pos - 1, dlen, ddist, true);
                pos = pos - 1 + dlen;
                deferred = false;
                continue;
            }
            unsigned d3 = find3(pos);
            if (d3 == 0) {
                literal(pos);
                pos += 1;
            } else if (kMinMatch >= options->lazy_limit) {
                match(pos, kMinMatch, d3, true);
                pos += kMinMatch;
            } else {
                deferred = true;
                dlen = kMinMatch;
                ddist = d3;
                pos += 1;
            }
        }
        // A deferral is only made with at least three bytes left, so the next iteration always
        // resolves it before the range ends.
        TAVIK_OPTIMAL_CHECK(!deferred, "no deferred match at the end of the range");
    }
};

}  // namespace

void quick_lazy_parse(const OptimalOptions* options, const uint8_t* input, size_t start, size_t end, LzStore* out) {
    if (start >= end) return;
    // The tables are large, so they live on the heap. Empty heads are 0 and chain ends are 0xFFFF.
    std::unique_ptr<QuickTables> tables(new QuickTables);
    std::fill(std::begin(tables->heads4), std::end(tables->heads4), 0u);
    std::fill(std::begin(tables->chain4), std::end(tables->chain4), uint16_t(0xFFFF));
    std::fill(std::begin(tables->heads3), std::end(tables->heads3), 0u);
    std::fill(std::begin(tables->chain3), std::end(tables->chain3), uint16_t(0xFFFF));
    QuickParser p;
    p.options = options;
    p.in = input;
    p.start = start;
    p.end = end;
    p.out = out;
    p.t = tables.get();
    p.base4 = int64_t(std::max<size_t>(start, 32768)) - 65536;
    p.base3 = int64_t(std::max<size_t>(start, 1024)) - 2048;
    // Hashing starts up to 32768 bytes before start (1024 for the three-byte tables), so matches
    // may reach into data before the range. The entries appended to out are packed, but
    // out->packed is left unchanged.
    p.next4 = std::max<size_t>(start, 32768) - 32768;
    p.next3 = std::max<size_t>(start, 1024) - 1024;
    p.run();
}

// ---- Tree matcher -----------------------------------------------------------------------------

namespace {

// The CRC-32 table of PNG and zlib (polynomial 0xEDB88320), used only to spread the hash.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        // Each entry is byte n after eight shift-and-conditional-XOR steps of the reflected
        // polynomial.
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

inline uint32_t tree_hash(const uint8_t* p) {
    // Bytes 0 and 2 are used directly, and byte 1 goes through the table. The mask keeps the
    // result within the heads array, and three bytes must be readable at p.
    return ((uint32_t(p[0]) << 8 | p[2]) ^ kCrcTable[p[1]]) & kWindowMask;
}

inline void advance(TreeMatcher* m, unsigned n) {
    m->pos += n;
    m->counter += n;
    // pos, counter and the ring slot move together, so slot stays the counter's position in the
    // links ring.
    m->slot = (m->slot + n) & kWindowMask;
}

// Inserts the current position as the new root of its bucket's tree and, when `out` is given,
// reports every match length above the longest so far. A node at distance `known_dist` (0 = none)
// is taken as a full match without comparing. `run` > 0 says the position starts a run of `run`
// bytes equal to the byte before it (fewer than the maximum length): then a node that matches L < run
// bytes and has B run bytes before it is followed on its spine by the positions up to
// min(B, run - L - 1) before it, which match one byte more each and fall on the same side, so they
// are attached without comparing.
unsigned tree_walk(TreeMatcher* m, uint16_t* out, unsigned maxlen, unsigned known_dist, unsigned run) {
    const uint8_t* p = m->pos;
    uint32_t* heads = m->heads();
    uint32_t* links = m->links();
    uint32_t h = tree_hash(p);
    // The new position becomes the bucket's root before the walk, and the walk splits the old tree
    // under it.
    uint32_t node = heads[h];
    heads[h] = m->counter;
    // These are the pending child pointers. Nodes smaller than the current suffix are hung on the
    // less side and larger ones on the greater side, each time at the child slot of the node last
    // placed there.
    uint32_t* pend_less = &links[2 * m->slot];
    uint32_t* pend_greater = &links[2 * m->slot + 1];
    // Every node further down shares at least min(less_len, greater_len) bytes with p, so
    // comparison starts there. best starts below kMinMatch, so out only gets pairs of ever longer
    // length with their distance, and n counts uint16 entries.
    unsigned less_len = 0, greater_len = 0, best = kMinMatch - 1, n = 0;
    // The oldest node counter whose position was inserted and lies inside the window.
    const uint32_t oldest = std::max<uint32_t>(kWindowSize, m->counter - kMaxDistance);
    // Maps a node counter to its two link words through its offset from the current counter and
    // slot.
    auto link_slot = [&](uint32_t x) { return &links[2 * ((x - m->counter + m->slot) & kWindowMask)]; };
    for (;;) {
        uint32_t dist = m->counter - node;
        if (dist > kMaxDistance || dist == 0) {
            *pend_less = 0;
            *pend_greater = 0;
            break;
        }
        uint32_t* nlinks = link_slot(node);
        const uint8_t* q = p - dist;
        unsigned len = dist == known_dist ? maxlen : common_length(q, p, std::min(less_len, greater_len), maxlen);
        if (len > best) {
            best = len;
            if (out) {
                out[n++] = uint16_t(len);
                out[n++] = uint16_t(dist);
            }
        }
        if (len >= maxlen) {
            *pend_less = nlinks[0];
            *pend_greater = nlinks[1];
            break;
        }
        // The first differing byte decides on which side of the new root the node belongs.
        const bool less = q[len] < p[len];
        const uint32_t placed = node;
        if (less) {
            *pend_less = node;
            pend_less = &nlinks[1];
            less_len = len;
            node = nlinks[1];
        } else {
            *pend_greater = node;
            pend_greater = &nlinks[0];
            greater_len = len;
            node = nlinks[0];
        }
        if (len < run && placed >= oldest) {
            const uint8_t run_byte = p[-1];
            // Example: with run 10, a match length of 3 and at least 7 run bytes before the node,
            // up to min(7, 6) = 6 spine nodes below it are attached without comparing, and each
            // one raises that side's known length by one.
            unsigned back = std::min<uint32_t>(run - len, placed - oldest);
            unsigned before = 0;
            while (before < back && q[-1 - int(before)] == run_byte) before++;
            unsigned skip = std::min(before, run - len - 1);
            const uint32_t lowest = placed - skip;
            while (skip > 0 && node >= lowest && node < placed) {
                uint32_t* l = link_slot(node);
                if (less) {
                    pend_less = &l[1];
                    less_len++;
                    node = l[1];
                } else {
                    pend_greater = &l[0];
                    greater_len++;
                    node = l[0];
                }
            }
        }
    }
    advance(m, 1);
    return n;
}

unsigned run_length_at(const TreeMatcher* m, unsigned maxlen) {
    const uint8_t* p = m->pos;
    unsigned r = 0;
    while (r < maxlen && p[r] == p[-1]) r++;
    return r;
}

}  // namespace

void init_tree_matcher(TreeMatcher* m) {
    m->tables.reset(new uint32_t[kTreeMatcherWords]);
    // Only the heads are cleared, because a position's links are written when it is inserted. pos
    // and end are set by the caller.
    std::fill(m->heads(), m->heads() + kWindowSize, 0u);
    // Because the counter starts at kWindowSize, an empty bucket's head of 0 gives a distance of
    // at least kWindowSize.
    m->counter = kWindowSize;
    m->slot = 0;
}

void free_tree_matcher(TreeMatcher* m) { m->tables.reset(); }

unsigned tree_matcher_find_all(TreeMatcher* m, uint16_t* out) {
    size_t left = size_t(m->end - m->pos);
    // With fewer than kMinMatch bytes left, nothing is inserted and the matcher does not advance.
    if (left < kMinMatch) return 0;
    return tree_walk(m, out, unsigned(std::min<size_t>(kMaxMatch, left)), 0, 0);
}

// Inside a run the bucket's first node is the previous position: the walk from it gives the run
// length at distance 1 first, then only longer matches, and passes over run positions in bulk.
unsigned tree_matcher_find_in_run(TreeMatcher* m, uint16_t* out) {
    size_t left = size_t(m->end - m->pos);
    if (left < kMinMatch) return 0;
    unsigned maxlen = unsigned(std::min<size_t>(kMaxMatch, left));
    unsigned run = run_length_at(m, maxlen);
    // A run reaching maxlen is searched without the shortcut, since tree_walk's run argument must
    // be shorter than the maximum length.
    return tree_walk(m, out, maxlen, 0, run < maxlen ? run : 0);
}

// The node at `distance` is known to match in full: the previous position's 258-byte match there
// continues by one byte.
unsigned tree_matcher_find_at_distance(TreeMatcher* m, uint16_t* out, unsigned distance) {
    size_t left = size_t(m->end - m->pos);
    // tree_walk takes the full length of 258 as a match at distance without reading it, so 258
    // bytes must be left.
    TAVIK_OPTIMAL_CHECK(left >= size_t(kMaxMatch), "258 bytes left for a distance search");
    return tree_walk(m, out, kMaxMatch, distance, 0);
}

void tree_matcher_skip(TreeMatcher* m, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        size_t left = size_t(m->end - m->pos);
        // The tail too short to hash is passed over without being inserted, since tree_hash would
        // read past end.
        if (left < kMinMatch) {
            advance(m, n - i);
            return;
        }
        tree_walk(m, nullptr, unsigned(std::min<size_t>(kMaxMatch, left)), 0, 0);
    }
}

void tree_matcher_skip_run(TreeMatcher* m, unsigned n) {
    if (n == 0) return;
    // The hash is computed once because every skipped position is taken to hash to the same
    // bucket.
    uint32_t h = tree_hash(m->pos);
    uint32_t* heads = m->heads();
    uint32_t* links = m->links();
    for (unsigned i = 0; i < n; i++) {
        uint32_t prev = (m->slot - 1) & kWindowMask;
        heads[h] = m->counter;
        // Each new position takes the previous slot's children and becomes the bucket root, so the
        // previous position drops out of the tree without a walk.
        links[2 * m->slot] = links[2 * prev];
        links[2 * m->slot + 1] = links[2 * prev + 1];
        m->counter++;
        m->slot = (m->slot + 1) & kWindowMask;
    }
    m->pos += n;
}

void tree_matcher_snapshot(const TreeMatcher* m, TreeMatcherSnapshot* out) {
    // An existing snapshot buffer is reused. The whole table is copied, and end is cleared rather
    // than copied.
    if (!out->tables) out->tables.reset(new uint32_t[kTreeMatcherWords]);
    std::memcpy(out->tables.get(), m->tables.get(), kTreeMatcherWords * sizeof(uint32_t));
    out->pos = m->pos;
    out->end = nullptr;
    out->counter = m->counter;
    out->slot = m->slot;
}

double estimate_range_cost(const uint8_t* input, size_t start, size_t end, int mode) {
    OptimalOptions options;
    options_from_level(&options, 4, 0, 0, -1, 0);
    // Mode 3 compresses the range for real and returns its size in bytes, or -1 on failure; the
    // output buffer is freed with std::free.
    if (mode == 3) {
        uint8_t bp = 0;
        uint8_t* out = nullptr;
        size_t outsize = 0;
        int rc = deflate_buffer(&options, 1, input + start, end - start, &bp, &out, &outsize);
        std::free(out);
        return rc == kOptimalOk ? double(outsize) : -1.0;
    }
    LzStore store;
    quick_lazy_parse(&options, input, start, end, &store);
    // quick_lazy_parse writes packed entries but does not set the flag, so it is set here before
    // the bit estimate.
    store.packed = 1;
    return estimate_block_bits(store, 0, store.size(), 2, 0);
}

}  // namespace tavik_optimal
