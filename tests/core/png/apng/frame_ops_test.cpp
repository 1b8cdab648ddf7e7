// Frame merging and the colour-type reduction: every reduction must show exactly the same RGBA
// pixels as before (fully transparent pixels compared as 0, 0, 0, 0).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "apng_test_support.h"
#include "png/apng/apng_frame_ops.h"

namespace {

using namespace apng_test;
using pixel_fn = std::function<std::array<uint8_t, 4>(uint32_t x, uint32_t y, uint32_t frame)>;

// Builds `count` RGBA frames (colour type 6, four channels) of w x h pixels, each pixel taken from
// `fn(x, y, frame index)` and stored row by row at byte offset (y * w + x) * 4. For example, with
// w = 20, pixel (3, 2) starts at byte (2 * 20 + 3) * 4 = 172.
std::vector<frame_image> rgba_frames(uint32_t w, uint32_t h, uint32_t count, const pixel_fn& fn) {
    std::vector<frame_image> frames(count);
    for (uint32_t i = 0; i < count; ++i) {
        frame_image& f = frames[i];
        f.width = w;
        f.height = h;
        f.channels = 4;
        f.color_type = 6;
        // The size is widened before multiplying so that w * h * 4 is computed in std::size_t
        // rather than in 32 bits.
        f.pixels.resize(std::size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                auto p = fn(x, y, i);
                std::copy(p.begin(), p.end(), f.pixels.begin() + (std::size_t(y) * w + x) * 4);
            }
    }
    return frames;
}

// One reduction scenario: the pixel function shared by every frame, plus the colour type and the
// palette and tRNS entry counts that the reduction should reach.
struct reduction_case {
    const char* name;
    pixel_fn pixel;
    uint32_t expected_type;
    int32_t expected_palette;  // -1: not checked
    int32_t expected_trns;     // -1: not checked
};

// For each case it builds three 20 x 16 frames and records their normalised RGBA. It then reduces
// them and adds a transparency key. Each frame must come out in the colour type of frame 0 and
// must decode to the same RGBA as before.
TEST(FrameOps, ReductionsKeepEveryPixel) {
    const std::vector<reduction_case> cases = {
        // 200 opaque grey values: grey, with an unused grey as key.
        {"opaque 200 greys", [](uint32_t x, uint32_t y, uint32_t) -> std::array<uint8_t, 4> {
             // x + y * 20 runs from 0 to 319 over the 20 x 16 frame, so % 200 gives all 200 greys.
             // That leaves 56 greys free for a 2-byte key.
             uint8_t v = uint8_t((x + y * 20) % 200);
             return {v, v, v, 255};
         }, 0, 0, 2},
        // 100 opaque grey values: a palette of 101 entries, the first fully transparent.
        {"opaque 100 greys", [](uint32_t x, uint32_t y, uint32_t) -> std::array<uint8_t, 4> {
             // Only 100 greys appear, so a palette (101 entries with the transparent one) is
             // expected, with a single tRNS byte.
             uint8_t v = uint8_t((x + y * 20) % 100);
             return {v, v, v, 255};
         }, 3, 101, 1},
        // 256 grey values and transparency: no grey key is free, no palette holds 257 colours:
        // grey with alpha keeps every alpha.
        {"256 greys and transparency", [](uint32_t x, uint32_t y, uint32_t f) -> std::array<uint8_t, 4> {
             // x + y * 20 runs up to 319, and the uint8_t cast wraps it, so all 256 greys appear.
             // Alpha is 0 where (x + f) % 7 == 0, so the transparent column moves from frame to
             // frame.
             uint8_t v = uint8_t(x + y * 20);
             return {v, v, v, uint8_t((x + f) % 7 == 0 ? 0 : 255)};
         }, 4, -1, -1},
        // 150 greys with binary alpha: grey with a free key for the transparent pixels.
        {"150 greys binary alpha", [](uint32_t x, uint32_t y, uint32_t f) -> std::array<uint8_t, 4> {
             // Greys run from 50 to 199. The transparent pixel in column x == f has a non-grey
             // colour, but normalising turns it into 0, 0, 0, 0, so only its transparency counts.
             uint8_t v = uint8_t(((x + y * 20) % 150) + 50);
             return {uint8_t(x == f ? 3 : v), uint8_t(x == f ? 9 : v), v, uint8_t(x == f ? 0 : 255)};
         }, 0, 0, 2},
        // Translucent colours, few of them: palette with translucent entries first.
        {"translucent few colours", [](uint32_t x, uint32_t y, uint32_t) -> std::array<uint8_t, 4> {
             // Alpha is 0, 100 or 200 depending on x % 3, so some pixels are neither opaque nor
             // fully transparent.
             return {uint8_t(x * 10), uint8_t(y * 10), 7, uint8_t((x % 3) * 100)};
         }, 3, -1, -1},
        // Many colours, binary alpha: RGB with a key whose channels are multiples of 16.
        {"many colours binary alpha", [](uint32_t x, uint32_t y, uint32_t f) -> std::array<uint8_t, 4> {
             // Red takes 20 values, green 16 and blue one per frame, giving 960 colours over the
             // three frames, which is more than a palette holds. Alpha is 0 wherever (x + y) % 5
             // == 0.
             return {uint8_t(x * 13 + 1), uint8_t(y * 11 + 1), uint8_t(f * 50 + 1), uint8_t((x + y) % 5 ? 255 : 0)};
         }, 2, 0, 6},
        // Many colours, translucency: stays RGBA.
        {"many colours translucent", [](uint32_t x, uint32_t y, uint32_t f) -> std::array<uint8_t, 4> {
             // Alpha is x * 12, from 0 to 228, so it is translucent and over too many colours for
             // a palette.
             return {uint8_t(x * 13), uint8_t(y * 11), uint8_t(f * 50), uint8_t(x * 12)};
         }, 6, 0, 0},
        // Many grey values with translucency: grey with alpha.
        {"many greys translucent", [](uint32_t x, uint32_t y, uint32_t f) -> std::array<uint8_t, 4> {
             // Alpha is x * 12 + 1, which is never 0, and the pixels are grey, so grey with alpha
             // is the expected type.
             uint8_t v = uint8_t(x + y * 20 + f);
             return {v, v, v, uint8_t(x * 12 + 1)};
         }, 4, 0, 0},
    };
    for (const reduction_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<frame_image> frames = rgba_frames(20, 16, 3, c.pixel);
        std::vector<std::vector<uint8_t>> before;
        for (const frame_image& f : frames) before.push_back(normalised(f.pixels));
        // The reduction runs first; add_trns_key then places the key in the reduced frames.
        downconvert_frames(frames);
        add_trns_key(frames);
        EXPECT_EQ(frames[0].color_type, c.expected_type);
        if (c.expected_palette >= 0) {
            EXPECT_EQ(frames[0].palette_count, c.expected_palette);
        }
        if (c.expected_trns >= 0) {
            EXPECT_EQ(frames[0].trns_count, c.expected_trns);
        }
        // In a palette with tRNS, entry 0 must carry alpha 0 here, since translucent entries are
        // sorted to the front.
        if (frames[0].color_type == 3 && frames[0].trns_count > 0) {
            EXPECT_EQ(frames[0].trns[0], 0);  // translucent entries sort first
        }
        // RGB tRNS holds three 2-byte samples with the high byte first. Bytes 1, 3 and 5 are the
        // low bytes, which must be multiples of 16.
        if (frames[0].color_type == 2 && frames[0].trns_count == 6) {
            for (int i : {1, 3, 5}) EXPECT_EQ(frames[0].trns[i] % 16, 0);
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Every frame must share frame 0's colour type and decode to its earlier RGBA.
            // frame_rgba is given frame 0 as the second argument.
            EXPECT_EQ(frames[i].color_type, frames[0].color_type);
            EXPECT_EQ(frame_rgba(frames[i], frames[0]), before[i]) << "frame " << i;
        }
    }
}

// Frames as the stacked image's re-encode can hand them over (RGB with a key, grey with alpha,
// palette), reduced further.
TEST(FrameOps, ReductionsOfEncodedColourTypes) {
    // One already-encoded scenario: the starting colour type, a filler that writes the pixel,
    // palette and tRNS data of frame `index`, and the type expected after downconvert_frames.
    struct encoded_case {
        const char* name;
        uint32_t type;
        std::function<void(frame_image&, uint32_t index)> fill;
        uint32_t expected_type;
    };
    const std::vector<encoded_case> cases = {
        // RGB with key, grey content over 128 values: grey; the 6-byte key never stays on grey.
        {"rgb key to grey", 2, [](frame_image& f, uint32_t i) {
             // Key bytes {0,1, 0,2, 0,3} are the 16-bit samples 1, 2 and 3. So every 11th pixel,
             // set to 1, 2, 3 below, is transparent.
             f.trns_count = 6;
             const uint8_t key[6] = {0, 1, 0, 2, 0, 3};
             std::memcpy(f.trns, key, 6);
             for (std::size_t p = 0; p < f.pixels.size() / 3; ++p) {
                 // (p + i) % 180 gives 180 greys, with the start shifted by the frame index.
                 uint8_t v = uint8_t((p + i) % 180);
                 uint8_t* q = &f.pixels[p * 3];
                 if (p % 11 == 0) q[0] = 1, q[1] = 2, q[2] = 3;
                 else q[0] = q[1] = q[2] = v;
             }
         }, 0},
        // Palette whose used entries are opaque greys and one transparent entry: grey with a key.
        {"palette greys to grey", 3, [](frame_image& f, uint32_t i) {
             f.palette_count = 5;
             // Entries: 0 = 9,9,9; 1 = 0,0,0; 2 = 50,50,50; 3 = 60,60,60; 4 = 1,2,3. Entry 1 is
             // transparent through trns[1] = 0. The pixels use only indices 0 to 3, so the
             // non-grey entry 4 is never shown.
             const uint8_t plte[15] = {9, 9, 9, 0, 0, 0, 50, 50, 50, 60, 60, 60, 1, 2, 3};
             std::memcpy(f.palette, plte, 15);
             f.trns_count = 2;
             f.trns[0] = 255;
             f.trns[1] = 0;
             for (std::size_t p = 0; p < f.pixels.size(); ++p) f.pixels[p] = uint8_t((p + i) % 4);
         }, 0},
        // A translucent entry in use: stays a palette.
        {"palette translucent stays", 3, [](frame_image& f, uint32_t) {
             f.palette_count = 2;
             const uint8_t plte[6] = {9, 9, 9, 20, 20, 20};
             std::memcpy(f.palette, plte, 6);
             f.trns_count = 2;
             // Entry 0 has alpha 128, and the even pixels use it, so a translucent colour is
             // actually shown.
             f.trns[0] = 128;
             f.trns[1] = 255;
             for (std::size_t p = 0; p < f.pixels.size(); ++p) f.pixels[p] = uint8_t(p % 2);
         }, 3},
        // Grey with alpha, translucent: a palette.
        {"grey alpha to palette", 4, [](frame_image& f, uint32_t i) {
             for (std::size_t p = 0; p < f.pixels.size() / 2; ++p) {
                 // The grey is p % 30 and the alpha cycles through 0, 100 and 200. This gives few
                 // colours but translucent ones.
                 f.pixels[p * 2] = uint8_t(p % 30);
                 f.pixels[p * 2 + 1] = uint8_t((p + i) % 3 * 100);
             }
         }, 3},
    };
    for (const encoded_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<frame_image> frames(2);
        std::vector<std::vector<uint8_t>> before;
        for (uint32_t i = 0; i < 2; ++i) {
            frame_image& f = frames[i];
            f.width = 16;
            f.height = 12;
            f.color_type = c.type;
            // The channel count comes from the colour type: 3 for RGB, 2 for grey with alpha, and
            // 1 for grey and palette.
            f.channels = c.type == 2 ? 3 : c.type == 4 ? 2 : 1;
            f.pixels.resize(16 * 12 * f.channels);
            c.fill(f, i);
        }
        // The frames are not RGBA yet, so the reference pixels are decoded with frame_rgba before
        // the reduction changes them.
        for (const frame_image& f : frames) before.push_back(frame_rgba(f, frames[0]));
        downconvert_frames(frames);
        EXPECT_EQ(frames[0].color_type, c.expected_type);
        if (frames[0].color_type == 0) {
            // A grey result may carry only a 2-byte grey key or no key at all, never the 6-byte
            // RGB one.
            EXPECT_TRUE(frames[0].trns_count == 0 || frames[0].trns_count == 2);
        }
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frame_rgba(frames[i], frames[0]), before[i]);
    }
}

