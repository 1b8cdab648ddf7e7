// Matching for the zlib-interface deflate: the sliding window and its fill, the rolling hash of
// three-byte strings with chains of earlier positions, the longest-match search, and the greedy
// and lazy block functions that turn input into the current block's symbol list.
#include <cstring>

#include "checksums.h"
#include "zstream_deflate_internal.h"

namespace zstream {

// This library's own level table: good, lazy, nice and chain lengths and the block function.
// Levels 0, 1 and 8 differ from zlib's; level 0 still writes stored blocks (zstream_emit.cpp).
const level_config deflate_level_table[10] = {
    {16, 258, 258, 2048, compress_lazy},  // 0
    {16, 258, 258, 4096, compress_lazy},  // 1
    {4, 5, 16, 8, compress_greedy},       // 2
    {4, 6, 32, 32, compress_greedy},      // 3
    {4, 4, 16, 16, compress_lazy},        // 4
    {8, 16, 32, 32, compress_lazy},       // 5
    {8, 16, 128, 128, compress_lazy},     // 6
    {8, 32, 128, 256, compress_lazy},     // 7
    {32, 258, 258, 2048, compress_lazy},  // 8
    {32, 258, 258, 4096, compress_lazy},  // 9
};

namespace {

// The farthest back a match may start, the window size less the lookahead reserve; both the chain
// walk and the sliding test use it.
inline uint32_t max_dist(const deflate_stream_state* s) { return s->w_size - min_lookahead; }

// Rolls byte c into the running hash; the mask keeps the result a valid index into head.
inline void update_hash(deflate_stream_state* s, uint32_t& h, uint8_t c) {
    h = ((h << s->hash_shift) ^ c) & s->hash_mask;
}

// Inserts the string at `str` and returns the previous head of its hash chain.
inline uint32_t insert_string(deflate_stream_state* s, uint32_t str) {
    // ins_h must already hold the hash of the string's first two bytes; adding its third byte
    // completes the hash of the three-byte string at str. head and prev store positions as 16
    // bits, and a head of 0 means an empty chain (clear_hash zeroes it), so callers treat a
    // returned 0 as no candidate.
    update_hash(s, s->ins_h, s->window[str + (min_match - 1)]);
    uint32_t match_head = s->head[s->ins_h];
    s->prev[str & s->w_mask] = static_cast<uint16_t>(match_head);
    s->head[s->ins_h] = static_cast<uint16_t>(str);
    return match_head;
}

// Copies at most size bytes of caller input into buf and advances the stream's counters. The
// Adler-32 over the uncompressed input is kept only when container is 1. With no input it returns
// 0 and changes nothing.
uint32_t read_buf(zlib_stream* strm, uint8_t* buf, uint32_t size) {
    uint32_t len = strm->avail_in < size ? strm->avail_in : size;
    if (len == 0) return 0;
    strm->avail_in -= len;
    std::memcpy(buf, strm->next_in, len);
    auto* s = static_cast<deflate_stream_state*>(strm->state);
    if (s->container == 1) strm->adler = checksum::adler32_update(strm->adler, buf, len);
    strm->next_in += len;
    strm->total_in += len;
    return len;
}

// Once strstart reaches w_size plus max_dist, the upper half of the window slides down and every
// stored position is rebased by w_size. Entries that would fall below zero become 0, the
// empty-chain mark. For example, with w_size 32768, head 40000 becomes 7232 and 100 becomes 0.
// more is computed before the slide, so it grows by the half just freed.
void fill_input_window(deflate_stream_state* s) {
    uint32_t wsize = s->w_size;
    do {
        uint32_t more = static_cast<uint32_t>(s->window_size - s->lookahead - s->strstart);
        if (s->strstart >= wsize + max_dist(s)) {
            std::memcpy(s->window, s->window + wsize, wsize);
            s->match_start -= wsize;
            s->strstart -= wsize;
            s->block_start -= static_cast<int32_t>(wsize);
            for (uint32_t n = 0; n < s->hash_size; n++) {
                uint32_t m = s->head[n];
                s->head[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : 0);
            }
            for (uint32_t n = 0; n < wsize; n++) {
                uint32_t m = s->prev[n];
                s->prev[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : 0);
            }
            more += wsize;
        }
        if (s->stream->avail_in == 0) break;
        uint32_t n = read_buf(s->stream, s->window + s->strstart + s->lookahead, more);
        s->lookahead += n;
        // insert counts the positions before strstart whose strings were left out of the hash for
        // lack of bytes. Now that there is enough data, the hash is seeded from their first two
        // bytes and each one is chained in turn.
        if (s->lookahead + s->insert >= static_cast<uint32_t>(min_match)) {
            uint32_t str = s->strstart - s->insert;
            s->ins_h = s->window[str];
            update_hash(s, s->ins_h, s->window[str + 1]);
            while (s->insert) {
                update_hash(s, s->ins_h, s->window[str + min_match - 1]);
                s->prev[str & s->w_mask] = s->head[s->ins_h];
                s->head[s->ins_h] = static_cast<uint16_t>(str);
                str++;
                s->insert--;
                if (s->lookahead + s->insert < static_cast<uint32_t>(min_match)) break;
            }
        }
    } while (s->lookahead < min_lookahead && s->stream->avail_in != 0);

    // The match comparison may read up to max_match bytes past the data: keep them initialised.
    if (s->high_water < s->window_size) {
        // curr is the end of valid data. Zeroing starts there the first time; after that,
        // high_water only moves forward so that max_match bytes beyond curr stay initialised.
        uint64_t curr = static_cast<uint64_t>(s->strstart) + s->lookahead;
        if (s->high_water < curr) {
            uint64_t init = s->window_size - curr;
            if (init > max_match) init = max_match;
            std::memset(s->window + curr, 0, init);
            s->high_water = curr + init;
        } else if (s->high_water < curr + max_match) {
            uint64_t init = curr + max_match - s->high_water;
            if (init > s->window_size - s->high_water) init = s->window_size - s->high_water;
            std::memset(s->window + s->high_water, 0, init);
            s->high_water += init;
        }
    }
}

// memcpy makes these unaligned reads, in native byte order.
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Length of the common prefix of a and b from byte 2 on, up to max_match in all.
inline uint32_t match_length_from_2(const uint8_t* a, const uint8_t* b) {
    // Bytes 0 and 1 are already known to match (scan_start), so the comparison starts at 2. Each
    // XOR covers 8 bytes, and the lowest differing byte ends the run. On little-endian, x =
    // 0xFF0000 gives ctz 16, so 2 more bytes are equal. A full run may read past the data, which
    // is why it is zeroed and why longest_match clamps the result.
    uint32_t len = 2;
    while (len < max_match - 8 + 2) {  // 32 words of 8 bytes cover bytes 2 .. 257
        uint64_t x = load64(a + len) ^ load64(b + len);
        if (x != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return len + static_cast<uint32_t>(__builtin_ctzll(x) >> 3);
#else
            return len + static_cast<uint32_t>(__builtin_clzll(x) >> 3);
#endif
        }
        len += 8;
    }
    return max_match;
}

// Only a match longer than prev_length replaces the best, so a lazy search never settles for less
// than the match it already holds. The chain is quartered once that match reaches good_match. Each
// candidate is first rejected cheaply on the two bytes ending at best_len and the first two bytes.
// The walk stops at an empty link (0), at a candidate at or before limit (too far back), or when
// the chain budget runs out.
uint32_t longest_match(deflate_stream_state* s, uint32_t cur_match) {
    uint32_t chain_length = s->max_chain_length;
    const uint8_t* scan = s->window + s->strstart;
    uint32_t best_len = s->prev_length;
    uint32_t nice_match = static_cast<uint32_t>(s->nice_match);
    uint32_t limit = s->strstart > max_dist(s) ? s->strstart - max_dist(s) : 0;
    const uint16_t* prev = s->prev;
    uint32_t wmask = s->w_mask;
    if (s->prev_length >= s->good_match) chain_length >>= 2;
    if (nice_match > s->lookahead) nice_match = s->lookahead;
    uint16_t scan_start = load16(scan);
    uint16_t scan_end = load16(scan + best_len - 1);
    do {
        const uint8_t* match = s->window + cur_match;
        if (load16(match + best_len - 1) != scan_end || load16(match) != scan_start) continue;
        uint32_t len = match_length_from_2(scan, match);
        if (len > best_len) {
            s->match_start = cur_match;
            best_len = len;
            if (len >= nice_match) break;
            scan_end = load16(scan + best_len - 1);
        }
    } while ((cur_match = prev[cur_match & wmask]) > limit && --chain_length != 0);
    // The match may have run into zero padding past the data, so it is limited to the lookahead.
    return best_len <= s->lookahead ? best_len : s->lookahead;
}

// Ends the current block (not necessarily the last one) and hands its output to the caller.
inline void flush_block_only(deflate_stream_state* s, int last, uint32_t* cost) {
    // A negative block_start means the block's beginning has slid out of the window, so no raw
    // bytes are passed. After the block is written, the next block starts at strstart and the
    // pending output goes to the caller.
    flush_block(s, s->block_start >= 0 ? s->window + s->block_start : nullptr,
                static_cast<uint64_t>(static_cast<int64_t>(s->strstart) - s->block_start), last, cost);
    s->block_start = static_cast<int32_t>(s->strstart);
    flush_pending(s->stream);
}

}  // namespace

void clear_hash(deflate_stream_state* s) { std::memset(s->head, 0, s->hash_size * sizeof(uint16_t)); }

// The window holds two halves: history below and new input above. level indexes
// deflate_level_table, so it must be 0..9. A match_length and prev_length of min_match - 1 mean no
// match is pending.
void reset_match_state(deflate_stream_state* s) {
    s->window_size = 2ull * s->w_size;
    clear_hash(s);
    const level_config& c = deflate_level_table[s->level];
    s->max_lazy_match = c.max_lazy;
    s->good_match = c.good_length;
    s->nice_match = c.nice_length;
    s->max_chain_length = c.max_chain;
    s->strstart = 0;
    s->block_start = 0;
    s->lookahead = 0;
    s->insert = 0;
    s->match_length = s->prev_length = min_match - 1;
    s->match_available = 0;
    s->ins_h = 0;
}

enum class fill_state { ready, need_input, input_done };

// Step 1 of both block functions: top the lookahead up; more input is needed when it stays short
// without a flush, and the input is done when nothing is left at all.
static inline fill_state fill_for_step(deflate_stream_state* s, int flush) {
    // Without a flush, a short lookahead waits for more input rather than cutting matches short at
    // the buffer end. With a flush, whatever is present gets compressed.
    if (s->lookahead >= min_lookahead) return fill_state::ready;
    fill_input_window(s);
    if (s->lookahead < min_lookahead && flush == zs_no_flush) return fill_state::need_input;
    return s->lookahead == 0 ? fill_state::input_done : fill_state::ready;
}

// Returns from the enclosing block function when the output is full, and needs a cost variable in
// scope.
#define FLUSH_BLOCK(s, last)                                              \
    do {                                                                  \
        flush_block_only(s, last, cost);                                  \
        if (s->stream->avail_out == 0) return (last) ? finish_started : need_more; \
    } while (0)

// The end of both block functions once the input is used up: the final block with zs_finish, else
// a non-final block for what has been recorded.
static block_state end_of_input(deflate_stream_state* s, int flush, uint32_t* cost) {
    // Up to two trailing positions could not be hashed yet; fill_input_window inserts them once
    // more bytes arrive.
    s->insert = s->strstart < static_cast<uint32_t>(min_match - 1) ? s->strstart : min_match - 1;
    if (flush == zs_finish) {
        FLUSH_BLOCK(s, 1);
        return finish_done;
    }
    // An empty non-final block is not written.
    if (s->last_lit) FLUSH_BLOCK(s, 0);
    return block_done;
}

block_state compress_greedy(deflate_stream_state* s, int flush, uint32_t* cost) {
    for (;;) {
        fill_state fill = fill_for_step(s, flush);
        if (fill == fill_state::need_input) return need_more;
        if (fill == fill_state::input_done) break;
        uint32_t hash_head = 0;
        if (s->lookahead >= static_cast<uint32_t>(min_match)) hash_head = insert_string(s, s->strstart);
        if (hash_head != 0 && s->strstart - hash_head <= max_dist(s)) s->match_length = longest_match(s, hash_head);
        bool bflush;
        if (s->match_length >= static_cast<uint32_t>(min_match)) {
            // The distance is measured back from strstart and the length is sent less min_match;
            // tally's result decides whether the block ends here.
            bflush = tally_match(s, s->strstart - s->match_start, s->match_length - min_match);
            s->lookahead -= s->match_length;
            // Short matches have every covered position hashed, and long ones skip that for speed.
            // For example, a length-4 match at 100 inserts 101, 102 and 103 and leaves strstart at
            // 104. A long match instead reseeds ins_h from the two bytes at its end.
            if (s->match_length <= s->max_lazy_match && s->lookahead >= static_cast<uint32_t>(min_match)) {
                s->match_length--;  // the string at strstart is already in the table
                do {
                    s->strstart++;
                    insert_string(s, s->strstart);
                } while (--s->match_length != 0);
                s->strstart++;
            } else {
                s->strstart += s->match_length;
                s->match_length = 0;
                s->ins_h = s->window[s->strstart];
                update_hash(s, s->ins_h, s->window[s->strstart + 1]);
            }
        } else {
            bflush = tally_literal(s, s->window[s->strstart]);
            s->lookahead--;
            s->strstart++;
        }
        if (bflush) FLUSH_BLOCK(s, 0);
    }
    return end_of_input(s, flush, cost);
}

// The lazy form emits a match found at the previous position only when this position finds nothing
// longer; match_available marks the previous byte as still undecided.
block_state compress_lazy(deflate_stream_state* s, int flush, uint32_t* cost) {
    for (;;) {
        fill_state fill = fill_for_step(s, flush);
        if (fill == fill_state::need_input) return need_more;
        if (fill == fill_state::input_done) break;
        uint32_t hash_head = 0;
        if (s->lookahead >= static_cast<uint32_t>(min_match)) hash_head = insert_string(s, s->strstart);
        s->prev_length = s->match_length;
        s->prev_match = s->match_start;
        s->match_length = min_match - 1;
        if (hash_head != 0 && s->prev_length < s->max_lazy_match && s->strstart - hash_head <= max_dist(s)) {
            s->match_length = longest_match(s, hash_head);
            // With zs_filtered, matches of 5 bytes or fewer count as none.
            if (s->match_length <= 5 && s->strategy == zs_filtered) s->match_length = min_match - 1;
        }
        // The match began one byte back, hence strstart - 1 and lookahead less prev_length - 1.
        // With prev_length 5 starting at p, the loop hashes p+2 to p+4 and strstart ends at p+5.
        // max_insert keeps strings that would reach past the data out of the hash.
        if (s->prev_length >= static_cast<uint32_t>(min_match) && s->match_length <= s->prev_length) {
            uint32_t max_insert = s->strstart + s->lookahead - min_match;
            bool bflush = tally_match(s, s->strstart - 1 - s->prev_match, s->prev_length - min_match);
            s->lookahead -= s->prev_length - 1;
            s->prev_length -= 2;
            do {
                if (++s->strstart <= max_insert) insert_string(s, s->strstart);
            } while (--s->prev_length != 0);
            s->match_available = 0;
            s->match_length = min_match - 1;
            s->strstart++;
            if (bflush) FLUSH_BLOCK(s, 0);
        } else if (s->match_available) {
            // The previous byte lost to a longer match here (or there is none), so it goes out as
            // a literal and this byte becomes the pending one.
            if (tally_literal(s, s->window[s->strstart - 1])) flush_block_only(s, 0, cost);
            s->strstart++;
            s->lookahead--;
            if (s->stream->avail_out == 0) return need_more;
        } else {
            // Nothing is pending yet: this byte waits one step to see whether the next position
            // matches better.
            s->match_available = 1;
            s->strstart++;
            s->lookahead--;
        }
    }
    // A byte still pending at the end is written as a literal before the closing block.
    if (s->match_available) {
        tally_literal(s, s->window[s->strstart - 1]);
        s->match_available = 0;
    }
    return end_of_input(s, flush, cost);
}

}  // namespace zstream
