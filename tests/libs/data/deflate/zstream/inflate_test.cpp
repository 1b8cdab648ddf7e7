// Inflate against system zlib: streams that zlib made (every level and strategy, raw, zlib and
// gzip containers) must decode to the input however input and output are cut into pieces, and
// damaged or truncated streams must give zlib's return codes and messages.
#include <gtest/gtest.h>

#include "stream_test_util.h"
#include "test_support.h"

using namespace zs_test;

namespace {

// Window-bits values follow zlib: negative is raw deflate, 15 a zlib header, 31 gzip, 47 detects
// zlib or gzip, and 0 takes the window size from the zlib header.
struct Container {
    const char* name;
    int zlib_bits;  // for zlib's deflate
    int our_bits;   // for our inflate
};
const Container containers[] = {
    {"raw", -15, -15}, {"zlib", 15, 15}, {"gzip", 31, 31}, {"auto-zlib", 15, 47}, {"auto-gzip", 31, 47},
    {"zlib-header-window", 15, 0}, {"small-window", -9, -9},
};

}  // namespace

// 7 containers × 10 levels × 5 strategies, each decoded in a single call with enough room for the
// whole output.
TEST(Inflate, EveryLevelStrategyAndContainerWhole) {
    const Bytes data = sample_data(tavik_test::sanitized_build() ? 60000 : 200000, 11);
    for (const Container& c : containers) {
        for (int level = 0; level <= 9; level++) {
            for (int strategy = 0; strategy <= 4; strategy++) {
                Bytes z = zlib_compress(data, level, strategy, c.zlib_bits);
                InflateRun ours = ours_inflate(z, c.our_bits, z.size(), data.size() + 100);
                SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level) + " strategy " +
                             std::to_string(strategy));
                ASSERT_EQ(ours.codes.back(), zs_stream_end);
                ASSERT_TRUE(ours.output == data);
                // The whole stream must be consumed, trailer included.
                EXPECT_EQ(ours.total_in, z.size());
                InflateRun ref = zlib_inflate(z, c.our_bits, z.size(), data.size() + 100);
                // The check value reported at the end must equal zlib's for the same container.
                EXPECT_EQ(ours.adler, ref.adler);
            }
        }
    }
}

TEST(Inflate, ByteAtATimeInAndOutMatchesZlibCallForCall) {
    const Bytes data = sample_data(tavik_test::sanitized_build() ? 6000 : 30000, 12);
    struct Cut {
        size_t in, out;
        int flush;
    };
    // Each cut gives input bytes per call, output room per call and flush mode; 100000 is more
    // than the whole stream, and Z_BLOCK and Z_TREES make both decoders return early at block
    // boundaries, which changes the sequence of return codes.
    const Cut cuts[] = {{1, 1, Z_NO_FLUSH}, {1, 300, Z_NO_FLUSH}, {7, 1, Z_NO_FLUSH}, {3, 1000, Z_BLOCK},
                        {100000, 259, Z_NO_FLUSH}, {5, 64, Z_TREES}, {100000, 70000, Z_FINISH}};
    // Only raw, zlib and gzip are used here.
    for (const Container& c : {containers[0], containers[1], containers[2]}) {
        for (int level : {0, 1, 6, 9}) {
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
                Bytes z = zlib_compress(data, level, strategy, c.zlib_bits);
                for (const Cut& cut : cuts) {
                    SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level) + " strategy " +
                                 std::to_string(strategy) + " cut " + std::to_string(cut.in) + "/" +
                                 std::to_string(cut.out));
                    InflateRun ours = ours_inflate(z, c.our_bits, cut.in, cut.out, cut.flush);
                    InflateRun ref = zlib_inflate(z, c.our_bits, cut.in, cut.out, cut.flush);
                    EXPECT_TRUE(ours.output == data);
                    // codes holds one return value per call, so this compares the two decoders
                    // call by call.
                    EXPECT_EQ(ours.codes, ref.codes);
                    EXPECT_EQ(ours.total_in, ref.total_in);
                    EXPECT_EQ(ours.adler, ref.adler);
                }
            }
        }
    }
}