// A carried profile's colour space decides between grey and colour types; every pixel is kept.
TEST(FrameOps, FramesFitTheCarriedProfile) {
    // One profile scenario: pixels, whether the carried profile is grey, whether
    // fit_frames_to_profile should succeed, and the colour type expected after fitting.
    struct fit_case {
        const char* name;
        pixel_fn pixel;
        bool grey_profile;
        bool fits;
        uint32_t expected_type;
    };
    const std::vector<fit_case> cases = {
        {"grey with key under RGB profile", [](uint32_t x, uint32_t y, uint32_t) -> std::array<uint8_t, 4> {
             // 200 greys plus one transparent column fit in a palette of at most 256 entries,
             // which suits an RGB profile; a grey type would not.
             uint8_t v = uint8_t((x + y * 20) % 200);
             return {v, v, v, uint8_t(x == 3 ? 0 : 255)};
         }, false, true, 3},
        {"grey alpha of many colours under RGB profile", [](uint32_t x, uint32_t y, uint32_t f) -> std::array<uint8_t, 4> {
             uint8_t v = uint8_t(x + y * 20 + f);
             return {v, v, v, uint8_t(x * 12 + 1)};
         }, false, true, 6},
        {"grey palette under GRAY profile", [](uint32_t x, uint32_t, uint32_t) -> std::array<uint8_t, 4> {
             // Twenty opaque greys (x * 3) and a transparent column at x == 0. Under a grey
             // profile these must end up as grey, not as a palette.
             uint8_t v = uint8_t(x * 3);
             return {v, v, v, uint8_t(x == 0 ? 0 : 255)};
         }, true, true, 0},
        {"translucent grey under GRAY profile", [](uint32_t x, uint32_t y, uint32_t) -> std::array<uint8_t, 4> {
             uint8_t v = uint8_t(x * 10 + y);
             return {v, v, v, uint8_t(x * 12)};
         }, true, true, 4},
        {"colours under GRAY profile", [](uint32_t x, uint32_t y, uint32_t) -> std::array<uint8_t, 4> {
             // Red and green vary, so no grey type can hold these pixels, and the fit must report
             // failure.
             return {uint8_t(x * 10), uint8_t(y), 7, 255};
         }, true, false, 0},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<frame_image> frames = rgba_frames(20, 16, 2, c.pixel);
        std::vector<std::vector<uint8_t>> before;
        for (const frame_image& f : frames) before.push_back(normalised(f.pixels));
        downconvert_frames(frames);
        add_trns_key(frames);
        const bool fits = fit_frames_to_profile(frames, c.grey_profile);
        EXPECT_EQ(fits, c.fits);
        // When the fit fails, the frames are not checked any further.
        if (!fits) continue;
        EXPECT_EQ(frames[0].color_type, c.expected_type);
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frame_rgba(frames[i], frames[0]), before[i]);
    }
}

