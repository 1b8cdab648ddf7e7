// Resumable inflate (RFC 1951) with optional zlib (RFC 1950) or gzip (RFC 1952) wrapping. The
// decoder is a state machine that can stop at any bit of input and any byte of output and resume
// on the next call; a fast loop takes over while plenty of input and output room remain. Output of
// earlier calls is kept in a cyclic window for back-references.
#include <cstring>

#include "checksums.h"
#include "deflate_format.h"
#include "zstream_inflate_internal.h"
#include "zstream_internal.h"
#include "zlib_stream.h"

namespace zstream {
namespace {

// States of the decoder, in stream order. The code at `leave` compares modes with `<` against bad
// and check, so reordering these entries changes which calls keep their output in the window.
enum class inflate_mode : int {
    header, flags, time, os, extra_length, extra, name, comment, header_crc, dictionary_id, dictionary,
    block_type, block_type_now, stored, copy_start, copy, table, code_lengths, lengths, length_start,
    length, length_extra, distance, distance_extra, match, literal, check, length_check, done, bad,
    memory, sync,
};

// Values for the container field. zlib and gzip may both be set, and then the first two bytes of
// the stream decide which header is parsed.
constexpr unsigned container_raw = 0, container_zlib = 1, container_gzip = 2;

// Holds all decoding state that must survive between calls. It is allocated and zeroed once per
// stream and reinitialised by reset_inflate_stream. The stream pointer ties it to one zlib_stream,
// which inflate_step checks on entry.
struct inflate_stream_state {
    zlib_stream* stream;
    inflate_mode mode;
    bool last;                 // decoding the final block
    unsigned container;        // bit 0 zlib allowed, bit 1 gzip allowed; 0 raw
    bool have_dictionary;
    unsigned gzip_flags;       // gzip FLG << 8 | CM, 0 for a zlib stream
    unsigned max_distance;     // largest distance the header allows
    uint32_t check;            // running Adler-32 or CRC-32
    uint32_t total;            // output length for the gzip length check
    void* gzip_header;         // not used: headers are skipped
    unsigned window_bits;
    // window_size stays 0 until update_window sizes the window at 1 << window_bits. window_have
    // counts the valid bytes, at most window_size. window_next is where the next byte goes, so the
    // newest byte sits just before it, cyclically.
    unsigned window_size, window_have, window_next;
    uint8_t* window;
    uint64_t hold;             // bit accumulator, least significant bit first
    unsigned bits;
    unsigned length;           // stored length, match length or literal
    unsigned offset;           // match distance
    unsigned extra;            // extra bits still to read
    const code_entry* length_code;
    const code_entry* distance_code;
    unsigned length_bits, distance_bits;
    // The counts read from a dynamic block header: code-length codes, literal/length codes and
    // distance codes.
    unsigned ncode, nlen, ndist;
    unsigned have;             // code lengths read so far
    code_entry* next;          // next free table entry
    // Code lengths of one dynamic block: up to 286 literal/length lengths followed directly by up
    // to 30 distance lengths, so repeat codes can run across the boundary. The first 19 entries
    // also hold the code-length code's lengths.
    uint16_t lens[320];
    uint16_t work[288];
    // Holds the code-length table first, then the literal/length table followed by the distance
    // table; next marks where the next build writes.
    code_entry codes[table_space];
    bool strict;               // distances beyond the output so far are errors (always)
    // Set to 0 before each slow-path length code and raised by every code and extra-bit field
    // dropped after it; set to -1 again at a block end.
    int back;                  // bits of the current code consumed, -1 outside codes
    unsigned was;              // length of the last match
};

using deflate_format::code_length_order;

// With the gzip header-CRC flag, the header bytes just read (in the accumulator) enter the CRC.
void header_crc_update(inflate_stream_state* st, uint64_t hold, unsigned bytes) {
    // 0x0200 is the FHCRC bit of FLG, which sits in bits 8..15 of gzip_flags; without it the
    // header bytes are not summed. The bytes are unpacked least significant first, which restores
    // stream order because the accumulator fills its low bits first; bytes must be at most 4.
    if (!(st->gzip_flags & 0x0200)) return;
    uint8_t b[4];
    for (unsigned i = 0; i < bytes; i++) b[i] = static_cast<uint8_t>(hold >> (8 * i));
    st->check = checksum::crc32_update(st->check, b, bytes);
}

// Keeps the last window_size bytes of output for later back-references.
bool update_window(zlib_stream* strm, inflate_stream_state* st, const uint8_t* end, unsigned copy) {
    // The window is allocated only on the first call that has output to keep, so a stream decoded
    // whole in one zs_finish call need not allocate it.
    if (st->window == nullptr) {
        st->window = static_cast<uint8_t*>(strm->alloc_fn(strm->opaque, 1u << st->window_bits, 1));
        if (st->window == nullptr) return false;
    }
    // window_size 0 marks a window not yet in use: either new, or after reset_inflate_stream,
    // which keeps an allocated buffer but clears these counters.
    if (st->window_size == 0) {
        st->window_size = 1u << st->window_bits;
        st->window_next = 0;
        st->window_have = 0;
    }
    // Output at least as long as the window replaces the whole window with its last window_size
    // bytes, which end at end.
    if (copy >= st->window_size) {
        std::memcpy(st->window, end - st->window_size, st->window_size);
        st->window_next = 0;
        st->window_have = st->window_size;
        return true;
    }
    // Otherwise the bytes fill from window_next to the buffer end and the rest wraps to the start.
    // Example: size 32768, next 32000 and copy 1000 put 768 bytes at 32000 and 232 at 0; next
    // becomes 232 and the window counts as full.
    unsigned dist = st->window_size - st->window_next;
    if (dist > copy) dist = copy;
    std::memcpy(st->window + st->window_next, end - copy, dist);
    copy -= dist;
    if (copy) {
        std::memcpy(st->window, end - copy, copy);
        st->window_next = copy;
        st->window_have = st->window_size;
    } else {
        // With no wrap, next advances (back to 0 if it reached the end) and have grows until it
        // equals the size.
        st->window_next += dist;
        if (st->window_next == st->window_size) st->window_next = 0;
        if (st->window_have < st->window_size) st->window_have += dist;
    }
    return true;
}

// Reads 8 bytes as a little-endian value, so the first byte always lands in the low bits whatever
// the host byte order; memcpy permits unaligned input.
inline uint64_t load64_le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Copies `len` bytes of a match `dist` back, byte by byte semantics (overlap repeats the pattern).
inline void copy_match(uint8_t* out, unsigned dist, unsigned len) {
    // Used only by decode_fast, whose callers leave at least 8 writable bytes beyond the match,
    // because every branch except the memset one may write past len.
    const uint8_t* from = out - dist;
    if (dist >= 8) {
        // Whole 8-byte words; the last word may run up to 7 bytes past the match (room is ensured).
        uint8_t* end = out + len;
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < end);
    } else if (dist == 1) {
        // A distance of 1 repeats a single byte len times.
        std::memset(out, *from, len);
    } else {
        // Short periods (2 to 7, common in pixel data): lay down the pattern byte by byte up to a
        // multiple of the period of at least 8 bytes, then repeat it in 8-byte words.
        unsigned period = dist * ((8 + dist - 1) / dist);
        unsigned head = len < period ? len : period;
        unsigned i = 0;
        for (; i < head; i++) out[i] = from[i];
        for (; i < len; i += 8) std::memcpy(out + i, out + i - period, 8);
    }
}

// The fast loop: runs while at least 8 input bytes and 258 + 8 bytes of output room remain at the
// start of a code. The accumulator is refilled eight bytes at a time; whole bytes that no code has
// consumed are given back to the input on return.
void decode_fast(zlib_stream* strm, inflate_stream_state* st, const uint8_t* out_begin) {
    // in_last and out_last are the last positions where a full 8-byte refill, and a longest match
    // plus its overrun, still fit. inflate_step calls this only with avail_in >= 8 and avail_out
    // >= 266, so the subtractions cannot wrap.
    const uint8_t* in = strm->next_in;
    const uint8_t* in_last = in + (strm->avail_in - 8);
    uint8_t* out = strm->next_out;
    uint8_t* out_last = out + (strm->avail_out - (258 + 8));
    uint64_t hold = st->hold;
    unsigned bits = st->bits;
    const code_entry* lcode = st->length_code;
    const code_entry* dcode = st->distance_code;
    // These masks pick the root-table index from the low bits of the accumulator.
    const uint64_t lmask = (uint64_t{1} << st->length_bits) - 1;
    const uint64_t dmask = (uint64_t{1} << st->distance_bits) - 1;
    // The window fields are read once. The fast loop never writes the window; update_window
    // refreshes it only when inflate_step leaves.
    const unsigned wsize = st->window_size, whave = st->window_have, wnext = st->window_next;
    const uint8_t* window = st->window;

    while (in <= in_last && out <= out_last) {
        // Refill step. The 8 loaded bytes go above the bits already held, bytes that do not fit
        // are shifted out, and in advances only over the whole bytes that fit. Example: bits 5
        // advances in by 7 and sets bits to 61; bits 40 advances 2 and sets 56. Because bits is
        // below 64, the OR equals adding those bytes' bits.
        hold |= load64_le(in) << bits;
        in += (63 - bits) >> 3;
        bits |= 56;
        code_entry e = lcode[hold & lmask];
    decode_length:
        hold >>= e.bits;
        bits -= e.bits;
        // A literal code carries the output byte in val.
        if (e.op == op_literal) {
            *out++ = static_cast<uint8_t>(e.val);
            // A second literal without refilling while a whole code (at most 15 bits) remains;
            // anything else waits for the refill at the top of the loop.
            if (bits >= 15) {
                e = lcode[hold & lmask];
                if (e.op == op_literal) {
                    hold >>= e.bits;
                    bits -= e.bits;
                    *out++ = static_cast<uint8_t>(e.val);
                }
            }
            continue;
        }
        // For a length code, val is the base length and the low four bits of op count its extra
        // bits.
        if (e.op & op_base) {
            unsigned len = e.val;
            unsigned n = e.op & 15;
            len += static_cast<unsigned>(hold & ((1u << n) - 1));
            hold >>= n;
            bits -= n;
            // One refill covers a whole match: 15 + 5 bits of length, 15 + 13 of distance <= 56.
            code_entry d = dcode[hold & dmask];
        decode_distance:
            hold >>= d.bits;
            bits -= d.bits;
            if (d.op & op_base) {
                n = d.op & 15;
                unsigned dist = d.val + static_cast<unsigned>(hold & ((1u << n) - 1));
                hold >>= n;
                bits -= n;
                // produced counts only this call's output; earlier output now lives only in the
                // window.
                unsigned produced = static_cast<unsigned>(out - out_begin);
                if (dist > produced) {
                    unsigned op = dist - produced;  // bytes needed from the window
                    // A distance that reaches further back than the window holds cannot be
                    // resolved, so the stream fails.
                    if (op > whave) {
                        strm->msg = "invalid distance too far back";
                        st->mode = inflate_mode::bad;
                        break;
                    }
                    // The window holds the output of earlier calls, cyclically, ending at wnext.
                    unsigned from = (wnext + wsize - op) % wsize;
                    unsigned take = op < len ? op : len;
                    len -= take;
                    while (take) {
                        unsigned run = wsize - from;
                        if (run > take) run = take;
                        std::memcpy(out, window + from, run);
                        out += run;
                        take -= run;
                        from = 0;
                    }
                    // After op window bytes have been copied, out - dist points exactly at
                    // out_begin, so the rest of the match comes from this call's output. Example:
                    // produced 10, dist 30, len 50: 20 bytes come from the window, then 30 from
                    // out_begin onward.
                    if (len) copy_match(out, dist, len), out += len;
                } else {
                    copy_match(out, dist, len);
                    out += len;
                }
                continue;
            }
            if ((d.op & 0xF0) == 0) {  // sub-table link
                // The root bits were already dropped, so the next op bits index the sub-table that
                // starts at val.
                d = dcode[d.val + (hold & ((1u << d.op) - 1))];
                goto decode_distance;
            }
            strm->msg = "invalid distance code";
            st->mode = inflate_mode::bad;
            break;
        }
        if ((e.op & 0xF0) == 0) {  // sub-table link
            e = lcode[e.val + (hold & ((1u << e.op) - 1))];
            goto decode_length;
        }
        // At end of block the leftover bits are kept, and inflate_step reads the next block header
        // from block_type.
        if (e.op & op_end_of_block) {
            st->back = -1;
            st->mode = inflate_mode::block_type;
            break;
        }
        strm->msg = "invalid literal/length code";
        st->mode = inflate_mode::bad;
        break;
    }
    // Give back the whole bytes the accumulator holds unused.
    unsigned unused = bits >> 3;
    in -= unused;
    // Example: leaving with 61 bits returns 7 bytes to the input and keeps 5 bits. The mask clears
    // loaded bits above them, so the next refill can OR new bytes in.
    bits -= unused << 3;
    hold &= (uint64_t{1} << bits) - 1;
    // The counters shrink by the distance the pointers moved; inflate_step reads all four back.
    strm->avail_in -= static_cast<uint32_t>(in - strm->next_in);
    strm->avail_out -= static_cast<uint32_t>(out - strm->next_out);
    strm->next_in = in;
    strm->next_out = out;
    st->hold = hold;
    st->bits = bits;
}

}  // namespace

