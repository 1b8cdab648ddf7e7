// Helpers for the level-based deflate tests: system zlib as the inflate oracle (and the
// project's own inflate beside it), the filtered rows of a PNG file (its IDAT stream inflated by
// zlib), deterministic test inputs, and a small tracing RFC 1951 decoder that reports each
// block's type, size and symbols, for checks the oracle cannot make (no match codes, block
// boundaries, code lengths).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "level_deflate.h"
#include "test_support.h"
#include "zlib_stream.h"

// The tests name the engines' functions unqualified.
using namespace level_lib;
using namespace zstream;

namespace level_test {

using Bytes = std::vector<uint8_t>;

// Inflates with the project's own inflate into room for expected_size + 1 bytes; false on any
// error or when the stream does not end exactly at the end of `in`.
inline bool own_inflate(const Bytes& in, int window_bits, size_t expected_size, Bytes& out) {
    zlib_stream s;
    // window_bits is passed through unchanged; the callers pass -15 for a raw DEFLATE stream.
    if (init_inflate_stream_bits(&s, window_bits, zs_version, sizeof(zlib_stream)) != zs_ok) return false;
    // One spare byte past expected_size: an output one byte too long still ends the stream, stays
    // in out and fails the caller's comparison instead of being cut at exactly the expected
    // length.
    out.assign(expected_size + 1, 0);
    s.next_in = in.data();
    s.avail_in = static_cast<uint32_t>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    // A single zs_finish call must inflate the whole stream; also requiring avail_in == 0 rejects
    // bytes left over after the end of the stream.
    int rc = inflate_step(&s, zs_finish);
    bool ok = rc == zs_stream_end && s.avail_in == 0;
    // total_out trims out to what was actually produced, and this happens whether or not ok is
    // true.
    out.resize(s.total_out);
    end_inflate_stream(&s);
    return ok;
}

// Raw DEFLATE and zlib-container output of one level, at the given capacities (0 = the bound).
inline Bytes compress_raw(LevelCompressor* c, const Bytes& in, uint64_t capacity = 0) {
    // A capacity of 0 selects level_deflate_bound. The return value n is the number of bytes
    // written, and out is cut to it.
    if (capacity == 0) capacity = level_deflate_bound(c, in.size());
    Bytes out(capacity);
    uint64_t n = level_deflate(c, in.data(), in.size(), out.data(), out.size());
    out.resize(n);
    return out;
}
inline Bytes compress_zlib(LevelCompressor* c, const Bytes& in) {
    Bytes out(level_zlib_bound(c, in.size()));
    uint64_t n = level_zlib_deflate(c, in.data(), in.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

// Deterministic generator (64-bit LCG, high bits).
struct Random {
    uint64_t state;
    // Passing the seed through a multiply-add means seed 0 does not start from state 0.
    explicit Random(uint64_t seed) : state(seed * 2862933555777941757ull + 3037000493ull) {}
    uint32_t next() {
        // One step of a 64-bit LCG with unsigned wraparound modulo 2^64. The top 31 bits (shift
        // 33) are returned, since the low bits of a power-of-two-modulus LCG have short periods.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    // n must be nonzero; the result lies in [0, n).
    uint32_t below(uint32_t n) { return next() % n; }
};

inline Bytes random_bytes(size_t n, uint64_t seed) {
    Random r(seed);
    Bytes b(n);
    // next() yields 31 bits; shifting by 7 and truncating keeps bits 7 to 14. For example, 0x12345
    // >> 7 is 0x246, which truncates to the byte 0x46.
    for (auto& x : b) x = static_cast<uint8_t>(r.next() >> 7);
    return b;
}

// Word salad from a small vocabulary: compressible text with repeats at many distances.
inline Bytes text_bytes(size_t n, uint64_t seed) {
    // Eighteen words: every one but the last ends in a space, and the last ends in a newline.
    static const char* const kWords[] = {"the ",   "quick ",   "brown ", "fox ",     "jumps ",  "over ",
                                         "lazy ",  "dog ",     "png ",   "deflate ", "window ", "match ",
                                         "block ", "huffman ", "row ",   "filter ",  "pixel ",  "image\n"};
    Random r(seed);
    Bytes b;
    // The extra 16 bytes cover the last word running past n; the longest words are 8 bytes.
    b.reserve(n + 16);
    while (b.size() < n) {
        const char* w = kWords[r.below(sizeof(kWords) / sizeof(kWords[0]))];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    // The last word is cut so the result is exactly n bytes. n = 0 gives an empty vector without
    // drawing any number.
    b.resize(n);
    return b;
}

// Runs of random lengths and values, some very long.
inline Bytes run_bytes(size_t n, uint64_t seed) {
    Random r(seed);
    Bytes b;
    while (b.size() < n) {
        // One run in eight is 1 to 5000 bytes long and the rest are 1 to 40. Values are only 0,
        // 60, 120 or 180, so neighbouring runs often share a value.
        size_t run = r.below(8) == 0 ? 1 + r.below(5000) : 1 + r.below(40);
        b.insert(b.end(), run, static_cast<uint8_t>(r.below(4) * 60));
    }
    b.resize(n);
    return b;
}

// ---- Tracing RFC 1951 decoder ----

struct TraceBlock {
    // A block with the reserved type 3 fails in run(), so it is never recorded.
    int type = 0;  // 0 stored, 1 fixed, 2 dynamic
    bool final = false;
    // bytes is the output this block produced; literals and matches count its decoded symbols.
    size_t bytes = 0;
    size_t literals = 0;
    size_t matches = 0;
    // Holds the code lengths of the hlit literal/length symbols.
    std::vector<uint8_t> litlen_lengths;  // dynamic blocks
};
struct Trace {
    // Set only after every block up to the final one has decoded and the stream ends in its last
    // byte.
    bool ok = false;
    Bytes out;
    std::vector<TraceBlock> blocks;
};

class TraceDecoder {
public:
    TraceDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Blocks decode until one has BFINAL set. Any failure returns at once with ok still false, so
    // blocks holds only the blocks that decoded completely.
    Trace run() {
        Trace t;
        bool final = false;
        while (!final) {
            TraceBlock block;
            final = bits(1) != 0;
            block.final = final;
            block.type = static_cast<int>(bits(2));
            size_t before = t.out.size();
            bool ok = block.type == 0   ? stored(t.out)
                      : block.type == 1 ? fixed(t.out, block)
                      : block.type == 2 ? dynamic(t.out, block)
                                        : false;
            if (!ok || error_) return t;
            block.bytes = t.out.size() - before;
            t.blocks.push_back(block);
        }
        // (bit_pos_ + 7) / 8 counts the bytes touched. For example, bit_pos_ 17 with size_ 3 gives
        // 24 / 8 = 3, which passes; a trailing unused byte fails.
        t.ok = (bit_pos_ + 7) / 8 == size_;
        return t;
    }

private:
    // A canonical Huffman code: count[len] is the number of symbols of each length, and symbols
    // lists them ordered by length, then by value. 320 entries hold any of the tables built here.
    struct Code {
        uint16_t count[16] = {};
        uint16_t symbols[320] = {};
    };

    // Reads n bits with the first bit read becoming bit 0 of v, as DEFLATE's header and extra
    // fields require. Reading past the end sets error_ for good and returns 0.
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (bit_pos_ >= size_ * 8) {
                error_ = true;
                return 0;
            }
            v |= static_cast<uint32_t>((data_[bit_pos_ >> 3] >> (bit_pos_ & 7)) & 1) << i;
            ++bit_pos_;
        }
        return v;
    }

    // Counts are added onto code, so it must start zeroed. left tracks the free codes per length,
    // e.g. lengths {1,1,2} give left 0 after length 1 and -1 after length 2, which is rejected;
    // incomplete codes pass.
    static bool build(Code& code, const uint8_t* lengths, int n) {
        for (int s = 0; s < n; ++s) ++code.count[lengths[s]];
        code.count[0] = 0;
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            left = left * 2 - code.count[len];
            if (left < 0) return false;
        }
        uint16_t offsets[16] = {};
        // offsets[len] is where the first symbol of length len goes in symbols, so each length's
        // symbols stay in ascending order.
        for (int len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + code.count[len];
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0) code.symbols[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
        return true;
    }

    // Huffman bits arrive most significant first. codeword is the code read so far, first the
    // first code of this length, and index its first slot in symbols. With A=1, B=2, C=2 bits,
    // reading "10" misses at length 1, then finds 2 - 2 = 0 < 2 and gives symbols[1], B.
    int decode(const Code& code) {
        int codeword = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            codeword |= static_cast<int>(bits(1));
            int count = code.count[len];
            if (codeword - first < count) return code.symbols[index + codeword - first];
            index += count;
            first = (first + count) << 1;
            codeword <<= 1;
            if (error_) return -1;
        }
        return -1;
    }

    bool stored(Bytes& out) {
        // Stored blocks start at a byte boundary, e.g. bit_pos_ 11 rounds up to 16. NLEN must be
        // LEN's ones' complement, and the data must lie inside the buffer.
        bit_pos_ = (bit_pos_ + 7) & ~size_t{7};
        uint32_t len = bits(16), nlen = bits(16);
        if (error_ || (len ^ 0xFFFF) != nlen || bit_pos_ / 8 + len > size_) return false;
        out.insert(out.end(), data_ + bit_pos_ / 8, data_ + bit_pos_ / 8 + len);
        bit_pos_ += size_t{len} * 8;
        return true;
    }

    bool fixed(Bytes& out, TraceBlock& block) {
        uint8_t lengths[320];
        // Fixed literal/length code lengths per RFC 1951: 8 bits for 0 to 143, 9 for 144 to 255, 7
        // for 256 to 279, 8 for 280 to 287. All 30 distance codes take 5 bits.
        for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        for (int s = 0; s < 30; ++s) lengths[288 + s] = 5;
        Code litlen, offsets;
        // These fixed lengths never oversubscribe, so build's result is not checked.
        build(litlen, lengths, 288);
        build(offsets, lengths + 288, 30);
        return symbols(out, block, litlen, offsets);
    }

    bool dynamic(Bytes& out, TraceBlock& block) {
        // The lengths of the code-length code arrive in this order, and hclen gives how many of
        // them are present.
        static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        int hlit = static_cast<int>(bits(5)) + 257, hdist = static_cast<int>(bits(5)) + 1;
        int hclen = static_cast<int>(bits(4)) + 4;
        if (hlit > 286 || hdist > 30) return false;
        uint8_t pre[19] = {};
        for (int i = 0; i < hclen; ++i) pre[kOrder[i]] = static_cast<uint8_t>(bits(3));
        Code precode;
        if (!build(precode, pre, 19)) return false;
        uint8_t lengths[320] = {};
        // One array spans both tables, so a repeat may run from the literal/length lengths into
        // the distance lengths. Symbol 16 repeats the previous length 3 to 6 times; 17 and 18
        // write zeros 3 to 10 and 11 to 138 times.
        for (int i = 0; i < hlit + hdist;) {
            int sym = decode(precode);
            if (sym < 0) return false;
            if (sym < 16) {
                lengths[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            int repeat = 0;
            uint8_t value = 0;
            if (sym == 16) {
                if (i == 0) return false;
                value = lengths[i - 1];
                repeat = 3 + static_cast<int>(bits(2));
            } else if (sym == 17) {
                repeat = 3 + static_cast<int>(bits(3));
            } else {
                repeat = 11 + static_cast<int>(bits(7));
            }
            // Rejecting a repeat past hlit + hdist keeps every write within the first 316 entries
            // of lengths.
            if (i + repeat > hlit + hdist) return false;
            while (repeat-- > 0) lengths[i++] = value;
        }
        // Without a code for end-of-block (256) the block could never finish.
        if (lengths[256] == 0) return false;
        block.litlen_lengths.assign(lengths, lengths + hlit);
        Code litlen, offsets;
        if (!build(litlen, lengths, hlit) || !build(offsets, lengths + hlit, hdist)) return false;
        return symbols(out, block, litlen, offsets);
    }

    // Decodes until end-of-block. Length symbols give base plus extra bits, e.g. 266 gives index
    // 9, base 13 and 1 extra bit, so 13 or 14; an offset symbol follows and is read the same way.
    bool symbols(Bytes& out, TraceBlock& block, const Code& litlen, const Code& offsets) {
        static const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const uint16_t kOffsetBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const uint8_t kOffsetExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            int sym = decode(litlen);
            if (sym < 0) return false;
            if (sym < 256) {
                out.push_back(static_cast<uint8_t>(sym));
                ++block.literals;
                continue;
            }
            if (sym == 256) return true;
            sym -= 257;
            if (sym >= 29) return false;
            size_t length = kLengthBase[sym] + bits(kLengthExtra[sym]);
            int osym = decode(offsets);
            if (osym < 0 || osym >= 30) return false;
            size_t offset = kOffsetBase[osym] + bits(kOffsetExtra[osym]);
            // Only this stream's own output can be referenced; an offset reaching before its start
            // fails.
            if (error_ || offset > out.size()) return false;
            // Copying byte by byte from out itself lets the length exceed the offset: offset 1,
            // length 5 after 'a' appends five more 'a'.
            for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - offset]);
            ++block.matches;
        }
    }

    const uint8_t* data_;
    size_t size_;
    // The absolute bit position in data_, where bit k of byte j is position 8j + k.
    size_t bit_pos_ = 0;
    bool error_ = false;
};

// The temporary decoder lives for the whole expression, so its pointer into stream stays valid
// through run().
inline Trace trace_deflate(const Bytes& stream) { return TraceDecoder(stream.data(), stream.size()).run(); }

// Every level of the library.
inline const std::vector<int>& all_levels() {
    // The round-trip and state tests both iterate this list, so any level listed here is covered
    // by both.
    static const std::vector<int> levels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};
    return levels;
}

}  // namespace level_test