// It builds 400 pixels of 40 x 10 RGB. For p >= 2, red is p truncated to 8 bits, so all 256 reds
// appear with green 3 and blue 5. Together with 0,0,0 and 0,0,16 that makes 258 colours, too many
// for a palette, so the type stays RGB.
TEST(FrameOps, RgbKeyForManyColours) {
    std::vector<frame_image> frames(1);
    frame_image& f = frames[0];
    f.width = 40;
    f.height = 10;
    f.channels = 3;
    f.color_type = 2;
    f.pixels.resize(40 * 10 * 3);
    for (std::size_t p = 0; p < 400; ++p) {
        // Colours 0, 0, 0 and 0, 0, 16 are taken; 0, 0, 32 is the first free key.
        f.pixels[p * 3] = uint8_t(p < 2 ? 0 : p);
        f.pixels[p * 3 + 1] = uint8_t(p < 2 ? 0 : 3);
        f.pixels[p * 3 + 2] = uint8_t(p < 2 ? p * 16 : 5);
    }
    downconvert_frames(frames);
    EXPECT_EQ(f.color_type, 2u);
    add_trns_key(frames);
    ASSERT_EQ(f.trns_count, 6);
    // The key searched with channel values that are multiples of 16 skips 0,0,0 and 0,0,16 and
    // lands on 0,0,32. As 16-bit samples that is {0,0, 0,0, 0,32}.
    const uint8_t key[6] = {0, 0, 0, 0, 0, 32};
    EXPECT_EQ(std::memcmp(f.trns, key, 6), 0);
}

