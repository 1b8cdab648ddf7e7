// The deflate entry points of the zlib-interface library: set-up, reset, tuning, output bound,
// the writing and the size-only compression steps, stream copies and ending. They carry zlib
// 1.2.8's stream semantics (flush rules, buffer errors, status transitions, header and trailer);
// the work inside a step is in zstream_match.cpp and zstream_emit.cpp.
#include <cstring>

#include "checksums.h"
#include "zstream_deflate_internal.h"
#include "zstream_internal.h"

namespace zstream {

// Whole bytes are first moved from the bit buffer into the pending area, leaving at most 7 bits
// held, and then as much of the pending output as fits in avail_out is copied to next_out. Both
// cursors and total_out advance by the same count. A call with no room or nothing pending copies
// nothing.
void flush_pending(zlib_stream* strm) {
    auto* s = static_cast<deflate_stream_state*>(strm->state);
    flush_bit_buffer(s);
    uint32_t len = s->pending < strm->avail_out ? s->pending : strm->avail_out;
    if (len == 0) return;
    std::memcpy(strm->next_out, s->pending_out, len);
    strm->next_out += len;
    s->pending_out += len;
    strm->total_out += len;
    strm->avail_out -= len;
    s->pending -= len;
    // Once everything pending has gone out, later writes start again at the front of the output
    // area instead of creeping towards its end.
    if (s->pending == 0) s->pending_out = s->pending_buf;
}


namespace {

// Like stream_error_text but with no range check. Every call in this file passes zs_stream_error,
// zs_buf_error or zs_mem_error.
inline const char* msg_of(int code) { return stream_messages[2 - code]; }

// Null if either the stream or its state is missing; every caller answers that with
// zs_stream_error.
deflate_stream_state* live_state(zlib_stream* strm) {
    if (strm == nullptr || strm->state == nullptr) return nullptr;
    return static_cast<deflate_stream_state*>(strm->state);
}

// Bytes of the output area of the pending buffer. Four per symbol cover any coded block (at most
// 31 bits per symbol with the fixed codes); a stored block of everything the window holds needs
// the window's size, which matters at level 0, where stored blocks may span many matches.
uint64_t pending_output_size(uint32_t lit_bufsize, uint32_t w_size) {
    // Example: mem_level 8 gives lit_bufsize 16384, so coded is 65536; w_bits 15 gives w_size
    // 32768, so stored is 65600 and the output area is 65600 bytes.
    uint64_t coded = 4ull * lit_bufsize;
    uint64_t stored = 2ull * w_size + 64;
    return coded > stored ? coded : stored;
}
// The symbol buffers after it: 16-bit distances, then the literal/length bytes.
uint64_t pending_alloc_size(uint32_t lit_bufsize, uint32_t w_size) {
    // Three more bytes per symbol: two for d_buf and one for l_buf. Continuing the example, 65600
    // + 49152 = 114752 bytes are allocated.
    return pending_output_size(lit_bufsize, w_size) + 3ull * lit_bufsize;
}

// The symbol buffers live inside pending_buf, so these pointers must be set again whenever
// pending_buf changes, as after a copy.
void point_symbol_buffers(deflate_stream_state* s) {
    s->d_buf = reinterpret_cast<uint16_t*>(s->pending_buf + s->pending_buf_size);
    s->l_buf = s->pending_buf + s->pending_buf_size + 2ull * s->lit_bufsize;
}

// Writes 16 bits high byte first, the order the zlib header and the Adler-32 trailer use.
void put_short_msb(deflate_stream_state* s, uint32_t b) {
    put_byte(s, static_cast<uint8_t>(b >> 8));
    put_byte(s, static_cast<uint8_t>(b));
}

// One body serves both steps. With write false, cost points at total_out, and the block code adds
// each block's byte count there instead of emitting its bits.
int deflate_core(zlib_stream* strm, int flush, bool write) {
    deflate_stream_state* s = live_state(strm);
    if (s == nullptr || flush > zs_block || flush < 0) return zs_stream_error;
    // Output space is required, input bytes need a pointer, and once finishing has begun only
    // zs_finish is accepted.
    if (strm->next_out == nullptr || (strm->next_in == nullptr && strm->avail_in != 0) ||
        (s->status == status_finish && flush != zs_finish)) {
        strm->msg = msg_of(zs_stream_error);
        return zs_stream_error;
    }
    if (strm->avail_out == 0) {
        strm->msg = msg_of(zs_buf_error);
        return zs_buf_error;
    }
    s->stream = strm;
    // The previous flush is kept so that a call that brings nothing new can be told apart below.
    int old_flush = s->last_flush;
    s->last_flush = flush;

    // The two-byte zlib header is written once, on the first call. The window size is placed above
    // the method, and the level class goes in bits 6 and 7. The huffman-only and stronger
    // strategies, and levels 0 and 1, get class 0; levels 2 to 5 get 1; level 6 gets 2; levels 7
    // to 9 get 3.
    if (s->status == status_init) {
        uint32_t header = (zs_deflated + ((s->w_bits - 8) << 4)) << 8;
        uint32_t level_flags;
        if (s->strategy >= zs_huffman_only || s->level < 2) level_flags = 0;
        else if (s->level < 6) level_flags = 1;
        else if (s->level == 6) level_flags = 2;
        else level_flags = 3;
        header |= level_flags << 6;
        // Rounds the header up so that it is a multiple of 31, as the header check requires. If it
        // already is one, 31 is added, which keeps it a multiple.
        header += 31 - (header % 31);
        s->status = status_busy;
        put_short_msb(s, header);
        // The running Adler-32 starts from 1.
        strm->adler = 1;
    }

    // Orders flush values for comparison: f maps to 2f, except values above 4, which map to 2f -
    // 9. So 5 ranks 1, between 0 (rank 0) and 1 (rank 2).
    auto rank = [](int f) { return f * 2 - (f > 4 ? 9 : 0); };
    // Leftover output is drained before any new work. With none left, a call that has no input and
    // a flush no stronger than the last one cannot make progress, so it gets a buffer error.
    // zs_finish is exempt, so finishing can be repeated.
    if (s->pending != 0) {
        flush_pending(strm);
        if (strm->avail_out == 0) {
            s->last_flush = -1;  // the next call with nothing new is not a buffer error
            return zs_ok;
        }
    } else if (strm->avail_in == 0 && rank(flush) <= rank(old_flush) && flush != zs_finish) {
        strm->msg = msg_of(zs_buf_error);
        return zs_buf_error;
    }
    // After the final block has started, new input is refused.
    if (s->status == status_finish && strm->avail_in != 0) {
        strm->msg = msg_of(zs_buf_error);
        return zs_buf_error;
    }

    uint32_t* cost = write ? nullptr : &strm->total_out;
    // The block function runs if there is input or unprocessed lookahead, or if a flush is asked
    // for before finishing has begun.
    if (strm->avail_in != 0 || s->lookahead != 0 || (flush != zs_no_flush && s->status != status_finish)) {
        block_state bstate = deflate_level_table[s->level].func(s, flush, cost);
        // finish_started means the last block is begun but not wholly out; it and need_more wait
        // for more output room or input. A full output sets last_flush to -1 so the next empty
        // call is not taken for a stall.
        if (bstate == finish_started || bstate == finish_done) s->status = status_finish;
        if (bstate == need_more || bstate == finish_started) {
            if (strm->avail_out == 0) s->last_flush = -1;
            return zs_ok;
        }
        // block_done closes a flushed block. A partial flush adds an empty fixed-code block. Other
        // flushes except zs_block add an empty stored block, which ends on a byte boundary.
        if (bstate == block_done) {
            if (flush == zs_partial_flush) {
                emit_empty_static_block(s);
            } else if (flush != zs_block) {
                emit_stored_block(s, nullptr, 0, 0);
                if (flush == zs_full_flush) {
                    // A full flush also forgets the match history, so no later match reaches back
                    // past this point. With no lookahead, the window positions restart at 0 as
                    // well.
                    clear_hash(s);
                    if (s->lookahead == 0) {
                        s->strstart = 0;
                        s->block_start = 0;
                        s->insert = 0;
                    }
                }
            }
            flush_pending(strm);
            if (strm->avail_out == 0) {
                s->last_flush = -1;
                return zs_ok;
            }
        }
    }
    if (flush != zs_finish) return zs_ok;
    // A raw stream has no trailer. A negative container means the trailer was already queued, so
    // this answers zs_stream_end.
    if (s->container <= 0) return zs_stream_end;
    // The trailer is the Adler-32, high 16 bits first.
    put_short_msb(s, strm->adler >> 16);
    put_short_msb(s, strm->adler & 0xFFFF);
    flush_pending(strm);
    s->container = -s->container;  // the trailer goes out only once
    // If the trailer did not fit, zs_ok is returned. A later zs_finish call drains it, and then
    // the negated container yields zs_stream_end.
    return s->pending != 0 ? zs_ok : zs_stream_end;
}

}  // namespace

// Version and record size are checked first. Level -1 means 6, and a negative window_bits selects
// a raw stream with no header or trailer. The arguments are then range-checked before anything is
// allocated.
int init_deflate_stream(zlib_stream* strm, int level, int method, int window_bits, int mem_level, int strategy,
                        const char* version, int record_size) {
    int rc = begin_stream_init(strm, version, record_size);
    if (rc != zs_ok) return rc;
    if (level == -1) level = 6;
    int container = 1;
    if (window_bits < 0) {
        container = 0;
        window_bits = -window_bits;
    }
    if (mem_level < 1 || mem_level > 9 || method != zs_deflated || window_bits < 8 || window_bits > 15 ||
        level < 0 || level > 9 || strategy < 0 || strategy > zs_fixed)
        return zs_stream_error;
    // A window_bits of 8 is raised to 9, so the state and the header both use 9.
    if (window_bits == 8) window_bits = 9;
    auto* s = static_cast<deflate_stream_state*>(strm->alloc_fn(strm->opaque, 1, sizeof(deflate_stream_state)));
    if (s == nullptr) return zs_mem_error;
    // Zeroing leaves every buffer pointer null, which the failure path below relies on.
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    strm->state = s;
    s->stream = strm;
    s->container = container;
    s->w_bits = static_cast<uint32_t>(window_bits);
    s->w_size = 1u << s->w_bits;
    s->w_mask = s->w_size - 1;
    // Example: mem_level 8 gives 15 hash bits, so 32768 heads. hash_shift is then (15 + 2) / 3 =
    // 5, so three shifts span the hash's bits.
    s->hash_bits = static_cast<uint32_t>(mem_level) + 7;
    s->hash_size = 1u << s->hash_bits;
    s->hash_mask = s->hash_size - 1;
    s->hash_shift = (s->hash_bits + min_match - 1) / min_match;
    // Symbols per block: 1 << (mem_level + 6), which is 16384 at mem_level 8.
    s->lit_bufsize = 1u << (mem_level + 6);
    s->window = static_cast<uint8_t*>(strm->alloc_fn(strm->opaque, s->w_size, 2));
    s->prev = static_cast<uint16_t*>(strm->alloc_fn(strm->opaque, s->w_size, sizeof(uint16_t)));
    s->head = static_cast<uint16_t*>(strm->alloc_fn(strm->opaque, s->hash_size, sizeof(uint16_t)));
    // pending_buf_size covers only the output area; the allocation also holds the symbol buffers
    // after it.
    s->pending_buf_size = pending_output_size(s->lit_bufsize, s->w_size);
    s->pending_buf = static_cast<uint8_t*>(
        strm->alloc_fn(strm->opaque, static_cast<uint32_t>(pending_alloc_size(s->lit_bufsize, s->w_size)), 1));
    s->high_water = 0;
    // If any allocation fails, status_finish lets end_deflate_stream accept the state. It frees
    // only the non-null buffers, and the stream is left with no state.
    if (s->window == nullptr || s->prev == nullptr || s->head == nullptr || s->pending_buf == nullptr) {
        s->status = status_finish;
        strm->msg = msg_of(zs_mem_error);
        end_deflate_stream(strm);
        return zs_mem_error;
    }
    point_symbol_buffers(s);
    s->level = level;
    s->strategy = strategy;
    s->method = static_cast<uint8_t>(method);
    // Reset finishes the set-up: counters, header status, trees and matcher.
    return reset_deflate_stream(strm);
}

// Keeps every allocation and settings and returns the stream to its start. A container of -1
// becomes 1 again so the trailer can be written once more. A raw stream starts busy because it has
// no header.
int reset_deflate_stream(zlib_stream* strm) {
    if (strm == nullptr || strm->state == nullptr || strm->alloc_fn == nullptr || strm->free_fn == nullptr)
        return zs_stream_error;
    auto* s = static_cast<deflate_stream_state*>(strm->state);
    strm->total_in = strm->total_out = 0;
    strm->msg = nullptr;
    strm->data_type = 2;
    s->pending = 0;
    s->pending_out = s->pending_buf;
    if (s->container < 0) s->container = -s->container;
    s->status = s->container ? status_init : status_busy;
    strm->adler = 1;
    s->last_flush = zs_no_flush;
    init_tree_state(s);
    reset_match_state(s);
    return zs_ok;
}

// The four matcher limits are stored as given, with no range checks.
int tune_deflate(zlib_stream* strm, int good_length, int lazy_length, int nice_length, int chain_length) {
    deflate_stream_state* s = live_state(strm);
    if (s == nullptr) return zs_stream_error;
    s->good_match = static_cast<uint32_t>(good_length);
    s->max_lazy_match = static_cast<uint32_t>(lazy_length);
    s->nice_match = nice_length;
    s->max_chain_length = static_cast<uint32_t>(chain_length);
    return zs_ok;
}

// The general bound is the length plus one eighth, plus one sixty-fourth, plus 5, each rounded up.
// For 1000 bytes that is 1000 + 125 + 16 + 5 = 1146. With no state, 6 bytes of zlib wrapper are
// added.
uint32_t deflate_output_bound(zlib_stream* strm, uint32_t source_length) {
    uint32_t len = source_length;
    uint32_t base = len + ((len + 7) >> 3) + ((len + 63) >> 6) + 5;
    deflate_stream_state* s = live_state(strm);
    if (s == nullptr) return base + 6;
    uint32_t wrap;
    if (s->container == 0) wrap = 0;
    else if (s->container == 1) wrap = 6 + (s->strstart ? 4 : 0);
    else wrap = 6;
    // Only 15-bit windows and 15-bit hashes get the tighter bound. For 65536 bytes it is 65536 +
    // 16 + 4 + 0 + 7 = 65563, plus the wrapper.
    if (s->w_bits != 15 || s->hash_bits != 15) return base + wrap;
    return len + (len >> 12) + (len >> 14) + (len >> 25) + 7 + wrap;
}

int deflate_step(zlib_stream* strm, int flush) { return deflate_core(strm, flush, true); }

int deflate_step_size_only(zlib_stream* strm, int flush) { return deflate_core(strm, flush, false); }

// With allocate set, the whole stream record is copied and dest gets new buffers of the source's
// sizes. Otherwise dest's existing buffers are reused, provided their sizes match. Either way the
// state is copied and then its buffer and self pointers are redirected to dest.
int copy_deflate_stream(zlib_stream* dest, zlib_stream* source, int allocate) {
    if (dest == nullptr || source == nullptr || source->state == nullptr) return zs_stream_error;
    auto* ss = static_cast<deflate_stream_state*>(source->state);
    deflate_stream_state* ds;
    if (allocate) {
        *dest = *source;
        ds = static_cast<deflate_stream_state*>(dest->alloc_fn(dest->opaque, 1, sizeof(deflate_stream_state)));
        if (ds == nullptr) {
            dest->state = nullptr;
            return zs_mem_error;
        }
        std::memcpy(static_cast<void*>(ds), ss, sizeof *ds);
        dest->state = ds;
        ds->stream = dest;
        ds->window = static_cast<uint8_t*>(dest->alloc_fn(dest->opaque, ds->w_size, 2));
        ds->prev = static_cast<uint16_t*>(dest->alloc_fn(dest->opaque, ds->w_size, sizeof(uint16_t)));
        ds->head = static_cast<uint16_t*>(dest->alloc_fn(dest->opaque, ds->hash_size, sizeof(uint16_t)));
        ds->pending_buf = static_cast<uint8_t*>(dest->alloc_fn(
            dest->opaque, static_cast<uint32_t>(pending_alloc_size(ds->lit_bufsize, ds->w_size)), 1));
    } else {
        // Into the destination's own buffers, which must have the source's sizes.
        ds = static_cast<deflate_stream_state*>(dest->state);
        if (ds == nullptr || ds->w_bits != ss->w_bits || ds->lit_bufsize != ss->lit_bufsize ||
            ds->hash_bits != ss->hash_bits)
            return zs_stream_error;
        void* keep_state = dest->state;
        *dest = *source;
        dest->state = keep_state;
        uint8_t* window = ds->window;
        uint16_t* prev = ds->prev;
        uint16_t* head = ds->head;
        uint8_t* pending_buf = ds->pending_buf;
        std::memcpy(static_cast<void*>(ds), ss, sizeof *ds);
        ds->stream = dest;
        ds->window = window;
        ds->prev = prev;
        ds->head = head;
        ds->pending_buf = pending_buf;
    }
    // On a failed allocation every buffer dest did get is freed, and dest is left with no state.
    if (ds->window == nullptr || ds->prev == nullptr || ds->head == nullptr || ds->pending_buf == nullptr) {
        end_deflate_stream(dest);
        return zs_mem_error;
    }
    // The window holds 2 x w_size bytes.
    std::memcpy(ds->window, ss->window, 2ull * ds->w_size);
    std::memcpy(ds->prev, ss->prev, ds->w_size * sizeof(uint16_t));
    std::memcpy(ds->head, ss->head, ds->hash_size * sizeof(uint16_t));
    // The pending output is taken over at the same offset; the current block's symbols and the
    // pending bytes themselves are copied too (only the used part), so that the copy is exact for
    // the writing step as well as for the size-only step.
    ds->pending_out = ds->pending_buf + (ss->pending_out - ss->pending_buf);
    if (ss->pending) std::memcpy(ds->pending_out, ss->pending_out, ss->pending);
    // Redirects d_buf and l_buf into dest's buffer before the block's last_lit symbols are copied
    // into them.
    point_symbol_buffers(ds);
    std::memcpy(ds->d_buf, ss->d_buf, ss->last_lit * sizeof(uint16_t));
    std::memcpy(ds->l_buf, ss->l_buf, ss->last_lit);
    // The tree descriptors point into the state's own arrays, so after the copy they would still
    // point at the source's trees.
    ds->l_desc.dyn_tree = ds->dyn_ltree;
    ds->d_desc.dyn_tree = ds->dyn_dtree;
    ds->bl_desc.dyn_tree = ds->bl_tree;
    return zs_ok;
}

// A state whose status is not one of the three known values is refused, and nothing is freed.
// Ending while busy, that is started but not finished, answers zs_data_error after freeing
// everything.
int end_deflate_stream(zlib_stream* strm) {
    deflate_stream_state* s = live_state(strm);
    if (s == nullptr) return zs_stream_error;
    int status = s->status;
    if (status != status_init && status != status_busy && status != status_finish) return zs_stream_error;
    if (s->pending_buf) strm->free_fn(strm->opaque, s->pending_buf);
    if (s->head) strm->free_fn(strm->opaque, s->head);
    if (s->prev) strm->free_fn(strm->opaque, s->prev);
    if (s->window) strm->free_fn(strm->opaque, s->window);
    strm->free_fn(strm->opaque, s);
    strm->state = nullptr;
    return status == status_busy ? zs_data_error : zs_ok;
}

}  // namespace zstream
