// Malformed PNG data: the corpus's broken files, truncations, bit flips and a bounded
// deterministic mutation loop. The decoder refuses what libpng refuses (but for the cases listed
// below) and never reads or writes out of bounds (the sanitizer build checks that).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelkpng.h"
#include "png_builders.h"

using namespace zelkpng;
using namespace zelkpng_test;

namespace {

std::string base(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

struct Outcome {
    uint32_t code;
    std::vector<uint8_t> pixels;
};

Outcome ours(const std::vector<uint8_t>& png) {
    State state;
    Outcome o;
    uint32_t w = 0, h = 0;
    o.code = decode_png_to_vector(o.pixels, w, h, state, png);
    return o;
}

// Files where the decoder and libpng disagree because the codec's own rules differ from
// libpng's, with the code the decoder gives.
const std::map<std::string, uint32_t> kDisagreements = {
    // Accepted by us, refused by libpng:
    {"xcsn0g01.png", kOk},          // IDAT CRC wrong, but after gAMA (an ancillary chunk the codec does
                                    // not interpret) no CRC is compared any more
    {"multiple_plte.png", kOk},     // a second PLTE replaces the first
    // Accepted by both, but libpng ignores a tRNS after IDAT while the codec applies it:
    {"trns_after_idat.png", kOk},
    // Refused by us, accepted by libpng (which ignores the broken chunk):
    {"length_trns_palette.png", kBadPalette},      // tRNS longer than the palette
    {"plte_too_many_entries_2.png", kBadPalette},  // PLTE of 257 entries in an RGB image
};

std::vector<std::string> broken_files() {
    std::vector<std::string> files;
    for (const char* folder : {"png-conformance/corrupt", "png-conformance/invalid-chunks"})
        for (auto& f : corpus_pngs(folder)) files.push_back(f);
    for (auto& f : corpus_pngs("png-conformance/pngsuite"))
        if (base(f)[0] == 'x') files.push_back(f);
    return files;
}

// Rewrites the CRC of every whole chunk after the signature, so that mutations reach the
// decoder's later stages instead of all stopping at a CRC check.
void fix_crcs(std::vector<uint8_t>& png) {
    size_t at = 8;
    while (png.size() >= 12 && at <= png.size() - 12) {
        uint64_t length = uint64_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (length > png.size() - at - 12) return;
        uint32_t crc = uint32_t(crc32(0, png.data() + at + 4, uInt(length + 4)));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
        at += length + 12;
    }
}

bool has_non_letter_chunk_type(const std::vector<uint8_t>& png) {
    for (size_t at = 8; at + 12 <= png.size();) {
        for (int i = 4; i < 8; ++i)
            if (!std::isalpha(png[at + i])) return true;
        uint64_t length = uint64_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        at += length + 12;
    }
    return false;
}

// Replaces the data of the first IDAT chunk with a zlib stream of `mutate`(its inflated data),
// so that mutations of the scanlines themselves reach the filter and interlace stages.
template <typename Fn>
void mutate_scanlines(std::vector<uint8_t>& png, Fn mutate) {
    for (size_t at = 8; at + 12 <= png.size();) {
        uint64_t length = uint64_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (length > png.size() - at - 12) return;
        if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0) {
            std::vector<uint8_t> rows(1 << 16);
            uLongf n = rows.size();
            if (uncompress(rows.data(), &n, png.data() + at + 8, uLong(length)) != Z_OK) return;
            rows.resize(n);
            mutate(rows);
            std::vector<uint8_t> z = zlib_compress(rows, 1);
            std::vector<uint8_t> out(png.begin(), png.begin() + at);
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(z.size() >> (24 - 8 * i)));
            out.insert(out.end(), {'I', 'D', 'A', 'T'});
            out.insert(out.end(), z.begin(), z.end());
            out.insert(out.end(), 4, 0);
            out.insert(out.end(), png.begin() + at + 12 + length, png.end());
            png = out;
            return;
        }
        at += length + 12;
    }
}

// The C runtime's generator constants, so the loop is the same on every run.
struct Random {
    uint32_t x = 1;
    uint32_t next() {
        x = x * 214013u + 2531011u;
        return (x >> 16) & 0x7FFF;
    }
    uint32_t below(uint32_t n) { return (next() << 15 | next()) % n; }
};

}  // namespace

TEST(ZelkpngCorrupt, CorpusBrokenFilesFailLikeLibpng) {
    auto files = broken_files();
    if (files.empty()) GTEST_SKIP() << "corpus not found";
    for (const std::string& path : files) {
        auto png = tavik_test::read_all(path);
        ReferenceImage ref;
        bool libpng_ok = libpng_decode(png, false, ref);
        Outcome o = ours(png);
        auto listed = kDisagreements.find(base(path));
        if (listed != kDisagreements.end()) {
            EXPECT_EQ(o.code, listed->second) << path;
            continue;
        }
        EXPECT_EQ(o.code == kOk, libpng_ok) << path << " code " << o.code;
        if (libpng_ok && o.code == kOk) {
            EXPECT_TRUE(o.pixels == ref.pixels) << path;
        }
    }
}