// add_frame_delays adds b to a in place and returns whether the sum fits 16-bit terms. For
// example, 1/10 + 1/20 = 3/20, and 40000/100 twice is 80000/100, which reduces to 800/1. When it
// does not fit, as with 65535/1 + 1/1 = 65536, a stays unchanged. The result must stay within
// 0xFFFF either way.
TEST(FrameOps, DelaysAddExactly) {
    struct delay_case {
        uint32_t an, ad, bn, bd;
        bool fits;
        uint32_t num, den;
    };
    const delay_case cases[] = {
        {2, 10, 1, 10, true, 3, 10},             // equal denominators
        {1, 10, 1, 20, true, 3, 20},
        {7, 100, 0, 0, true, 7, 100},            // 0/0 is 0/100
        {0, 0, 0, 0, true, 0, 0},
        {40000, 100, 40000, 100, true, 800, 1},  // reduced to fit
        {65535, 1, 1, 1, false, 65535, 1},       // does not fit 16 bits
        {1, 65535, 1, 65534, false, 1, 65535},
        {65535, 65535, 65535, 65535, true, 2, 1},
    };
    for (const delay_case& c : cases) {
        // num and den start as the first delay and receive the sum.
        uint32_t num = c.an, den = c.ad;
        EXPECT_EQ(add_frame_delays(num, den, c.bn, c.bd), c.fits) << c.an << "/" << c.ad << " + " << c.bn << "/" << c.bd;
        EXPECT_TRUE(same_delay(num, den, c.num, c.den)) << num << "/" << den;
        EXPECT_LE(num, 0xFFFFu);
        EXPECT_LE(den, 0xFFFFu);
    }
}