TEST(Inflate, DamagedAndTruncatedStreamsMatchZlib) {
    const int rounds = tavik_test::sanitized_build() ? 300 : 1500;
    std::mt19937 rng(13);
    for (int round = 0; round < rounds; round++) {
        // Only the first three containers: raw, zlib or gzip.
        const Container& c = containers[rng() % 3];
        Bytes data = sample_data(rng() % 3000 + 1, rng());
        Bytes z = zlib_compress(data, rng() % 10, rng() % 5, c.zlib_bits);
        // damage 0 truncates to a random shorter length; 1 to 3 flips damage+1 random bits, and
        // two flips may land on the same bit and cancel.
        int damage = rng() % 4;
        if (damage == 0) {
            z.resize(rng() % z.size());  // truncated
        } else {
            for (int k = 0; k <= damage; k++) z[rng() % z.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        // Input is given either whole in one call or 1 to 9 bytes per call.
        size_t in_chunk = rng() % 2 ? z.size() + 1 : rng() % 9 + 1;
        size_t out_chunk = rng() % 2 ? 100000 : rng() % 300 + 1;
        int flush = rng() % 3 == 0 ? Z_FINISH : Z_NO_FLUSH;
        // Both decoders get identical arguments, so any difference in codes, message or output
        // comes from the decoders themselves.
        InflateRun ours = ours_inflate(z, c.our_bits, in_chunk, out_chunk, flush, 200000);
        InflateRun ref = zlib_inflate(z, c.our_bits, in_chunk, out_chunk, flush, 200000);
        SCOPED_TRACE("round " + std::to_string(round) + " " + c.name);
        ASSERT_EQ(ours.codes, ref.codes);
        ASSERT_EQ(ours.msg, ref.msg);
        // Damaged streams can produce partial output, so it is compared with zlib's output instead
        // of with data.
        ASSERT_TRUE(ours.output == ref.output);
        ASSERT_EQ(ours.total_in, ref.total_in);
    }
}

TEST(Inflate, HandMadeFaultsGiveTheirMessages) {
    struct Case {
        const char* name;
        Bytes stream;  // raw deflate unless zlib is set
        int window_bits;
        int code;
        const char* msg;
    };
    const Case cases[] = {
        {"stored lengths", {0x01, 0x05, 0x00, 0x00, 0x00}, -15, zs_data_error, "invalid stored block lengths"},
        {"block type 3", {0x07}, -15, zs_data_error, "invalid block type"},
        // Fixed block: length 3 at distance 1 with nothing output yet.
        {"too far back", {0x03, 0x02, 0x00}, -15, zs_data_error, "invalid distance too far back"},
        // Dynamic block whose end-of-block code has length 0: HLIT 257, HDIST 1, HCLEN 4 with only
        // code-length symbols 16, 17 and 18 coded (18 repeats zeros over all lengths).
        {"missing end-of-block", {0x05, 0x00, 0x80, 0xE4, 0x7F, 0x1B}, -15, zs_data_error,
         "invalid code -- missing end-of-block"},
        {"bad header", {0x78, 0x9D, 0x03, 0x00}, 15, zs_data_error, "incorrect header check"},
        {"method", {0x79, 0x18, 0x03, 0x00}, 15, zs_data_error, "unknown compression method"},
        {"preset dictionary", {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}, 15, zs_need_dict, ""},
        {"data check", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02}, 15, zs_data_error, "incorrect data check"},
        {"too many symbols", {0xFD, 0xFF, 0xFF}, -15, zs_data_error, "too many length or distance symbols"},
        {"gzip length", {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0x03, 0x00, 0, 0, 0, 0, 1, 0, 0, 0}, 31, zs_data_error,
         "incorrect length check"},
        {"gzip flags", {0x1F, 0x8B, 8, 0x20, 0, 0, 0, 0, 0, 3}, 31, zs_data_error, "unknown header flags set"},
    };
    // Each stream is given whole with 1000 bytes of output room; the last code and the message
    // must match both the expected values and zlib's.
    for (const Case& c : cases) {
        InflateRun ours = ours_inflate(c.stream, c.window_bits, c.stream.size(), 1000);
        InflateRun ref = zlib_inflate(c.stream, c.window_bits, c.stream.size(), 1000);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ours.codes.back(), c.code);
        EXPECT_EQ(ours.msg, c.msg);
        EXPECT_EQ(ours.codes, ref.codes);
        EXPECT_EQ(ours.msg, ref.msg);
    }
}

// Output that exactly fills the room: with the final bits still to come the call returns zs_ok,
// and the next call ends the stream without output; with everything given, zlib (and we) end at
// once. Either way the codes equal zlib's.
TEST(Inflate, ExactOutputRoomThenEndOnNextCall) {
    Bytes data = sample_data(5000, 14);
    Bytes z = zlib_compress(data, 6, 0, -15);
    for (size_t withheld : {size_t{1}, size_t{0}}) {
        zlib_stream s{};
        z_stream r{};
        ASSERT_EQ(init_inflate_stream_bits(&s, -15, zs_version, sizeof s), zs_ok);
        ASSERT_EQ(inflateInit2(&r, -15), Z_OK);
        Bytes out(data.size() + 10), ref(data.size() + 10);
        s.next_in = r.next_in = z.data();
        // With one byte held back the decoder cannot yet see the end of the stream.
        s.avail_in = r.avail_in = static_cast<uint32_t>(z.size() - withheld);
        s.next_out = out.data();
        r.next_out = ref.data();
        // Output room equals the decoded size exactly, so the first call fills it completely.
        s.avail_out = r.avail_out = static_cast<uint32_t>(data.size());
        int first = inflate_step(&s, zs_no_flush);
        EXPECT_EQ(first, inflate(&r, Z_NO_FLUSH));
        EXPECT_EQ(first, withheld ? zs_ok : zs_stream_end);
        EXPECT_EQ(s.total_out, data.size());
        // The held-back byte is given back, along with 10 spare bytes of output room to show that
        // nothing more is written.
        s.avail_in += static_cast<uint32_t>(withheld);
        r.avail_in += static_cast<uint32_t>(withheld);
        s.avail_out = r.avail_out = 10;
        EXPECT_EQ(inflate_step(&s, zs_no_flush), zs_stream_end);
        EXPECT_EQ(inflate(&r, Z_NO_FLUSH), Z_STREAM_END);
        EXPECT_EQ(s.total_out, data.size());
        EXPECT_EQ(s.total_in, z.size());
        EXPECT_EQ(inflate_step(&s, zs_no_flush), zs_stream_end);  // done stays done
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(end_inflate_stream(&s), zs_ok);
        // Ending the stream releases its state and sets the pointer to null.
        EXPECT_EQ(s.state, nullptr);
        inflateEnd(&r);
    }
}