using state_t = inflate_stream_state;



// Restarts decoding for a new stream with the same container and window bits. An allocated window
// is kept, but window_size 0 makes update_window treat it as empty.
int reset_inflate_stream(zlib_stream* strm) {
    if (strm == nullptr || strm->state == nullptr) return zs_stream_error;
    auto* st = static_cast<state_t*>(strm->state);
    st->window_size = 0;
    st->window_have = 0;
    st->window_next = 0;
    strm->total_in = strm->total_out = 0;
    st->total = 0;
    strm->msg = nullptr;
    // adler starts at 1, the Adler-32 start value, when zlib is allowed; for gzip alone it is 0.
    // Raw streams leave it untouched.
    if (st->container) strm->adler = st->container & 1;
    st->mode = inflate_mode::header;
    st->last = false;
    st->have_dictionary = false;
    st->gzip_flags = 0;
    st->max_distance = 32768;
    st->gzip_header = nullptr;
    st->hold = 0;
    st->bits = 0;
    // Table storage starts empty; the first dynamic block builds from the start of codes.
    st->next = st->codes;
    st->length_code = st->distance_code = st->codes;
    st->strict = true;
    st->back = -1;
    st->was = 0;
    return zs_ok;
}

// Negative window_bits means raw deflate with -window_bits. 0 or 8..15 means zlib, where 0 takes
// the size from the header. 24..31 means gzip, and 40..47 means either, detected from the first
// bytes. Example: 31 selects gzip with 15 bits; 47 selects both with 15.
int reset_inflate_window_bits(zlib_stream* strm, int window_bits) {
    if (strm == nullptr || strm->state == nullptr || strm->free_fn == nullptr) return zs_stream_error;
    auto* st = static_cast<state_t*>(strm->state);
    unsigned container;
    unsigned bits;
    if (window_bits < 0) {
        container = container_raw;
        bits = static_cast<unsigned>(-window_bits);
        if (bits < 8 || bits > 15) return zs_stream_error;
    } else if (window_bits == 0 || (window_bits >= 8 && window_bits <= 15)) {
        container = container_zlib;
        bits = static_cast<unsigned>(window_bits);
    } else if (window_bits >= 24 && window_bits <= 31) {
        container = container_gzip;
        bits = static_cast<unsigned>(window_bits - 16);
    } else if (window_bits >= 40 && window_bits <= 47) {
        container = container_zlib | container_gzip;
        bits = static_cast<unsigned>(window_bits - 32);
    } else {
        return zs_stream_error;
    }
    // A window of another size is freed and reallocated at the new size when next needed; one of
    // the same size is reused.
    if (st->window != nullptr && st->window_bits != bits) {
        strm->free_fn(strm->opaque, st->window);
        st->window = nullptr;
    }
    st->container = container;
    st->window_bits = bits;
    return reset_inflate_stream(strm);
}

