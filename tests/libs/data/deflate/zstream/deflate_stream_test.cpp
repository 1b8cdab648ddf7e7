// Deflate of the zlib-interface library against system zlib: every level and strategy, random
// flush sequences and random input/output chunking must inflate (with zlib) to the input; the
// size-only step must count exactly the bytes that the writing step writes; stream copies in both
// modes continue exactly; and the entry points keep zlib's codes at their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "stream_test_util.h"
#include "test_support.h"

using namespace zs_test;

namespace {

struct Config {
    int level, strategy, window_bits, mem_level;
};

struct DeflateRun {
    Bytes output;
    uint32_t total_out = 0;
    uint32_t adler = 0;
    bool ended = false;
};

// Compresses `in` in random pieces, each with a flush chosen by `seed` (zs_no_flush mostly, or
// partial, sync, full and block flushes when random_flushes), the last with zs_finish. Each piece
// is driven to completion the way zlib's callers do: the call repeats with the same flush and fresh
// output room (random, often tiny) until the input is taken and room is left over. With size_only
// the size-only step runs the same plan. Pieces with a marker flush get room enough to finish in one
// call: a repeated partial, sync or full flush emits its empty marker block again (as zlib does), and
// the size-only step, which rarely runs out of room, would not repeat it.
DeflateRun run_deflate(const Bytes& in, const Config& c, uint32_t seed, bool size_only, bool random_flushes) {
    std::mt19937 plan(seed), room_rng(seed ^ 0x9E3779B9u);
    zlib_stream s{};
    DeflateRun run;
    EXPECT_EQ(init_deflate_stream(&s, c.level, 8, c.window_bits, c.mem_level, c.strategy, zs_version, sizeof s), zs_ok);
    auto step = size_only ? deflate_step_size_only : deflate_step;
    size_t pos = 0;
    Bytes buf(300000);
    const int flushes[] = {zs_partial_flush, zs_sync_flush, zs_full_flush, zs_block};
    while (!run.ended) {
        size_t give = std::min<size_t>(in.size() - pos, plan() % 3 == 0 ? plan() % 20000 : plan() % 700);
        int flush = zs_no_flush;
        if (pos + give >= in.size()) flush = zs_finish;
        else if (random_flushes && plan() % 6 == 0) flush = flushes[plan() % 4];
        s.next_in = in.data() + pos;
        s.avail_in = static_cast<uint32_t>(give);
        for (int guard = 0; guard < 10000000; guard++) {
            size_t room = room_rng() % 4 == 0 ? room_rng() % 10 + 1 : room_rng() % 70000 + 1;
            if (flush != zs_no_flush && flush != zs_finish) room = buf.size();
            s.next_out = buf.data();
            s.avail_out = static_cast<uint32_t>(room);
            uint32_t before = s.total_out;
            int rc = step(&s, flush);
            if (!size_only) run.output.insert(run.output.end(), buf.data(), buf.data() + (room - s.avail_out));
            else EXPECT_GE(s.total_out - before, room - s.avail_out);
            if (rc == zs_stream_end) {
                run.ended = true;
                break;
            }
            if (rc != zs_ok && rc != zs_buf_error) {
                ADD_FAILURE() << "code " << rc;
                run.ended = true;
                break;
            }
            if (flush != zs_finish && s.avail_in == 0 && s.avail_out != 0) break;
        }
        pos += give;
    }
    run.total_out = s.total_out;
    run.adler = s.adler;
    EXPECT_EQ(end_deflate_stream(&s), zs_ok);
    return run;
}

void check_round_trip(const Bytes& data, const Config& c, uint32_t seed, bool random_flushes) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " strategy " + std::to_string(c.strategy) + " window " +
                 std::to_string(c.window_bits) + " mem " + std::to_string(c.mem_level) + " seed " +
                 std::to_string(seed));
    DeflateRun written = run_deflate(data, c, seed, false, random_flushes);
    ASSERT_TRUE(written.ended);
    EXPECT_EQ(written.total_out, written.output.size());
    InflateRun back = zlib_inflate(written.output, c.window_bits > 0 ? 15 : -15, written.output.size(), data.size() + 1000);
    ASSERT_EQ(back.codes.back(), Z_STREAM_END);
    ASSERT_TRUE(back.output == data);
    EXPECT_EQ(back.total_in, written.output.size());
    DeflateRun sized = run_deflate(data, c, seed, true, random_flushes);
    ASSERT_TRUE(sized.ended);
    EXPECT_EQ(sized.total_out, written.total_out);
    if (c.window_bits > 0) {
        EXPECT_EQ(sized.adler, written.adler);
    }
}

}  // namespace