TEST(Inflate, InitialisationChecks) {
    zlib_stream s{};
    // A version string that does not match, a null version or a wrong struct size is reported as a
    // version error before the window bits are looked at.
    EXPECT_EQ(init_inflate_stream_bits(&s, 15, "2.0", sizeof s), zs_version_error);
    EXPECT_EQ(init_inflate_stream_bits(&s, 15, nullptr, sizeof s), zs_version_error);
    EXPECT_EQ(init_inflate_stream_bits(&s, 15, zs_version, sizeof s + 1), zs_version_error);
    EXPECT_EQ(init_inflate_stream_bits(nullptr, 15, zs_version, sizeof s), zs_stream_error);
    // Window bits outside the accepted ranges fail, and no state is left behind.
    for (int bits : {7, 16, 17, 32, 48, -7, -16}) {
        EXPECT_EQ(init_inflate_stream_bits(&s, bits, zs_version, sizeof s), zs_stream_error) << bits;
        EXPECT_EQ(s.state, nullptr);
    }
    ASSERT_EQ(init_inflate_stream(&s, zs_version, sizeof s), zs_ok);
    EXPECT_EQ(reset_inflate_window_bits(&s, 99), zs_stream_error);
    // A raw 512-byte window is accepted on reset.
    EXPECT_EQ(reset_inflate_window_bits(&s, -9), zs_ok);
    EXPECT_EQ(end_inflate_stream(&s), zs_ok);
    // The state is already gone, so a second end is a stream error.
    EXPECT_EQ(end_inflate_stream(&s), zs_stream_error);
    uint8_t b = 0;
    s.next_out = &b;
    // A stream that has been ended cannot be inflated again, even with an output buffer set.
    EXPECT_EQ(inflate_step(&s, zs_no_flush), zs_stream_error);
}

// A gzip member with every optional header field (extra, name, comment, header CRC), fed whole and
// a byte at a time, through window bits 31 (gzip) and 47 (detected); a wrong header CRC fails.
TEST(Inflate, GzipHeaderFieldsAndHeaderCrc) {
    Bytes data = sample_data(3000, 15);
    Bytes member = {0x1F, 0x8B, 8, 0x1E, 1, 2, 3, 4, 0, 3, 5, 0, 'a', 'b', 'c', 'd', 'e'};
    for (char c : std::string("name.txt")) member.push_back(static_cast<uint8_t>(c));
    member.push_back(0);
    for (char c : std::string("a comment")) member.push_back(static_cast<uint8_t>(c));
    member.push_back(0);
    // The header CRC is the low 16 bits of a CRC-32 over every header byte before it, stored
    // little-endian.
    uint32_t hcrc = static_cast<uint32_t>(crc32(0, member.data(), static_cast<uInt>(member.size())));
    member.push_back(static_cast<uint8_t>(hcrc));
    member.push_back(static_cast<uint8_t>(hcrc >> 8));
    Bytes body = zlib_compress(data, 6, 0, -15);
    member.insert(member.end(), body.begin(), body.end());
    uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    // The gzip trailer: CRC-32 of the data, then its length, each as four little-endian bytes.
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; i++) member.push_back(static_cast<uint8_t>(v >> (8 * i)));
    Bytes bad = member;
    bad[30] ^= 1;  // inside the comment: the header CRC no longer matches
    for (int bits : {31, 47}) {
        for (size_t chunk : {member.size(), size_t{1}}) {
            // Output room is 1 plus 100 bytes per input byte: 101 per call when fed a byte at a
            // time.
            InflateRun ours = ours_inflate(member, bits, chunk, 1 + chunk * 100);
            InflateRun ref = zlib_inflate(member, bits, chunk, 1 + chunk * 100);
            EXPECT_EQ(ours.codes.back(), zs_stream_end);
            EXPECT_TRUE(ours.output == data);
            // The whole run is compared with zlib's: codes, message, output and counters.
            EXPECT_EQ(ours, ref);
            InflateRun ours_bad = ours_inflate(bad, bits, chunk, 1000);
            EXPECT_EQ(ours_bad.msg, "header crc mismatch");
            EXPECT_EQ(ours_bad.codes, zlib_inflate(bad, bits, chunk, 1000).codes);
        }
    }
}