// The state comes from the stream's allocator and is zeroed, so fields the reset does not set
// start at 0 or null. If the window-bits check fails, the state is freed and strm->state is left
// null.
int init_inflate_stream_bits(zlib_stream* strm, int window_bits, const char* version, int record_size) {
    int rc = begin_stream_init(strm, version, record_size);
    if (rc != zs_ok) return rc;
    auto* st = static_cast<state_t*>(strm->alloc_fn(strm->opaque, 1, sizeof(state_t)));
    if (st == nullptr) return zs_mem_error;
    std::memset(static_cast<void*>(st), 0, sizeof(state_t));
    st->stream = strm;
    st->window = nullptr;
    st->mode = inflate_mode::header;
    strm->state = st;
    rc = reset_inflate_window_bits(strm, window_bits);
    if (rc != zs_ok) {
        strm->free_fn(strm->opaque, st);
        strm->state = nullptr;
    }
    return rc;
}

// Defaults to a zlib container with a 15-bit (32 KiB) window.
int init_inflate_stream(zlib_stream* strm, const char* version, int record_size) {
    return init_inflate_stream_bits(strm, 15, version, record_size);
}

// Frees the window if one was allocated, then the state; the zlib_stream itself belongs to the
// caller.
int end_inflate_stream(zlib_stream* strm) {
    if (strm == nullptr || strm->state == nullptr || strm->free_fn == nullptr) return zs_stream_error;
    auto* st = static_cast<state_t*>(strm->state);
    if (st->window != nullptr) strm->free_fn(strm->opaque, st->window);
    strm->free_fn(strm->opaque, st);
    strm->state = nullptr;
    return zs_ok;
}