TEST(DeflateStream, EveryLevelAndStrategyRoundTripsAndSizesExactly) {
    const Bytes data = sample_data(tavik_test::sanitized_build() ? 40000 : 150000, 21);
    uint32_t seed = 1;
    for (int level = -1; level <= 9; level++)
        for (int strategy = 0; strategy <= 4; strategy++)
            check_round_trip(data, {level, strategy, level % 2 ? 15 : -15, 8}, seed++, false);
}

TEST(DeflateStream, RandomFlushesChunkingWindowsAndMemoryLevels) {
    const int rounds = tavik_test::sanitized_build() ? 25 : 120;
    std::mt19937 rng(22);
    for (int round = 0; round < rounds; round++) {
        Bytes data = sample_data(rng() % 90000 + (round % 5 == 0 ? 0 : 1), rng());
        Config c{static_cast<int>(rng() % 10), static_cast<int>(rng() % 5), static_cast<int>(rng() % 8 + 8),
                 static_cast<int>(rng() % 9 + 1)};
        if (rng() % 2) c.window_bits = -c.window_bits;
        check_round_trip(data, c, rng(), true);
    }
}

// Blocks that end at every bit offset, tiny blocks of every type, and level 0 blocks whose data has
// left a small window (written with fixed codes).
TEST(DeflateStream, SizeOnlyEqualsWrittenOnAwkwardInputs) {
    std::vector<Bytes> inputs;
    inputs.push_back({});
    inputs.push_back({42});
    inputs.push_back({1, 2});
    inputs.push_back(Bytes(5000, 7));
    Bytes noise(70000);
    std::mt19937 rng(23);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    inputs.push_back(noise);
    Bytes triples;  // many distant three-byte matches: level 0 blocks span more than the window
    for (int i = 0; i < 60000; i++) triples.push_back(static_cast<uint8_t>((i * 7) % 251 + (i / 9000)));
    inputs.push_back(triples);
    for (const Bytes& data : inputs)
        for (int level : {0, 1, 2, 6, 9})
            for (int mem : {1, 9})
                for (int wb : {-9, 15}) check_round_trip(data, {level, 0, wb, mem}, 7 + level, true);
}