namespace {

std::vector<std::vector<uint8_t>> seed_files() {
    std::vector<std::vector<uint8_t>> seeds;
    for (const char* name : {"basn0g01.png", "basi0g02.png", "basn2c16.png", "basi3p04.png", "basn3p08.png",
                             "tbrn2c08.png", "basi4a16.png", "basn6a08.png", "s07i3p02.png", "z09n2c08.png"}) {
        auto png = tavik_test::read_all(tavik_test::data_dir() + "/zelkpng/" + name);
        if (!png.empty()) seeds.push_back(png);
    }
    return seeds;
}

}  // namespace

TEST(ZelkpngCorrupt, TruncationsAndBitFlips) {
    auto seeds = seed_files();
    ASSERT_EQ(seeds.size(), 10u);
    const size_t stride = tavik_test::sanitized_build() ? 7 : 1;
    for (const auto& seed : seeds) {
        // Every truncation loses IEND at least: both decoders refuse it.
        for (size_t n = 0; n < seed.size(); n += stride) {
            std::vector<uint8_t> cut(seed.begin(), seed.begin() + n);
            ReferenceImage ref;
            EXPECT_FALSE(libpng_decode(cut, false, ref)) << n;
            EXPECT_NE(ours(cut).code, kOk) << n;
        }
        // Single bit flips, CRCs repaired: when both decoders accept, the pixels agree.
        for (size_t bit = 0; bit < seed.size() * 8; bit += 5 * stride) {
            auto flipped = seed;
            flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
            fix_crcs(flipped);
            Outcome o = ours(flipped);
            ReferenceImage ref;
            bool libpng_ok = libpng_decode(flipped, false, ref);
            if (o.code == kOk && libpng_ok) {
                EXPECT_TRUE(o.pixels == ref.pixels) << "bit " << bit << " size " << seed.size();
            } else if (libpng_ok) {
                // libpng stops reading the zlib stream once it has the image rows; the codec
                // requires the stream to end exactly there, with its Adler-32.
                EXPECT_TRUE(o.code == kInflatedSizeMismatch || o.code == kAdlerMismatch) << "bit " << bit << " code " << o.code;
            } else if (o.code == kOk) {
                // libpng refuses chunk types with bytes other than letters; the codec only
                // looks at the ancillary bit of the first letter and skips the chunk.
                EXPECT_TRUE(has_non_letter_chunk_type(flipped)) << "bit " << bit;
            }
        }
    }
}

// A bounded deterministic mutation loop over decode_png_to_vector: byte changes, inserted and
// deleted runs, chunk lengths set to edge values, with the CRCs repaired so that the mutations
// reach the inflate, filter and interlace stages.
TEST(ZelkpngCorrupt, MutationLoop) {
    auto seeds = seed_files();
    ASSERT_EQ(seeds.size(), 10u);
    const int rounds = tavik_test::sanitized_build() ? 8000 : 40000;
    Random random;
    int accepted = 0;
    for (int round = 0; round < rounds; ++round) {
        auto png = seeds[random.below(uint32_t(seeds.size()))];
        const int edits = 1 + int(random.below(4));
        for (int e = 0; e < edits && !png.empty(); ++e) {
            uint32_t at = random.below(uint32_t(png.size()));
            switch (random.below(6)) {
                case 0:
                    png[at] = uint8_t(random.next());
                    break;
                case 1:
                    png[at] ^= uint8_t(1 << random.below(8));
                    break;
                case 2:
                    png.insert(png.begin() + at, random.below(16) + 1, uint8_t(random.next()));
                    break;
                case 3:
                    png.erase(png.begin() + at, png.begin() + std::min<size_t>(png.size(), at + random.below(16) + 1));
                    break;
                case 4:
                    mutate_scanlines(png, [&](std::vector<uint8_t>& rows) {
                        if (rows.empty()) return;
                        uint32_t r = random.below(3);
                        if (r == 0) rows.resize(random.below(uint32_t(rows.size())));
                        else if (r == 1) rows.insert(rows.end(), random.below(64), uint8_t(random.next()));
                        for (int k = 0; k < 3 && !rows.empty(); ++k) rows[random.below(uint32_t(rows.size()))] = uint8_t(random.next());
                    });
                    break;
                default: {
                    static const uint8_t kEdges[][4] = {{0, 0, 0, 0}, {0x7F, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xF4}, {0, 0, 0, 13}};
                    const uint8_t* v = kEdges[random.below(4)];
                    for (int i = 0; i < 4 && at + i < png.size(); ++i) png[at + i] = v[i];
                    break;
                }
            }
        }
        if (random.below(4) != 0) fix_crcs(png);
        State state;
        state.decoder_settings.convert_to_raw = random.below(2);
        std::vector<uint8_t> out;
        uint32_t w = 0, h = 0;
        uint32_t code = decode_png_to_vector(out, w, h, state, png);
        if (code == kOk) {
            ++accepted;
            EXPECT_EQ(out.size(), raw_image_size(w, h, state.raw_mode));
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
    EXPECT_GT(accepted, 0);
}