// Decodes as far as the input and output room allow. Every mode can stop at `leave` when input or
// output runs out, and the next call resumes in that mode. Returns zs_stream_end after the
// trailer, zs_need_dict for a preset-dictionary stream, zs_data_error on bad data, and
// zs_buf_error on no progress or on an unfinished zs_finish call.
int inflate_step(zlib_stream* strm, int flush) {
    if (strm == nullptr || strm->state == nullptr || strm->next_out == nullptr ||
        (strm->next_in == nullptr && strm->avail_in != 0))
        return zs_stream_error;
    state_t* st = static_cast<state_t*>(strm->state);
    // Rejects a state that belongs to another stream.
    if (st->stream != strm) return zs_stream_error;
    if (st->mode == inflate_mode::block_type) st->mode = inflate_mode::block_type_now;  // resuming: do not stop again

    // Local copies of the stream and the accumulator; written back at `leave`.
    const uint8_t* next = strm->next_in;
    unsigned have = strm->avail_in;
    uint8_t* put = strm->next_out;
    unsigned left = strm->avail_out;
    uint64_t hold = st->hold;
    unsigned bits = st->bits;
    // Input and output amounts at entry. Their differences at `leave` give what was consumed and
    // produced, which drive the totals, the checksum and the window.
    const unsigned in_start = have;
    unsigned out_start = left;
    // out_begin is where this call's output starts; distances beyond put - out_begin reach into
    // the window.
    const uint8_t* out_begin = put;
    int ret = zs_ok;
    code_entry here{}, last{};
    unsigned copy = 0;

// Accumulator helpers; NEED/PULL leave the call when input runs out.
#define PULLBYTE()                                          \
    do {                                                    \
        if (have == 0) goto leave;                          \
        have--;                                             \
        hold |= static_cast<uint64_t>(*next++) << bits;     \
        bits += 8;                                          \
    } while (0)
// NEEDBITS may leave after pulling only some of the needed bytes. Those bytes stay in the
// accumulator that `leave` saves, so the next call repeats the test without losing input.
#define NEEDBITS(n)                                         \
    do {                                                    \
        while (bits < static_cast<unsigned>(n)) PULLBYTE(); \
    } while (0)
#define BITS(n) static_cast<unsigned>(hold & ((uint64_t{1} << (n)) - 1))
#define DROPBITS(n)                                         \
    do {                                                    \
        hold >>= (n);                                       \
        bits -= static_cast<unsigned>(n);                   \
    } while (0)
// Drops bits up to the next byte boundary, since stored-block lengths and trailers start on whole
// bytes.
#define BYTEBITS()                                          \
    do {                                                    \
        hold >>= bits & 7;                                  \
        bits -= bits & 7;                                   \
    } while (0)
// One Huffman code through a root table and, for long codes, its sub-table; leaves the entry in
// `here` with the code's bits dropped. A link entry has op 1..15 (the sub-table's index bits).
#define DECODE_CODE(table, root_bits)                                                   \
    do {                                                                                \
        for (;;) {                                                                      \
            here = (table)[BITS(root_bits)];                                            \
            if (here.bits <= bits) break;                                               \
            PULLBYTE();                                                                 \
        }                                                                               \
        if (here.op != 0 && (here.op & 0xF0) == 0) {                                    \
            last = here;                                                                \
            for (;;) {                                                                  \
                here = (table)[last.val + (BITS(last.bits + last.op) >> last.bits)];    \
                if (static_cast<unsigned>(last.bits + here.bits) <= bits) break;        \
                PULLBYTE();                                                             \
            }                                                                           \
            DROPBITS(last.bits);                                                        \
            st->back += last.bits;                                                      \
        }                                                                               \
        DROPBITS(here.bits);                                                            \
        st->back += here.bits;                                                          \
    } while (0)
// Mode bad makes the next pass of the loop return zs_data_error.
#define FAIL(text)                                          \
    do {                                                    \
        strm->msg = text;                                   \
        st->mode = inflate_mode::bad;                               \
    } while (0)

    for (;;) {
        switch (st->mode) {
        case inflate_mode::header: {
            if (st->container == container_raw) {
                st->mode = inflate_mode::block_type_now;
                break;
            }
            // These two bytes are either the gzip magic 0x1F 0x8B, read least significant first as
            // 0x8B1F, or zlib's CMF and FLG.
            NEEDBITS(16);
            if ((st->container & container_gzip) && (hold & 0xFFFF) == 0x8B1F) {
                uint8_t b[2] = {0x1F, 0x8B};
                // The magic bytes enter the CRC here because gzip_flags is still unknown, and
                // header_crc_update would skip them.
                st->check = checksum::crc32_update(0, b, 2);
                hold = 0;
                bits = 0;
                st->mode = inflate_mode::flags;
                break;
            }
            st->gzip_flags = 0;
            unsigned cmf = BITS(8), flg = static_cast<unsigned>((hold >> 8) & 0xFF);
            // zlib requires CMF * 256 + FLG to be a multiple of 31. Example: 0x78 0x9C gives 30876
            // = 31 * 996.
            if (!(st->container & container_zlib) || ((cmf << 8) + flg) % 31 != 0) {
                FAIL("incorrect header check");
                break;
            }
            if ((cmf & 15) != zs_deflated) {
                FAIL("unknown compression method");
                break;
            }
            DROPBITS(4);
            // After the method bits are dropped, the low four bits are CINFO, and the window is
            // 2^(CINFO+8). Example: CMF 0x78 has CINFO 7, giving 15 bits and max_distance 32768.
            unsigned len = BITS(4) + 8;
            // Window sizes above 32 KiB do not exist in RFC 1950; refused also when the header
            // chooses the window size (window bits 0).
            if (len > 15 || (st->window_bits != 0 && len > st->window_bits)) {
                FAIL("invalid window size");
                break;
            }
            if (st->window_bits == 0) st->window_bits = len;
            st->max_distance = 1u << len;
            strm->adler = st->check = 1;
            // After the 4-bit drop, FLG sits at bits 4..11, so 0x200 tests its FDICT bit (0x20).
            st->mode = (hold & 0x200) ? inflate_mode::dictionary_id : inflate_mode::block_type;
            hold = 0;
            bits = 0;
            break;
        }
        case inflate_mode::flags:
            NEEDBITS(16);
            // gzip_flags gets CM in the low byte and FLG in the high byte, which is the layout
            // every flag mask below assumes.
            st->gzip_flags = BITS(16);
            if ((st->gzip_flags & 0xFF) != zs_deflated) {
                FAIL("unknown compression method");
                break;
            }
            // FLG bits 5..7 are reserved and must be zero.
            if (st->gzip_flags & 0xE000) {
                FAIL("unknown header flags set");
                break;
            }
            header_crc_update(st, hold, 2);
            hold = 0;
            bits = 0;
            st->mode = inflate_mode::time;
            [[fallthrough]];
        case inflate_mode::time:
            // MTIME, then XFL and OS, are read only to enter them into the header CRC.
            NEEDBITS(32);
            header_crc_update(st, hold, 4);
            hold = 0;
            bits = 0;
            st->mode = inflate_mode::os;
            [[fallthrough]];
        case inflate_mode::os:
            NEEDBITS(16);
            header_crc_update(st, hold, 2);
            hold = 0;
            bits = 0;
            st->mode = inflate_mode::extra_length;
            [[fallthrough]];
        case inflate_mode::extra_length:
            // FEXTRA: a 2-byte little-endian length comes before the extra field.
            if (st->gzip_flags & 0x0400) {
                NEEDBITS(16);
                st->length = BITS(16);
                header_crc_update(st, hold, 2);
                hold = 0;
                bits = 0;
            }
            st->mode = inflate_mode::extra;
            [[fallthrough]];
        case inflate_mode::extra:
            if (st->gzip_flags & 0x0400) {
                // The extra field is skipped in pieces as input arrives; st->length keeps the
                // remaining count between calls.
                copy = st->length < have ? st->length : have;
                if (copy) {
                    if (st->gzip_flags & 0x0200) st->check = checksum::crc32_update(st->check, next, copy);
                    have -= copy;
                    next += copy;
                    st->length -= copy;
                }
                if (st->length) goto leave;
            }
            st->length = 0;
            st->mode = inflate_mode::name;
            [[fallthrough]];
        case inflate_mode::name:
        case inflate_mode::comment:
            // FNAME (0x0800) and FCOMMENT (0x1000) each end with a zero byte; both modes share
            // this code and test their own bit.
            if (st->gzip_flags & (st->mode == inflate_mode::name ? 0x0800 : 0x1000)) {
                if (have == 0) goto leave;
                copy = 0;
                unsigned c;
                // Scans up to and including a zero byte, or to the end of input; have is nonzero
                // here. The scanned bytes are consumed either way, so a field split across calls
                // resumes where it stopped.
                do {
                    c = next[copy++];
                } while (c != 0 && copy < have);
                if (st->gzip_flags & 0x0200) st->check = checksum::crc32_update(st->check, next, copy);
                have -= copy;
                next += copy;
                if (c != 0) goto leave;
            }
            // Uses break rather than falling through, so the loop comes back into this case in
            // comment mode.
            if (st->mode == inflate_mode::name) {
                st->mode = inflate_mode::comment;
                break;
            }
            st->mode = inflate_mode::header_crc;
            [[fallthrough]];
        case inflate_mode::header_crc:
            if (st->gzip_flags & 0x0200) {
                NEEDBITS(16);
                // FHCRC is the low 16 bits of the CRC of the header before it. The accumulator was
                // emptied beforehand, so it now holds exactly those 16 bits.
                if (hold != (st->check & 0xFFFF)) {
                    FAIL("header crc mismatch");
                    break;
                }
                hold = 0;
                bits = 0;
            }
            // The check restarts as an empty CRC-32 for the uncompressed data.
            strm->adler = st->check = checksum::crc32_update(0, nullptr, 0);
            st->mode = inflate_mode::block_type;
            break;
        case inflate_mode::dictionary_id:
            NEEDBITS(32);
            // DICTID is stored big-endian while the accumulator fills least significant byte
            // first, so the bytes are swapped; strm->adler reports the dictionary id to the
            // caller.
            strm->adler = st->check = __builtin_bswap32(static_cast<uint32_t>(hold));
            hold = 0;
            bits = 0;
            st->mode = inflate_mode::dictionary;
            [[fallthrough]];
        case inflate_mode::dictionary:
            // No way to supply a preset dictionary exists here, so this stream cannot go on.
            ret = zs_need_dict;
            goto leave;
        case inflate_mode::block_type:
            // zs_block and zs_trees stop at every block boundary. The next call turns block_type
            // into block_type_now and goes on.
            if (flush == zs_block || flush == zs_trees) goto leave;
            [[fallthrough]];
        case inflate_mode::block_type_now:
            // After the final block, the trailer starts at the next byte boundary.
            if (st->last) {
                BYTEBITS();
                st->mode = inflate_mode::check;
                break;
            }
            NEEDBITS(3);
            // One BFINAL bit, then two bits of BTYPE.
            st->last = BITS(1);
            DROPBITS(1);
            switch (BITS(2)) {
            case 0: st->mode = inflate_mode::stored; break;
            case 1:
                // A fixed-code block uses prebuilt shared tables with 9- and 5-bit roots.
                st->length_code = fixed_length_table();
                st->length_bits = 9;
                st->distance_code = fixed_distance_table();
                st->distance_bits = 5;
                st->mode = inflate_mode::length_start;
                // zs_trees stops before the first code. The type bits are dropped here because the
                // goto skips the drop below.
                if (flush == zs_trees) {
                    DROPBITS(2);
                    goto leave;
                }
                break;
            case 2: st->mode = inflate_mode::table; break;
            // Type 3 is reserved. The shared drop below still runs, and the next pass returns
            // zs_data_error.
            case 3: FAIL("invalid block type"); break;
            }
            DROPBITS(2);
            break;
        case inflate_mode::stored:
            // LEN and its one's complement NLEN follow on the next byte boundary. Example: LEN
            // 0x0005 requires NLEN 0xFFFA.
            BYTEBITS();
            NEEDBITS(32);
            if ((hold & 0xFFFF) != ((hold >> 16) ^ 0xFFFF)) {
                FAIL("invalid stored block lengths");
                break;
            }
            st->length = static_cast<unsigned>(hold & 0xFFFF);
            hold = 0;
            bits = 0;
            st->mode = inflate_mode::copy_start;
            if (flush == zs_trees) goto leave;
            [[fallthrough]];
        case inflate_mode::copy_start:
            st->mode = inflate_mode::copy;
            [[fallthrough]];
        // Copies as much as the input and output room allow. A break with length left comes back
        // here, and a copy of 0 means one side is empty, so the call leaves. A zero-length stored
        // block goes straight back to block_type.
        case inflate_mode::copy:
            copy = st->length;
            if (copy) {
                if (copy > have) copy = have;
                if (copy > left) copy = left;
                if (copy == 0) goto leave;
                std::memcpy(put, next, copy);
                have -= copy;
                next += copy;
                left -= copy;
                put += copy;
                st->length -= copy;
                break;
            }
            st->mode = inflate_mode::block_type;
            break;
        case inflate_mode::table:
            NEEDBITS(14);
            // HLIT, HDIST and HCLEN give 257..288 literal/length codes, 1..32 distance codes and
            // 4..19 code-length codes; only up to 286 and 30 are valid.
            st->nlen = BITS(5) + 257;
            DROPBITS(5);
            st->ndist = BITS(5) + 1;
            DROPBITS(5);
            st->ncode = BITS(4) + 4;
            DROPBITS(4);
            if (st->nlen > 286 || st->ndist > 30) {
                FAIL("too many length or distance symbols");
                break;
            }
            st->have = 0;
            st->mode = inflate_mode::code_lengths;
            [[fallthrough]];
        case inflate_mode::code_lengths: {
            while (st->have < st->ncode) {
                NEEDBITS(3);
                // Code-length code lengths arrive in the fixed permuted order, and the ones not
                // sent are set to zero.
                st->lens[code_length_order[st->have++]] = static_cast<uint16_t>(BITS(3));
                DROPBITS(3);
            }
            while (st->have < 19) st->lens[code_length_order[st->have++]] = 0;
            st->next = st->codes;
            st->length_code = st->next;
            st->length_bits = 7;
            // The code-length table is built at the start of codes with 7 root bits; a failed
            // build stops the stream.
            int rc = build_inflate_table(table_kind::codes, st->lens, 19, &st->next, &st->length_bits, st->work);
            if (rc) {
                FAIL("invalid code lengths set");
                break;
            }
            st->have = 0;
            st->mode = inflate_mode::lengths;
        }
            [[fallthrough]];
        case inflate_mode::lengths: {
            while (st->have < st->nlen + st->ndist) {
                for (;;) {
                    // Code-length codes are at most 7 bits, so they resolve in the root table and
                    // need no sub-table step.
                    here = st->length_code[BITS(st->length_bits)];
                    if (here.bits <= bits) break;
                    PULLBYTE();
                }
                // Symbols 0..15 give the length of the next symbol directly.
                if (here.val < 16) {
                    DROPBITS(here.bits);
                    st->lens[st->have++] = here.val;
                    continue;
                }
                unsigned len = 0;
                // Symbol 16 repeats the previous length 3..6 times, so it cannot be first.
                // NEEDBITS covers the code and its extra bits together, so stopping between them
                // cannot lose the code.
                if (here.val == 16) {
                    NEEDBITS(here.bits + 2);
                    DROPBITS(here.bits);
                    if (st->have == 0) {
                        FAIL("invalid bit length repeat");
                        break;
                    }
                    len = st->lens[st->have - 1];
                    copy = 3 + BITS(2);
                    DROPBITS(2);
                } else if (here.val == 17) {
                    NEEDBITS(here.bits + 3);
                    DROPBITS(here.bits);
                    copy = 3 + BITS(3);
                    DROPBITS(3);
                } else {
                    NEEDBITS(here.bits + 7);
                    DROPBITS(here.bits);
                    copy = 11 + BITS(7);
                    DROPBITS(7);
                }
                // A repeat may not run past the nlen + ndist lengths the header announced.
                if (st->have + copy > st->nlen + st->ndist) {
                    FAIL("invalid bit length repeat");
                    break;
                }
                while (copy--) st->lens[st->have++] = static_cast<uint16_t>(len);
            }
            // The FAIL breaks above only left the while loop, so the failure is checked here.
            if (st->mode == inflate_mode::bad) break;
            // Symbol 256 ends the block, so it must have a code.
            if (st->lens[256] == 0) {
                FAIL("invalid code -- missing end-of-block");
                break;
            }
            st->next = st->codes;
            st->length_code = st->next;
            st->length_bits = 9;
            // The literal/length table is built first with 9 root bits. The distance table follows
            // it at next with 6 root bits, and both share the codes array.
            int rc = build_inflate_table(table_kind::lens, st->lens, st->nlen, &st->next, &st->length_bits, st->work);
            if (rc) {
                FAIL("invalid literal/lengths set");
                break;
            }
            st->distance_code = st->next;
            st->distance_bits = 6;
            rc = build_inflate_table(table_kind::dists, st->lens + st->nlen, st->ndist, &st->next,
                                     &st->distance_bits, st->work);
            if (rc) {
                FAIL("invalid distances set");
                break;
            }
            st->mode = inflate_mode::length_start;
            // zs_trees stops once the tables are built, before the first code.
            if (flush == zs_trees) goto leave;
        }
            [[fallthrough]];
        case inflate_mode::length_start:
            st->mode = inflate_mode::length;
            [[fallthrough]];
        case inflate_mode::length:
            // The fast loop takes over while at least 8 input bytes and 266 bytes of room remain:
            // a longest match of 258 plus up to 8 bytes of overrun. The locals are stored for it
            // and read back after it returns in length, block_type or bad.
            if (have >= 8 && left >= 258 + 8) {
                strm->next_in = next;
                strm->avail_in = have;
                strm->next_out = put;
                strm->avail_out = left;
                st->hold = hold;
                st->bits = bits;
                decode_fast(strm, st, out_begin);
                next = strm->next_in;
                have = strm->avail_in;
                put = strm->next_out;
                left = strm->avail_out;
                hold = st->hold;
                bits = st->bits;
                if (st->mode == inflate_mode::block_type) st->back = -1;
                break;
            }
            st->back = 0;
            DECODE_CODE(st->length_code, st->length_bits);
            // length holds either the literal byte or the base match length, depending on op.
            st->length = here.val;
            if (here.op == op_literal) {
                st->mode = inflate_mode::literal;
                break;
            }
            if (here.op & op_end_of_block) {
                st->back = -1;
                st->mode = inflate_mode::block_type;
                break;
            }
            if (here.op & op_invalid) {
                FAIL("invalid literal/length code");
                break;
            }
            // The low four bits of op count the extra bits that follow the code.
            st->extra = here.op & 15;
            st->mode = inflate_mode::length_extra;
            [[fallthrough]];
        case inflate_mode::length_extra:
            if (st->extra) {
                NEEDBITS(st->extra);
                st->length += BITS(st->extra);
                DROPBITS(st->extra);
                st->back += st->extra;
            }
            // was keeps the full match length, since length counts down while the match is copied.
            st->was = st->length;
            st->mode = inflate_mode::distance;
            [[fallthrough]];
        case inflate_mode::distance:
            DECODE_CODE(st->distance_code, st->distance_bits);
            if (here.op & op_invalid) {
                FAIL("invalid distance code");
                break;
            }
            st->offset = here.val;
            st->extra = here.op & 15;
            st->mode = inflate_mode::distance_extra;
            [[fallthrough]];
        case inflate_mode::distance_extra:
            if (st->extra) {
                NEEDBITS(st->extra);
                st->offset += BITS(st->extra);
                DROPBITS(st->extra);
                st->back += st->extra;
            }
            st->mode = inflate_mode::match;
            [[fallthrough]];
        // A match may be copied in pieces. Each break returns here until length reaches 0, then
        // length mode decodes the next code.
        case inflate_mode::match: {
            if (left == 0) goto leave;
            unsigned produced = out_start - left;
            const uint8_t* from;
            // Example: window_next 100 with 300 bytes needed from the window. copy becomes 200
            // from window + size - 200, so one pass copies at most up to the buffer end, and the
            // next pass finds the remaining 100 bytes before window_next.
            if (st->offset > produced) {  // part of the match lies in the window
                copy = st->offset - produced;
                if (copy > st->window_have) {
                    FAIL("invalid distance too far back");
                    break;
                }
                if (copy > st->window_next) {
                    copy -= st->window_next;
                    from = st->window + (st->window_size - copy);
                } else {
                    from = st->window + (st->window_next - copy);
                }
                if (copy > st->length) copy = st->length;
            } else {
                // Copies from this call's output one byte at a time, so overlapping distances
                // repeat the pattern.
                from = put - st->offset;
                copy = st->length;
            }
            if (copy > left) copy = left;
            left -= copy;
            st->length -= copy;
            do {
                *put++ = *from++;
            } while (--copy);
            if (st->length == 0) st->mode = inflate_mode::length;
            break;
        }
        case inflate_mode::literal:
            // With the output full, the literal stays in length and is written on the next call.
            if (left == 0) goto leave;
            *put++ = static_cast<uint8_t>(st->length);
            left--;
            st->mode = inflate_mode::length;
            break;
        case inflate_mode::check:
            if (st->container) {
                NEEDBITS(32);
                // This call's output so far is added to the totals and the check now, because the
                // trailer is compared before `leave` runs.
                unsigned out = out_start - left;
                strm->total_out += out;
                st->total += out;
                if (out) {
                    st->check = st->gzip_flags ? checksum::crc32_update(st->check, put - out, out)
                                               : checksum::adler32_update(st->check, put - out, out);
                    strm->adler = st->check;
                }
                // Counted now, so that `leave` does not count this output again.
                out_start = left;
                out_begin = put;
                // zlib stores Adler-32 big-endian and gzip stores CRC-32 little-endian, while the
                // accumulator holds bytes least significant first.
                uint32_t trailer = static_cast<uint32_t>(hold);
                if (!st->gzip_flags) trailer = __builtin_bswap32(trailer);
                if (trailer != st->check) {
                    FAIL("incorrect data check");
                    break;
                }
                hold = 0;
                bits = 0;
            }
            st->mode = inflate_mode::length_check;
            [[fallthrough]];
        case inflate_mode::length_check:
            // gzip's ISIZE is the output length modulo 2^32, which is also how total wraps.
            if (st->container && st->gzip_flags) {
                NEEDBITS(32);
                if (static_cast<uint32_t>(hold) != st->total) {
                    FAIL("incorrect length check");
                    break;
                }
                hold = 0;
                bits = 0;
            }
            st->mode = inflate_mode::done;
            [[fallthrough]];
        case inflate_mode::done:
            ret = zs_stream_end;
            goto leave;
        case inflate_mode::bad:
            ret = zs_data_error;
            goto leave;
        case inflate_mode::memory:
            // Returns at once without saving anything; the mode stays memory, so later calls
            // return here too.
            return zs_mem_error;
        case inflate_mode::sync:
        default:
            // Sync and any unknown mode are rejected.
            return zs_stream_error;
        }
    }

leave:
#undef PULLBYTE
#undef NEEDBITS
#undef BITS
#undef DROPBITS
#undef BYTEBITS
#undef FAIL
#undef DECODE_CODE
    // Writes the local pointers and accumulator back, so the next call resumes exactly here.
    strm->next_in = next;
    strm->avail_in = have;
    strm->next_out = put;
    strm->avail_out = left;
    st->hold = hold;
    st->bits = bits;
    unsigned produced = out_start - left;
    // Remember output for later calls, unless this call finished the stream with zs_finish.
    if (st->window_size || (produced != 0 && st->mode < inflate_mode::bad && (st->mode < inflate_mode::check || flush != zs_finish))) {
        if (!update_window(strm, st, put, produced)) {
            // A failed window allocation makes the memory mode persist, so later calls return
            // zs_mem_error.
            st->mode = inflate_mode::memory;
            return zs_mem_error;
        }
    }
    unsigned consumed = in_start - have;
    strm->total_in += consumed;
    strm->total_out += produced;
    st->total += produced;
    // Raw streams have no trailer, so no check is kept for them.
    if (st->container && produced) {
        st->check = st->gzip_flags ? checksum::crc32_update(st->check, put - produced, produced)
                                   : checksum::adler32_update(st->check, put - produced, produced);
        strm->adler = st->check;
    }
    // data_type packs the unused bit count in the accumulator, plus 64 inside the final block, 128
    // at a block boundary and 256 right after a block header.
    strm->data_type = static_cast<int>(st->bits) + (st->last ? 64 : 0) + (st->mode == inflate_mode::block_type ? 128 : 0) +
                      (st->mode == inflate_mode::length_start || st->mode == inflate_mode::copy_start ? 256 : 0);
    // zs_buf_error is the result when nothing moved, or when zs_finish did not reach the end; it
    // signals a state that can be retried, not a data error.
    if (((consumed == 0 && produced == 0) || flush == zs_finish) && ret == zs_ok) ret = zs_buf_error;
    return ret;
}

}  // namespace zstream