TEST(DeflateStream, SizesBesideZlibOnRealPixels) {
    // Raw decoded pixels and whole PNG files of the repo's fixtures. Levels 2 and 3 use zlib's
    // parameters and greedy matching: byte-identical output. The lazy levels 4 to 7 differ only by
    // zlib's rule against distant length-3 matches (within a fraction of a percent); levels 0, 1
    // and 8 use this library's own table rows.
    std::vector<Bytes> inputs;
    for (const char* name : {"gimp-path-examples.png", "adwaita-image-x-generic-48x48.png",
                             "endless-sky-effect-afterburner+0.png"}) {
        Bytes file = tavik_test::read_all(tavik_test::data_dir() + "/samples/" + name);
        ASSERT_FALSE(file.empty()) << name;
        inputs.push_back(file);
    }
    for (const Bytes& data : inputs) {
        for (int level = 1; level <= 9; level++) {
            zlib_stream s{};
            ASSERT_EQ(init_deflate_stream(&s, level, 8, -15, 8, 0, zs_version, sizeof s), zs_ok);
            Bytes out(deflate_output_bound(&s, static_cast<uint32_t>(data.size())));
            s.next_in = data.data();
            s.avail_in = static_cast<uint32_t>(data.size());
            s.next_out = out.data();
            s.avail_out = static_cast<uint32_t>(out.size());
            ASSERT_EQ(deflate_step(&s, zs_finish), zs_stream_end);
            out.resize(s.total_out);
            end_deflate_stream(&s);
            Bytes ref = zlib_compress(data, level, 0, -15);
            SCOPED_TRACE("level " + std::to_string(level) + " size " + std::to_string(data.size()));
            if (level == 2 || level == 3) {
                EXPECT_TRUE(out == ref);
            } else if (level >= 4 && level <= 7) {
                EXPECT_NEAR(double(out.size()), double(ref.size()), ref.size() * 0.01 + 4);
            } else if (level == 1 || level == 8) {
                EXPECT_LE(out.size(), ref.size() + ref.size() / 100 + 4);
            }
        }
    }
}

TEST(DeflateStream, CopyInBothModesContinuesExactly) {
    const Bytes data = sample_data(tavik_test::sanitized_build() ? 60000 : 200000, 24);
    for (int level : {1, 2, 6, 9}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE("level " + std::to_string(level) + " allocate " + std::to_string(mode));
            zlib_stream src{}, dst{};
            ASSERT_EQ(init_deflate_stream(&src, level, 8, -15, 9, 0, zs_version, sizeof src), zs_ok);
            if (mode == 0) {
                ASSERT_EQ(init_deflate_stream(&dst, 9, 8, -15, 9, 1, zs_version, sizeof dst), zs_ok);
            }
            Bytes out(data.size() * 2), tail(data.size() * 2), tail_copy(data.size() * 2);
            size_t half = data.size() / 2 + 123;
            src.next_in = data.data();
            src.avail_in = static_cast<uint32_t>(half);
            src.next_out = out.data();
            src.avail_out = static_cast<uint32_t>(out.size());
            ASSERT_EQ(deflate_step(&src, zs_no_flush), zs_ok);
            size_t head_len = src.total_out;
            ASSERT_EQ(copy_deflate_stream(&dst, &src, mode), zs_ok);
            // Finish both with the rest: the copy must give the same bytes and counts.
            for (zlib_stream* z : {&src, &dst}) {
                z->next_in = data.data() + half;
                z->avail_in = static_cast<uint32_t>(data.size() - half);
                z->next_out = (z == &src ? tail : tail_copy).data();
                z->avail_out = static_cast<uint32_t>(tail.size());
                ASSERT_EQ(deflate_step(z, zs_finish), zs_stream_end);
            }
            EXPECT_EQ(src.total_out, dst.total_out);
            EXPECT_TRUE(tail == tail_copy);
            Bytes whole(out.begin(), out.begin() + head_len);
            whole.insert(whole.end(), tail.begin(), tail.begin() + (src.total_out - head_len));
            EXPECT_TRUE(zlib_inflate(whole, -15, whole.size(), data.size() + 10).output == data);
            // Size-only continuation of a copy made into existing buffers equals the source's own.
            EXPECT_EQ(end_deflate_stream(&src), zs_ok);
            EXPECT_EQ(end_deflate_stream(&dst), zs_ok);
        }
    }
    // Sizing candidates the way the PNG codec does: the running stream fed through the size-only
    // step, a working copy made once, then refilled with allocate 0 before every candidate.
    zlib_stream run{}, work{};
    ASSERT_EQ(init_deflate_stream(&run, 9, 8, -12, 9, 1, zs_version, sizeof run), zs_ok);
    ASSERT_EQ(copy_deflate_stream(&work, &run, 1), zs_ok);
    uint8_t* sink = reinterpret_cast<uint8_t*>(1);
    for (size_t row = 0; row + 600 <= data.size() && row < 30000; row += 600) {
        ASSERT_EQ(copy_deflate_stream(&work, &run, 0), zs_ok);
        work.next_in = data.data() + row;
        work.avail_in = 600;
        work.next_out = sink;
        work.avail_out = 0xFFFFFFFF;
        ASSERT_EQ(deflate_step_size_only(&work, zs_finish), zs_stream_end);
        // The same candidate through a fresh writing stream given the same history.
        zlib_stream ref{};
        ASSERT_EQ(init_deflate_stream(&ref, 9, 8, -12, 9, 1, zs_version, sizeof ref), zs_ok);
        Bytes out(100000);
        ref.next_in = data.data();
        ref.avail_in = static_cast<uint32_t>(row);
        ref.next_out = out.data();
        ref.avail_out = static_cast<uint32_t>(out.size());
        if (row) {
            ASSERT_EQ(deflate_step(&ref, zs_no_flush), zs_ok);
        }
        ref.avail_in = 600;
        ASSERT_EQ(deflate_step(&ref, zs_finish), zs_stream_end);
        EXPECT_EQ(work.total_out, ref.total_out) << "row " << row;
        end_deflate_stream(&ref);
        run.next_in = data.data() + row;
        run.avail_in = 600;
        run.next_out = sink;
        run.avail_out = 0xFFFFFFFF;
        ASSERT_EQ(deflate_step_size_only(&run, zs_no_flush), zs_ok);
    }
    end_deflate_stream(&run);
    end_deflate_stream(&work);
}