// The three A frames merge into one A lasting 3/10. The two B frames (65535/1 each) would sum to
// 131070 seconds, which does not fit, so both remain. C and the final A have no equal neighbour,
// leaving 5 frames.
TEST(FrameOps, RunsOfEqualFramesMerge) {
    // Frames: A A A B B C A, delays chosen so that one pair of B cannot merge.
    const char pattern[] = "AAABBCA";
    const uint32_t delays[][2] = {{1, 10}, {1, 10}, {1, 10}, {65535, 1}, {65535, 1}, {0, 0}, {7, 100}};
    // Red is the pattern letter and green is x, so frames are equal exactly when their letters
    // are.
    std::vector<frame_image> frames = rgba_frames(3, 2, 7, [&](uint32_t x, uint32_t, uint32_t i) -> std::array<uint8_t, 4> {
        return {uint8_t(pattern[i]), uint8_t(x), 0, 255};
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].delay_num = delays[i][0];
        frames[i].delay_den = delays[i][1];
    }
    merge_duplicate_frames(frames);
    ASSERT_EQ(frames.size(), 5u);
    const char kept[] = "ABBCA";
    const uint32_t merged[][2] = {{3, 10}, {65535, 1}, {65535, 1}, {0, 0}, {7, 100}};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // pixels[0] is the red byte of the first pixel, which is the kept frame's letter.
        EXPECT_EQ(frames[i].pixels[0], uint8_t(kept[i]));
        EXPECT_TRUE(same_delay(frames[i].delay_num, frames[i].delay_den, merged[i][0], merged[i][1])) << i;
    }
}

// A one-row frame: its colour type, pixel bytes, palette (3 bytes an entry) and tRNS bytes.
struct row_frame {
    // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA.
    uint32_t type;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> palette;
    std::vector<uint8_t> trns;
};