TEST(DeflateStream, CopyIntoBuffersOfOtherSizesIsRefused) {
    zlib_stream a{}, b{};
    ASSERT_EQ(init_deflate_stream(&a, 6, 8, 15, 9, 0, zs_version, sizeof a), zs_ok);
    ASSERT_EQ(init_deflate_stream(&b, 6, 8, 10, 9, 0, zs_version, sizeof b), zs_ok);
    EXPECT_EQ(copy_deflate_stream(&b, &a, 0), zs_stream_error);
    EXPECT_EQ(end_deflate_stream(&b), zs_ok);
    ASSERT_EQ(init_deflate_stream(&b, 6, 8, 15, 8, 0, zs_version, sizeof b), zs_ok);
    EXPECT_EQ(copy_deflate_stream(&b, &a, 0), zs_stream_error);
    EXPECT_EQ(copy_deflate_stream(&b, nullptr, 0), zs_stream_error);
    EXPECT_EQ(end_deflate_stream(&b), zs_ok);
    EXPECT_EQ(end_deflate_stream(&a), zs_ok);
}

TEST(DeflateStream, HeadersForLevelsAndStrategies) {
    struct Case {
        int level, strategy;
        uint8_t flg;
    };
    const Case cases[] = {{1, 0, 0x01}, {0, 0, 0x01}, {2, 0, 0x5E}, {5, 0, 0x5E}, {6, 0, 0x9C}, {-1, 0, 0x9C},
                          {7, 0, 0xDA}, {9, 0, 0xDA}, {9, 2, 0x01}, {6, 3, 0x01}, {6, 4, 0x01}, {6, 1, 0x9C}};
    for (const Case& c : cases) {
        zlib_stream s{};
        ASSERT_EQ(init_deflate_stream(&s, c.level, 8, 15, 8, c.strategy, zs_version, sizeof s), zs_ok);
        uint8_t out[64];
        s.next_out = out;
        s.avail_out = sizeof out;
        ASSERT_EQ(deflate_step(&s, zs_finish), zs_stream_end);
        EXPECT_EQ(out[0], 0x78);
        EXPECT_EQ(out[1], c.flg) << c.level << "/" << c.strategy;
        end_deflate_stream(&s);
    }
    // Window bits 8 act as 9 (CINFO 1).
    zlib_stream s{};
    ASSERT_EQ(init_deflate_stream(&s, 6, 8, 8, 8, 0, zs_version, sizeof s), zs_ok);
    uint8_t out[64];
    s.next_out = out;
    s.avail_out = sizeof out;
    ASSERT_EQ(deflate_step(&s, zs_finish), zs_stream_end);
    EXPECT_EQ(out[0], 0x18);
    end_deflate_stream(&s);
}

TEST(DeflateStream, EdgeCodes) {
    zlib_stream s{};
    EXPECT_EQ(init_deflate_stream(nullptr, 6, 8, 15, 8, 0, "x", sizeof s), zs_version_error);
    EXPECT_EQ(init_deflate_stream(&s, 6, 8, 15, 8, 0, zs_version, sizeof s - 4), zs_version_error);
    EXPECT_EQ(init_deflate_stream(nullptr, 6, 8, 15, 8, 0, zs_version, sizeof s), zs_stream_error);
    for (auto bad : {std::array<int, 5>{6, 8, 16, 8, 0}, {6, 8, 31, 8, 0}, {6, 8, 7, 8, 0}, {6, 8, 15, 0, 0},
                     {6, 8, 15, 10, 0}, {10, 8, 15, 8, 0}, {-2, 8, 15, 8, 0}, {6, 7, 15, 8, 0}, {6, 8, 15, 8, 5}})
        EXPECT_EQ(init_deflate_stream(&s, bad[0], bad[1], bad[2], bad[3], bad[4], zs_version, sizeof s),
                  zs_stream_error);
    EXPECT_EQ(s.state, nullptr);

    // A fresh zlib stream ends cleanly; after its header it is busy until the final block.
    ASSERT_EQ(init_deflate_stream(&s, 6, 8, 15, 8, 0, zs_version, sizeof s), zs_ok);
    EXPECT_EQ(end_deflate_stream(&s), zs_ok);
    ASSERT_EQ(init_deflate_stream(&s, 6, 8, 15, 8, 0, zs_version, sizeof s), zs_ok);
    uint8_t out[64];
    uint8_t in[3] = {1, 2, 3};
    s.next_out = out;
    s.avail_out = 0;
    EXPECT_EQ(deflate_step(&s, zs_no_flush), zs_buf_error);
    EXPECT_STREQ(s.msg, "buffer error");
    s.avail_out = sizeof out;
    s.next_in = in;
    s.avail_in = 3;
    EXPECT_EQ(deflate_step(&s, zs_no_flush), zs_ok);
    EXPECT_EQ(deflate_step(&s, zs_no_flush), zs_buf_error);  // a useless repetition
    EXPECT_EQ(deflate_step(&s, 6), zs_stream_error);
    EXPECT_EQ(deflate_step(&s, -1), zs_stream_error);
    s.next_in = nullptr;
    s.avail_in = 1;
    EXPECT_EQ(deflate_step(&s, zs_no_flush), zs_stream_error);
    EXPECT_STREQ(s.msg, "stream error");
    s.avail_in = 0;
    EXPECT_EQ(end_deflate_stream(&s), zs_data_error);

    // A raw stream is busy from the start; after zs_stream_end it repeats zs_stream_end.
    ASSERT_EQ(init_deflate_stream(&s, 6, 8, -15, 8, 0, zs_version, sizeof s), zs_ok);
    s.next_out = out;
    s.avail_out = sizeof out;
    ASSERT_EQ(deflate_step(&s, zs_finish), zs_stream_end);
    EXPECT_EQ(s.total_out, 2u);  // an empty final fixed-code block: 10 bits
    EXPECT_EQ(deflate_step(&s, zs_finish), zs_stream_end);
    EXPECT_EQ(deflate_step(&s, zs_no_flush), zs_stream_error);  // only zs_finish after the final block
    EXPECT_EQ(reset_deflate_stream(&s), zs_ok);
    EXPECT_EQ(end_deflate_stream(&s), zs_data_error);
    EXPECT_EQ(end_deflate_stream(&s), zs_stream_error);

    // Level -1 is level 6.
    Bytes data = sample_data(20000, 25);
    DeflateRun a = run_deflate(data, {-1, 0, -15, 8}, 3, false, false);
    DeflateRun b = run_deflate(data, {6, 0, -15, 8}, 3, false, false);
    EXPECT_TRUE(a.output == b.output);
}