// Channels per pixel for a colour type: 3, 2 or 4 for types 2, 4 and 6, and 1 for any other type.
uint32_t channels_of(uint32_t type) {
    switch (type) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// Builds a one-row frame whose width is the number of pixel bytes divided by the channel count.
// The palette count is the byte count divided by 3, and the tRNS count is the byte count. Palette
// and tRNS bytes are copied into the frame's fixed arrays.
frame_image make_frame(const row_frame& r) {
    frame_image f;
    f.color_type = r.type;
    f.channels = channels_of(r.type);
    f.width = uint32_t(r.pixels.size() / f.channels);
    f.height = 1;
    f.pixels = r.pixels;
    f.palette_count = int32_t(r.palette.size() / 3);
    std::copy(r.palette.begin(), r.palette.end(), f.palette);
    f.trns_count = int32_t(r.trns.size());
    std::copy(r.trns.begin(), r.trns.end(), f.trns);
    return f;
}

// The colour type mixed frames can share, and the conversions into it (each frame by its own
// palette and key); pairs outside the conversion table leave the frame alone.
TEST(FrameOps, CommonColourTypeAndUpconversion) {
    // A target of -1 means each case is converted into the type common_frame_color_type returned.
    constexpr int kToCommon = -1;
    struct upconvert_case {
        const char* name;
        std::vector<row_frame> frames;
        uint32_t common;
        int target;  // kToCommon: the common type
        std::vector<row_frame> expected;
    };
    // grey_keyed shows grey 7 as transparent through the 2-byte key {0, 7}. rgb_keyed's key 1, 2,
    // 3 matches its first pixel.
    const row_frame grey_keyed{0, {7, 200}, {}, {0, 7}};
    const row_frame rgb_keyed{2, {1, 2, 3, 4, 5, 6}, {}, {0, 1, 0, 2, 0, 3}};
    // palette_a and palette_b each have two entries, with entry 0 at alpha 128. palette_b swaps
    // the colours and the index order, so it differs from palette_a.
    const row_frame palette_a{3, {0, 1}, {10, 20, 30, 40, 50, 60}, {128}};
    const row_frame palette_b{3, {1, 0}, {1, 2, 3, 4, 5, 6}, {128}};
    const row_frame grey{0, {5, 250}, {}, {}};
    const row_frame grey_alpha{4, {9, 128, 3, 0}, {}, {}};
    const std::vector<upconvert_case> cases = {
        {"grey with key to rgba", {grey_keyed}, 0, 6, {{6, {7, 7, 7, 0, 200, 200, 200, 255}, {}, {}}}},
        {"rgb with key to rgba", {rgb_keyed}, 2, 6, {{6, {1, 2, 3, 0, 4, 5, 6, 255}, {}, {}}}},
        {"palette to rgba", {palette_a}, 3, 6, {{6, {10, 20, 30, 128, 40, 50, 60, 255}, {}, {}}}},
        {"grey with alpha to rgba", {grey_alpha}, 4, 6, {{6, {9, 9, 9, 128, 3, 3, 3, 0}, {}, {}}}},
        {"grey to grey with alpha", {grey}, 0, 4, {{4, {5, 255, 250, 255}, {}, {}}}},
        {"grey to rgb", {grey}, 0, 2, {{2, {5, 5, 5, 250, 250, 250}, {}, {}}}},
        // A grey key keeps its pixels transparent in the wider types that can say so.
        {"grey with key to grey with alpha", {grey_keyed}, 0, 4, {{4, {7, 0, 200, 255}, {}, {}}}},
        {"grey with key to rgb", {grey_keyed}, 0, 2, {{2, {7, 7, 7, 200, 200, 200}, {}, {0, 7, 0, 7, 0, 7}}}},
        // Not in the table: nothing changes.
        {"rgb to grey with alpha", {rgb_keyed}, 2, 4, {rgb_keyed}},
        {"palette to rgb", {palette_a}, 3, 2, {palette_a}},
        {"rgba to grey", {{6, {1, 1, 1, 255}, {}, {}}}, 6, 0, {{6, {1, 1, 1, 255}, {}, {}}}},
        // Frames together.
        {"same palette and trns stay a palette", {palette_a, palette_a}, 3, kToCommon, {palette_a, palette_a}},
        {"palettes differ", {palette_a, palette_b}, 6, kToCommon,
         {{6, {10, 20, 30, 128, 40, 50, 60, 255}, {}, {}}, {6, {4, 5, 6, 255, 1, 2, 3, 128}, {}, {}}}},
        {"palette trns differ", {palette_a, {3, {0, 1}, {10, 20, 30, 40, 50, 60}, {}}}, 6, kToCommon,
         {{6, {10, 20, 30, 128, 40, 50, 60, 255}, {}, {}}, {6, {10, 20, 30, 255, 40, 50, 60, 255}, {}, {}}}},
        {"palette and grey", {grey, palette_a}, 6, kToCommon,
         {{6, {5, 5, 5, 255, 250, 250, 250, 255}, {}, {}}, {6, {10, 20, 30, 128, 40, 50, 60, 255}, {}, {}}}},
        {"grey and rgb", {grey, {2, {1, 2, 3, 4, 5, 6}, {}, {}}}, 2, kToCommon,
         {{2, {5, 5, 5, 250, 250, 250}, {}, {}}, {2, {1, 2, 3, 4, 5, 6}, {}, {}}}},
        {"grey and grey with alpha", {grey, grey_alpha}, 4, kToCommon, {{4, {5, 255, 250, 255}, {}, {}}, grey_alpha}},
        {"rgb and grey with alpha", {{2, {1, 2, 3}, {}, {}}, {4, {9, 128}, {}, {}}}, 6, kToCommon,
         {{6, {1, 2, 3, 255}, {}, {}}, {6, {9, 9, 9, 128}, {}, {}}}},
        {"grey keys differ", {grey_keyed, grey}, 6, kToCommon,
         {{6, {7, 7, 7, 0, 200, 200, 200, 255}, {}, {}}, {6, {5, 5, 5, 255, 250, 250, 250, 255}, {}, {}}}},
    };
    // For each case it checks the common colour type, then converts to the target. Every frame is
    // then compared field by field with the expected one-row frame.
    for (const upconvert_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<frame_image> frames;
        for (const row_frame& r : c.frames) frames.push_back(make_frame(r));
        const uint32_t common = common_frame_color_type(frames);
        EXPECT_EQ(common, c.common);
        upconvert_frames(frames, c.target == kToCommon ? common : uint32_t(c.target));
        ASSERT_EQ(frames.size(), c.expected.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const frame_image expected = make_frame(c.expected[i]);
            const frame_image& f = frames[i];
            EXPECT_EQ(f.color_type, expected.color_type) << "frame " << i;
            EXPECT_EQ(f.channels, expected.channels) << "frame " << i;
            EXPECT_EQ(f.pixels, expected.pixels) << "frame " << i;
            ASSERT_EQ(f.palette_count, expected.palette_count) << "frame " << i;
            // Only the first palette_count entries are compared, so bytes beyond them in the fixed
            // arrays do not matter.
            EXPECT_EQ(std::memcmp(f.palette, expected.palette, 3 * std::size_t(f.palette_count)), 0) << "frame " << i;
            ASSERT_EQ(f.trns_count, expected.trns_count) << "frame " << i;
            EXPECT_EQ(std::memcmp(f.trns, expected.trns, std::size_t(f.trns_count)), 0) << "frame " << i;
        }
    }
    // frames_equal is true for two copies of palette_a and false for palette_a against palette_b.
    EXPECT_TRUE(frames_equal(make_frame(palette_a), make_frame(palette_a)));
    EXPECT_FALSE(frames_equal(make_frame(palette_a), make_frame(palette_b)));
}

// Pixel 1 has alpha 0 and must become 0, 0, 0, 0. The other pixels have alpha 1, the smallest
// non-zero value, and keep their colour.
TEST(FrameOps, ClearTransparentPixels) {
    std::vector<frame_image> frames = rgba_frames(4, 1, 1, [](uint32_t x, uint32_t, uint32_t) -> std::array<uint8_t, 4> {
        return {9, 8, 7, uint8_t(x == 1 ? 0 : 1)};
    });
    clear_transparent_pixels(frames[0]);
    const std::vector<uint8_t> expected = {9, 8, 7, 1, 0, 0, 0, 0, 9, 8, 7, 1, 9, 8, 7, 1};
    EXPECT_EQ(frames[0].pixels, expected);
}

}  // namespace