TEST(DeflateStream, OutputBound) {
    zlib_stream s{};
    EXPECT_EQ(deflate_output_bound(nullptr, 1000), 1000u + 125 + 16 + 5 + 6);
    ASSERT_EQ(init_deflate_stream(&s, 9, 8, -15, 8, 0, zs_version, sizeof s), zs_ok);
    EXPECT_EQ(deflate_output_bound(&s, 100000), 100000u + 24 + 6 + 0 + 7);
    end_deflate_stream(&s);
    ASSERT_EQ(init_deflate_stream(&s, 9, 8, 12, 9, 0, zs_version, sizeof s), zs_ok);
    EXPECT_EQ(deflate_output_bound(&s, 1000), 1000u + 125 + 16 + 5 + 6);
    end_deflate_stream(&s);
    // Noise never exceeds the bound at any level.
    Bytes noise(50000);
    std::mt19937 rng(26);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    for (int level = 1; level <= 9; level++) {
        DeflateRun r = run_deflate(noise, {level, 0, 15, 8}, 1, false, false);
        ASSERT_EQ(init_deflate_stream(&s, level, 8, 15, 8, 0, zs_version, sizeof s), zs_ok);
        EXPECT_LE(r.total_out, deflate_output_bound(&s, static_cast<uint32_t>(noise.size())));
        end_deflate_stream(&s);
    }
}

TEST(DeflateStream, MatchingEdges) {
    // A long run codes as length-258 matches at distance 1, checked through the token stream's size:
    // 1 literal + ceil(9999 / 258) matches of fixed codes fit in a few dozen bytes.
    Bytes run(10000, 'a');
    DeflateRun r = run_deflate(run, {9, 0, -15, 8}, 1, false, false);
    EXPECT_LT(r.total_out, 60u);
    // Window bits 9 with much more input than 512 bytes slides the window many times.
    check_round_trip(sample_data(20000, 27), {6, 0, -9, 1}, 5, false);
    // Filtered: a 5-byte repetition stays literals, a 6-byte one becomes a match. (Position 0 is
    // never a match candidate: a hash head of 0 means "none".)
    auto size_of = [](const Bytes& d, int strategy) { return run_deflate(d, {9, strategy, -15, 8}, 1, false, false).total_out; };
    Bytes five = {'x', 'q', 'w', 'e', 'r', 't', 'Z', 'q', 'w', 'e', 'r', 't'};
    Bytes six = {'x', 'q', 'w', 'e', 'r', 't', 'y', 'Z', 'q', 'w', 'e', 'r', 't', 'y'};
    EXPECT_GT(size_of(five, zs_filtered), size_of(five, zs_default_strategy));
    EXPECT_EQ(size_of(six, zs_filtered), size_of(six, zs_default_strategy));
}

// Allocation hooks: every block comes from the caller's hook and goes back through its release
// hook; a failing hook gives zs_mem_error with nothing leaked (the sanitizer build checks leaks).
namespace {
struct HookCounter {
    int allow = 0;  // allocations that succeed before the hook starts failing
    int live = 0;
};
void* counting_alloc(void* opaque, uint32_t items, uint32_t size) {
    auto* c = static_cast<HookCounter*>(opaque);
    if (c->allow-- <= 0) return nullptr;
    c->live++;
    return std::malloc(static_cast<size_t>(items) * size);
}
void counting_free(void* opaque, void* p) {
    static_cast<HookCounter*>(opaque)->live--;
    std::free(p);
}
}  // namespace

TEST(DeflateStream, AllocationHooksAndFailures) {
    for (int allow = 0; allow <= 5; allow++) {
        HookCounter c{allow, 0};
        zlib_stream s{};
        s.alloc_fn = counting_alloc;
        s.free_fn = counting_free;
        s.opaque = &c;
        int rc = init_deflate_stream(&s, 6, 8, 15, 8, 0, zs_version, sizeof s);
        if (allow < 5) {
            EXPECT_EQ(rc, zs_mem_error) << allow;
            if (allow > 0) {
                EXPECT_STREQ(s.msg, "insufficient memory");
            }
            EXPECT_EQ(s.state, nullptr);
        } else {
            ASSERT_EQ(rc, zs_ok);
            zlib_stream copy{};
            c.allow = 2;  // the copy's state and window, then its chain links fail
            EXPECT_EQ(copy_deflate_stream(&copy, &s, 1), zs_mem_error);
            EXPECT_EQ(copy.state, nullptr);
            EXPECT_EQ(end_deflate_stream(&s), zs_ok);
        }
        EXPECT_EQ(c.live, 0) << allow;
    }
    // Inflate: the state, then the window on the first output that must be remembered.
    Bytes data = sample_data(100000, 28);
    Bytes z = zlib_compress(data, 6, 0, 15);
    HookCounter c{1, 0};
    zlib_stream s{};
    s.alloc_fn = counting_alloc;
    s.free_fn = counting_free;
    s.opaque = &c;
    ASSERT_EQ(init_inflate_stream_bits(&s, 15, zs_version, sizeof s), zs_ok);
    Bytes out(1000);
    s.next_in = z.data();
    s.avail_in = static_cast<uint32_t>(z.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    EXPECT_EQ(inflate_step(&s, zs_no_flush), zs_mem_error);
    EXPECT_EQ(inflate_step(&s, zs_no_flush), zs_mem_error);
    EXPECT_EQ(end_inflate_stream(&s), zs_ok);
    EXPECT_EQ(c.live, 0);
}

// The corpus's PNG files as data: greedy levels 2 and 3 give zlib's bytes, the lazy levels 4 to 7
// stay within 1% of zlib's size (they differ only by zlib's rule against distant 3-byte matches),
// and our inflate decodes zlib's level-6 stream of every file.
TEST(DeflateStream, CorpusPngFilesBesideZlib) {
    std::string corpus = tavik_test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    std::vector<std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(corpus))
        if (e.is_regular_file() && e.path().extension() == ".png" && e.file_size() < (1u << 20))
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    if (tavik_test::sanitized_build() && files.size() > 40) files.resize(40);
    ASSERT_FALSE(files.empty());
    uint64_t ours_total[10] = {}, zlib_total[10] = {};
    for (const std::string& path : files) {
        Bytes data = tavik_test::read_all(path);
        for (int level = 2; level <= 7; level++) {
            DeflateRun ours = run_deflate(data, {level, 0, -15, 8}, 1, false, false);
            Bytes ref = zlib_compress(data, level, 0, -15);
            ours_total[level] += ours.output.size();
            zlib_total[level] += ref.size();
            if (level <= 3) {
                EXPECT_TRUE(ours.output == ref) << path << " level " << level;
            }
        }
        Bytes z = zlib_compress(data, 6, 0, 15);
        InflateRun back = ours_inflate(z, 15, z.size(), data.size() + 10);
        EXPECT_TRUE(back.output == data) << path;
    }
    for (int level = 4; level <= 7; level++)
        EXPECT_NEAR(double(ours_total[level]), double(zlib_total[level]), zlib_total[level] * 0.01) << level;
}

// The return codes carry zlib's own texts.
TEST(DeflateStream, ErrorTextsMatchZlib) {
    for (int code = zs_version_error; code <= zs_need_dict; ++code)
        EXPECT_STREQ(stream_error_text(code), zError(code)) << code;
    EXPECT_STREQ(stream_error_text(zs_need_dict + 1), "unknown error");
    EXPECT_STREQ(stream_error_text(zs_version_error - 1), "unknown error");
}
