// Frame merging, the colour-type reduction of a whole animation, and the widening of frames of
// mixed colour types to one type (see apng_frame_ops.h).
#include "png/apng/apng_frame_ops.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "zelkpng.h"

namespace {


// More than this many distinct colours: no palette. The table then stops counting.
constexpr uint32_t kPaletteMax = 256;

// Red goes in the top byte and alpha in the low byte, so `& 0xFF` reads alpha and `>> 24` reads
// red everywhere in this file. For example, 10, 20, 30, 255 packs to 0x0A141EFF.
uint32_t pack_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return (uint32_t(r) << 24) | (uint32_t(g) << 16) | (uint32_t(b) << 8) | a;
}

// The distinct colours of an animation, up to kPaletteMax + 1 (the count then stops), with how
// often each occurs; looked up through a small open-addressed hash.
class color_table {
public:
    // Every slot starts as kEmpty, which find_slot treats as free.
    color_table() { slots_.fill(kEmpty); }
    // This becomes true when the 257th distinct colour is stored. That colour is still added, and
    // that is how callers learn that a palette cannot hold the animation.
    bool overflowed() const { return entries_.size() > kPaletteMax; }
    std::size_t size() const { return entries_.size(); }

    // Counts one pixel of colour `rgba`; does nothing once the table overflowed.
    void add(uint32_t rgba) {
        if (overflowed()) return;
        uint32_t& slot = find_slot(rgba);
        // A free slot means a new colour. The slot takes the entry's position before the push, and
        // the count starts at 0 so that the increment below makes it 1.
        if (slot == kEmpty) {
            slot = uint32_t(entries_.size());
            entries_.push_back({rgba, 0});
        }
        ++entries_[slot].count;
    }
    // Index of a colour in the (possibly sorted) entry list.
    uint32_t index_of(uint32_t rgba) { return find_slot(rgba); }

    // One distinct colour in pack_rgba layout, with the number of pixels across all frames that
    // had it.
    struct entry {
        uint32_t rgba;
        uint64_t count;
    };
    // Returned by reference so that to_palette can append and sort in place. After any reorder,
    // reindex must run, or the slots point at the wrong entries.
    std::vector<entry>& entries() { return entries_; }
    // After the entries were reordered, the hash is rebuilt to point at the new positions.
    void reindex() {
        slots_.fill(kEmpty);
        // Each colour can be inserted afresh at its new position because the colours are distinct,
        // so no probe meets an equal colour.
        for (uint32_t i = 0; i < entries_.size(); ++i) find_slot(entries_[i].rgba) = i;
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
    static constexpr uint32_t kSlots = 1024;  // more than 4 x (kPaletteMax + 1)
    uint32_t& find_slot(uint32_t rgba) {
        // Multiplying and keeping the top 10 of 32 bits gives a starting slot in 0..1023. On a
        // clash with a different colour, the probe walks on and wraps through the mask. At most
        // 257 of the 1024 slots are ever filled, so the walk always reaches the colour or a free
        // slot, which the caller may then fill.
        uint32_t h = (rgba * 2654435761u) >> 22;
        while (slots_[h] != kEmpty && entries_[slots_[h]].rgba != rgba) h = (h + 1) & (kSlots - 1);
        return slots_[h];
    }
    std::array<uint32_t, kSlots> slots_;
    std::vector<entry> entries_;
};

// Facts gathered over every pixel of every frame.
struct pixel_facts {
    color_table table;
    // Set when any pixel reads as fully transparent.
    bool has_transparent = false;
    // Stays true only while every pixel that is not fully transparent is fully opaque, so alpha is
    // only ever 0 or 255.
    bool binary_alpha = true;
    // Fully transparent pixels are ignored here, since they read as 0 anyway.
    bool all_grey = true;
    std::array<bool, 256> grey_used{};   // grey values of opaque grey pixels
    // For example, (32, 0, 240) marks 2 * 256 + 0 * 16 + 15 = 527. These are the candidates for an
    // RGB key, and set_rgb_key turns such an index back into a colour.
    std::array<bool, 4096> rgb_used{};   // opaque colours whose channels are multiples of 16
};

// How the frames' pixels read as RGBA: the colour type, and an RGB or grey key when present.
// Every fully transparent pixel reads as 0, 0, 0, 0, so the table holds one transparent colour.
struct pixel_reader {
    uint32_t color_type;
    // Bytes per pixel, taken from the given frame. The same reader is used for every frame.
    uint32_t channels;
    bool has_key = false;
    // The key bytes are the low bytes of the 16-bit tRNS samples, which is why indices 1, 3 and 5
    // are read for RGB and index 1 for grey.
    uint8_t key[3] = {0, 0, 0};

    explicit pixel_reader(const frame_image& f) : color_type(f.color_type), channels(f.channels) {
        if (color_type == zelkpng::kColorRgb && f.trns_count >= 6) {
            has_key = true;
            key[0] = f.trns[1];
            key[1] = f.trns[3];
            key[2] = f.trns[5];
        } else if (color_type == zelkpng::kColorGrey && f.trns_count >= 2) {
            has_key = true;
            key[0] = f.trns[1];
        }
    }
    // A key match or an alpha of 0 gives 0 whatever the colour bytes are. For example, grey 7 with
    // key 7 reads as 0.
    uint32_t rgba(const uint8_t* p) const {
        uint8_t r, g, b, a;
        switch (color_type) {
            case zelkpng::kColorRgba: r = p[0], g = p[1], b = p[2], a = p[3]; break;
            case zelkpng::kColorRgb:
                r = p[0], g = p[1], b = p[2];
                a = (has_key && r == key[0] && g == key[1] && b == key[2]) ? 0 : 255;
                break;
            case zelkpng::kColorGrey:
                r = g = b = p[0];
                a = (has_key && r == key[0]) ? 0 : 255;
                break;
            default: r = g = b = p[0], a = p[1]; break;  // grey with alpha
        }
        return a == 0 ? 0 : pack_rgba(r, g, b, a);
    }
};

// One reader serves every frame, so all frames are read with the first frame's type and key. Fully
// transparent pixels only set has_transparent. grey_used and rgb_used record opaque pixels alone,
// because those are the values a new key must avoid. Every pixel, transparent or not, is counted
// in the table.
pixel_facts gather_facts(const std::vector<frame_image>& frames, const pixel_reader& reader) {
    pixel_facts facts;
    for (const frame_image& f : frames) {
        const uint8_t* p = f.pixels.data();
        const std::size_t count = std::size_t(f.width) * f.height;
        for (std::size_t i = 0; i < count; ++i, p += reader.channels) {
            const uint32_t c = reader.rgba(p);
            const uint8_t r = uint8_t(c >> 24), g = uint8_t(c >> 16), b = uint8_t(c >> 8), a = uint8_t(c);
            if (a == 0) {
                facts.has_transparent = true;
            } else {
                const bool grey = r == g && g == b;
                if (a != 255) facts.binary_alpha = false;
                if (!grey) facts.all_grey = false;
                if (a == 255) {
                    if (grey) facts.grey_used[r] = true;
                    if ((r & 15) == 0 && (g & 15) == 0 && (b & 15) == 0)
                        facts.rgb_used[(r >> 4) * 256 + (g >> 4) * 16 + (b >> 4)] = true;
                }
            }
            facts.table.add(c);
        }
    }
    return facts;
}

// First value not in `used`, or -1.
template <std::size_t N>
int first_unused(const std::array<bool, N>& used) {
    // The scan starts at 0, so the lowest free value wins. A result of -1 tells callers that no
    // key is possible.
    for (std::size_t i = 0; i < N; ++i)
        if (!used[i]) return int(i);
    return -1;
}

void set_grey_key(frame_image& f, int key) {
    // Any earlier key is cleared and the tRNS bytes are filled with 255 first, so a negative key
    // leaves the frame with no transparency.
    f.trns_count = 0;
    std::memset(f.trns, 255, sizeof f.trns);
    if (key >= 0) {
        // The grey key is a single 16-bit big-endian sample: high byte 0, low byte the key.
        f.trns[0] = 0;
        f.trns[1] = uint8_t(key);
        f.trns_count = 2;
    }
}

// Turns an rgb_used index back into a colour, written as three 16-bit samples with zero high
// bytes. For example, 527 gives 32, 0, 240.
void set_rgb_key(frame_image& f, int index) {
    std::memset(f.trns, 255, sizeof f.trns);
    const uint8_t key[6] = {0, uint8_t((index / 256) * 16), 0, uint8_t(((index / 16) % 16) * 16), 0,
                            uint8_t((index % 16) * 16)};
    std::memcpy(f.trns, key, 6);
    f.trns_count = 6;
}

// Rewrites every pixel of every frame in place through `convert` (which writes `new_channels`
// bytes from one old pixel) and gives every frame the new type. Pixels are processed front to
// back and never grow, so the output never overtakes the input.
template <typename Convert>
void rewrite_pixels(std::vector<frame_image>& frames, uint32_t new_type, uint32_t new_channels, Convert convert) {
    for (frame_image& f : frames) {
        const std::size_t count = std::size_t(f.width) * f.height;
        const uint8_t* in = f.pixels.data();
        uint8_t* out = f.pixels.data();
        // Each pixel passes through this buffer because `in` and `out` start at the same address.
        // Converting straight into `out` could overwrite bytes of the pixel still being read.
        uint8_t pixel[4];
        for (std::size_t i = 0; i < count; ++i, in += f.channels, out += new_channels) {
            convert(in, pixel);
            std::memcpy(out, pixel, new_channels);
        }
        // Drops the tail left over by the narrower output. The channel count is updated only after
        // the loop, because `in` steps by the old size.
        f.pixels.resize(count * new_channels);
        f.pixels.shrink_to_fit();
        f.channels = new_channels;
        f.color_type = new_type;
    }
}

// Grey output with `key` (or none, -1) for fully transparent pixels.
void to_grey(std::vector<frame_image>& frames, const pixel_reader& reader, int key) {
    rewrite_pixels(frames, zelkpng::kColorGrey, 1, [&](const uint8_t* in, uint8_t* out) {
        const uint32_t c = reader.rgba(in);
        // Transparent pixels take the key value. Callers pass -1 only when no pixel is
        // transparent. Opaque pixels take the red byte, which equals the grey because callers only
        // get here with all-grey content.
        out[0] = (c & 0xFF) == 0 ? uint8_t(key < 0 ? 0 : key) : uint8_t(c >> 24);
    });
    for (frame_image& f : frames) {
        f.palette_count = 0;
        set_grey_key(f, key);
    }
}

// Sort order of palette entries: alpha ascending, then count descending (ties by colour, so the
// order is reproducible).
bool palette_entry_before(const color_table::entry& a, const color_table::entry& b) {
    // For example, alphas 0 and 255 put the transparent entry first. Two opaque colours with
    // counts 50 and 80 put the one with 80 first.
    if ((a.rgba & 0xFF) != (b.rgba & 0xFF)) return (a.rgba & 0xFF) < (b.rgba & 0xFF);
    if (a.count != b.count) return a.count > b.count;
    return a.rgba < b.rgba;
}

// Needs a table that has not overflowed, so there are at most 256 entries even after the optional
// transparent one, and every index fits in a byte.
void to_palette(std::vector<frame_image>& frames, const pixel_reader& reader, pixel_facts& facts) {
    auto& entries = facts.table.entries();
    // Without a transparent colour the writer still gets a transparent index to use as its key.
    if (!facts.has_transparent && entries.size() < kPaletteMax) {
        const uint8_t n = uint8_t(entries.size());
        // The added entry has alpha 0 and a count of 0, so sorting puts it among the first
        // entries.
        entries.push_back({pack_rgba(n, n, n, 0), 0});
    }
    std::sort(entries.begin(), entries.end(), palette_entry_before);
    // Sorting has moved the entries, so the slots must be rebuilt before index_of maps pixels to
    // their new positions.
    facts.table.reindex();
    rewrite_pixels(frames, zelkpng::kColorPalette, 1,
                   [&](const uint8_t* in, uint8_t* out) { out[0] = uint8_t(facts.table.index_of(reader.rgba(in))); });
    int32_t trns_count = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if ((entries[i].rgba & 0xFF) != 255) trns_count = int32_t(i) + 1;
    for (frame_image& f : frames) {
        // Every frame gets the same palette and tRNS. Bytes past the entries stay 255.
        std::memset(f.palette, 255, sizeof f.palette);
        std::memset(f.trns, 255, sizeof f.trns);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            f.palette[3 * i] = uint8_t(entries[i].rgba >> 24);
            f.palette[3 * i + 1] = uint8_t(entries[i].rgba >> 16);
            f.palette[3 * i + 2] = uint8_t(entries[i].rgba >> 8);
            f.trns[i] = uint8_t(entries[i].rgba);
        }
        f.palette_count = int32_t(entries.size());
        f.trns_count = trns_count;
    }
}

// Every frame as RGBA (the only conversion that makes pixels larger, so into new blocks).
void widen_to_rgba(std::vector<frame_image>& frames, const pixel_reader& reader) {
    // Each frame gets a fresh buffer of width × height × 4 bytes, filled through the reader, so
    // keyed or transparent pixels become 0, 0, 0, 0. The palette and tRNS counts are cleared
    // because alpha now lives in the pixels.
    for (frame_image& f : frames) {
        const std::size_t count = std::size_t(f.width) * f.height;
        std::vector<uint8_t> rgba(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            const uint32_t c = reader.rgba(f.pixels.data() + i * f.channels);
            for (int k = 0; k < 4; ++k) rgba[i * 4 + k] = uint8_t(c >> (24 - 8 * k));
        }
        f.pixels.swap(rgba);
        f.channels = 4;
        f.color_type = zelkpng::kColorRgba;
        f.palette_count = 0;
        f.trns_count = 0;
    }
}

// Grey when every pixel allows it and, with transparency, a grey key is free; else a palette
// (which keeps every alpha) when the colours fit one.
void grey_or_palette(std::vector<frame_image>& frames, const pixel_reader& reader, pixel_facts& facts) {
    // Without transparency the grey output needs no key, so -1 is acceptable. With transparency
    // and all 256 opaque greys in use, only the palette remains.
    const int key = first_unused(facts.grey_used);
    if (!facts.has_transparent || key >= 0)
        to_grey(frames, reader, key);
    else
        to_palette(frames, reader, facts);
}

void downconvert_rgba_frames(std::vector<frame_image>& frames) {
    // All frames are read with the first frame's type and channel count.
    const pixel_reader reader(frames[0]);
    pixel_facts facts = gather_facts(frames, reader);
    const std::size_t n = facts.table.size();
    // More than 256 colours rules out a palette. Grey content becomes grey-alpha, keeping every
    // alpha, by taking the blue and alpha bytes. Otherwise, if alpha is only 0 or 255, the frames
    // become RGB with a free multiple-of-16 colour as the key. In any other case the frames stay
    // RGBA.
    if (facts.table.overflowed()) {
        if (facts.all_grey) {
            rewrite_pixels(frames, zelkpng::kColorGreyAlpha, 2, [](const uint8_t* in, uint8_t* out) {
                out[0] = in[2];
                out[1] = in[3];
            });
        } else if (facts.binary_alpha) {
            const int key = first_unused(facts.rgb_used);
            // No free key colour, so the frames stay RGBA.
            if (key < 0) return;
            const uint8_t kr = uint8_t((key / 256) * 16), kg = uint8_t(((key / 16) % 16) * 16),
                          kb = uint8_t((key % 16) * 16);
            rewrite_pixels(frames, zelkpng::kColorRgb, 3, [&](const uint8_t* in, uint8_t* out) {
                if (in[3] == 0) {
                    out[0] = kr, out[1] = kg, out[2] = kb;
                } else {
                    out[0] = in[0], out[1] = in[1], out[2] = in[2];
                }
            });
            for (frame_image& f : frames) set_rgb_key(f, key);
        }
        return;
    }
    // With at most 256 colours a palette always works. Grey output is tried only for grey content
    // with alpha 0 or 255 and more than 128 colours. For example, 200 greys plus transparency
    // become grey with a free grey key.
    if (facts.binary_alpha && facts.all_grey && n > 128)
        grey_or_palette(frames, reader, facts);
    else
        to_palette(frames, reader, facts);
}

void downconvert_rgb_frames(std::vector<frame_image>& frames) {
    const pixel_reader reader(frames[0]);
    pixel_facts facts = gather_facts(frames, reader);
    // Too many colours, so the frames stay RGB. Otherwise the choice matches RGBA without an alpha
    // test, since RGB pixels read only as transparent or opaque.
    if (facts.table.overflowed()) return;
    if (facts.all_grey && facts.table.size() > 128)
        grey_or_palette(frames, reader, facts);
    else
        to_palette(frames, reader, facts);
}

void downconvert_grey_alpha_frames(std::vector<frame_image>& frames) {
    const pixel_reader reader(frames[0]);
    pixel_facts facts = gather_facts(frames, reader);
    if (facts.table.overflowed()) return;
    // Grey-alpha content is always grey, so only the alpha decides. Partial alpha would be lost in
    // grey output, so those frames get a palette.
    if (facts.binary_alpha)
        grey_or_palette(frames, reader, facts);
    else
        to_palette(frames, reader, facts);
}

// Turns palette frames into grey only if every used index is fully transparent or an opaque grey
// and, with transparency, a grey value is free for the key. Otherwise the frames are left as they
// are. Index use is counted over all frames, but colours come from the first frame's palette and
// tRNS.
void downconvert_palette_frames(std::vector<frame_image>& frames) {
    const frame_image& f0 = frames[0];
    std::array<uint64_t, 256> uses{};
    for (const frame_image& f : frames)
        for (uint8_t index : f.pixels) ++uses[index];
    std::array<bool, 256> grey_used{};
    bool transparent_used = false;
    for (int i = 0; i < 256; ++i) {
        if (uses[i] == 0) continue;
        const bool in_palette = i < f0.palette_count;
        // Indices past palette_count read as the grey equal to the index.
        const uint8_t r = in_palette ? f0.palette[3 * i] : uint8_t(i);
        const uint8_t g = in_palette ? f0.palette[3 * i + 1] : uint8_t(i);
        const uint8_t b = in_palette ? f0.palette[3 * i + 2] : uint8_t(i);
        const uint8_t a = i < f0.trns_count ? f0.trns[i] : 255;
        if (a == 0) {
            transparent_used = true;
        } else if (a == 255 && r == g && g == b) {
            grey_used[r] = true;
        } else {
            return;  // a colour or a translucent entry: the animation stays a palette
        }
    }
    const int key = first_unused(grey_used);
    // Transparent pixels would need a key, and none is free.
    if (transparent_used && key < 0) return;
    std::array<uint8_t, 256> grey_of{};
    for (int i = 0; i < 256; ++i) {
        const bool transparent = i < f0.trns_count && f0.trns[i] == 0;
        // The green byte serves as the grey because every used opaque entry has equal channels.
        // Transparent entries map to the key.
        grey_of[i] = transparent ? uint8_t(key < 0 ? 0 : key) : (i < f0.palette_count ? f0.palette[3 * i + 1] : uint8_t(i));
    }
    for (frame_image& f : frames) {
        // Index bytes become grey bytes one for one, so the buffer size and the single channel
        // stay the same.
        for (uint8_t& p : f.pixels) p = grey_of[p];
        f.color_type = zelkpng::kColorGrey;
        f.palette_count = 0;
        set_grey_key(f, key);
    }
}

// Counts are clamped to 0..256 before memcmp, so the compared length stays within 256 entries. For
// grey or RGB frames this compares their keys.
bool same_palette_and_trns(const frame_image& a, const frame_image& b) {
    return a.palette_count == b.palette_count && a.trns_count == b.trns_count &&
           std::memcmp(a.palette, b.palette, 3 * std::size_t(std::clamp(a.palette_count, 0, 256))) == 0 &&
           std::memcmp(a.trns, b.trns, std::size_t(std::clamp(a.trns_count, 0, 256))) == 0;
}

// Bytes per pixel of `to` when converting from `from` is offered, else 0.
uint32_t upconverted_channels(uint32_t from, uint32_t to) {
    // Each of the four other types widens to RGBA, and grey also widens to grey-alpha or RGB. Any
    // other pair yields 0, and upconvert_frames skips that frame.
    const bool known = from == zelkpng::kColorGrey || from == zelkpng::kColorRgb || from == zelkpng::kColorPalette ||
                       from == zelkpng::kColorGreyAlpha;
    if (to == zelkpng::kColorRgba && known) return 4;
    if (from == zelkpng::kColorGrey && to == zelkpng::kColorGreyAlpha) return 2;
    if (from == zelkpng::kColorGrey && to == zelkpng::kColorRgb) return 3;
    return 0;
}

}  // namespace

bool frames_equal(const frame_image& a, const frame_image& b) {
    // Only sizes and raw bytes are compared. Frames with equal bytes but different types, palettes
    // or keys still count as equal.
    return a.width == b.width && a.height == b.height && a.channels == b.channels && a.pixels == b.pixels;
}

// Returns 0 for no frames. Returns RGBA when a palette or tRNS differs from the first frame's, or
// when palette and non-palette frames mix. Returns the shared palette type when every frame is a
// palette. Otherwise returns the bitwise OR of all types.
uint32_t common_frame_color_type(const std::vector<frame_image>& frames) {
    if (frames.empty()) return 0;
    bool palette_seen = false, other_seen = false, same = true;
    uint32_t combined = 0;
    for (const frame_image& f : frames) {
        (f.color_type == zelkpng::kColorPalette ? palette_seen : other_seen) = true;
        same = same && same_palette_and_trns(f, frames[0]);
        combined |= f.color_type;
    }
    // Differing tRNS also forces RGBA for grey or RGB frames, for example two grey frames with
    // different grey keys.
    if (!same || (palette_seen && other_seen)) return zelkpng::kColorRgba;
    return palette_seen ? frames[0].color_type : combined;
}

// Zeroes the colour bytes of fully transparent RGBA and grey-alpha pixels and leaves other types
// untouched. This matches how pixel_reader reads them and lets frames_equal see transparent pixels
// with different hidden colours as equal.
void clear_transparent_pixels(frame_image& frame) {
    const std::size_t count = std::size_t(frame.width) * frame.height;
    uint8_t* p = frame.pixels.data();
    if (frame.color_type == zelkpng::kColorRgba) {
        for (std::size_t i = 0; i < count; ++i, p += 4)
            if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    } else if (frame.color_type == zelkpng::kColorGreyAlpha) {
        for (std::size_t i = 0; i < count; ++i, p += 2)
            if (p[1] == 0) p[0] = 0;
    }
}

bool add_frame_delays(uint32_t& a_num, uint32_t& a_den, uint32_t b_num, uint32_t b_den) {
    // A denominator of 0 counts as 100, as in APNG frame delays.
    const uint64_t ad = a_den == 0 ? 100 : a_den, bd = b_den == 0 ? 100 : b_den;
    uint64_t num, den;
    // Equal denominators, including both being 0, just add the numerators and keep the denominator
    // as stored.
    if (a_den == b_den) {
        num = uint64_t(a_num) + b_num;
        den = a_den;
    } else {
        // For example, 1/10 plus 3/100 gives 3 * 10 + 100 * 1 = 130 over 1000, which reduces to
        // 13/100.
        num = uint64_t(b_num) * ad + bd * a_num;
        den = bd * ad;
    }
    // Reduction runs after a cross-multiply or when the sum overflows 16 bits. For example,
    // 40000/0 plus 30000/0 gives 70000 over a denominator that becomes 100, which reduces to
    // 700/1.
    if (a_den != b_den || num > 0xFFFF) {
        if (den == 0) den = 100;
        const uint64_t g = std::gcd(num, den);
        num /= g;
        den /= g;
    }
    // Fails when the result still needs more than 16 bits, leaving a_num and a_den unchanged.
    if (num > 0xFFFF || den > 0xFFFF) return false;
    a_num = uint32_t(num);
    a_den = uint32_t(den);
    return true;
}

// Frames before `start` are untouched, and fewer than two frames from `start` on means nothing to
// do.
void merge_duplicate_frames(std::vector<frame_image>& frames, std::size_t start) {
    if (frames.size() < start + 2) return;
    std::size_t kept = start;  // the last frame kept so far
    for (std::size_t next = start + 1; next < frames.size(); ++next) {
        frame_image& later = frames[next];
        uint32_t num = later.delay_num, den = later.delay_den;
        // The later frame replaces the kept one and carries the summed delay, so its other fields
        // win. If the delays cannot be summed within 16 bits, the equal frame is kept separately.
        if (frames_equal(frames[kept], later) && add_frame_delays(num, den, frames[kept].delay_num, frames[kept].delay_den)) {
            later.delay_num = num;
            later.delay_den = den;
            // `kept` does not advance, so further equal frames keep adding to the same delay.
            frames[kept] = std::move(later);
        } else {
            ++kept;
            // Moves the frame down over the gaps left by merges.
            if (kept != next) frames[kept] = std::move(later);
        }
    }
    // For example, frames A, A, B from start 0 with 1/10 each become A with 2/10 and B.
    frames.resize(kept + 1);
}

void downconvert_frames(std::vector<frame_image>& frames) {
    if (frames.empty()) return;
    // Dispatches on the first frame's type. Grey frames and any other types are left unchanged.
    switch (frames[0].color_type) {
        case zelkpng::kColorRgba: downconvert_rgba_frames(frames); break;
        case zelkpng::kColorRgb: downconvert_rgb_frames(frames); break;
        case zelkpng::kColorGreyAlpha: downconvert_grey_alpha_frames(frames); break;
        case zelkpng::kColorPalette: downconvert_palette_frames(frames); break;
        default: break;
    }
}

// Returns false for no frames, or when grey output cannot be reached. In that case the frames are
// left as they were.
bool fit_frames_to_profile(std::vector<frame_image>& frames, bool grey_profile) {
    if (frames.empty()) return false;
    const uint32_t type = frames[0].color_type;
    if ((type == zelkpng::kColorGrey || type == zelkpng::kColorGreyAlpha) == grey_profile) return true;
    const pixel_reader reader(frames[0]);
    if (!grey_profile) {
        // Grey frames under an RGB profile: a palette, or RGBA when the colours do not fit one.
        pixel_facts facts = gather_facts(frames, reader);
        if (facts.table.overflowed())
            widen_to_rgba(frames, reader);
        else
            to_palette(frames, reader, facts);
        return true;
    }
    // Colour types under a GRAY profile: only grey content can follow it, with every alpha kept.
    if (type == zelkpng::kColorPalette) {
        downconvert_palette_frames(frames);
        // Succeeds only if downconvert_palette_frames actually produced grey.
        return frames[0].color_type == zelkpng::kColorGrey;
    }
    pixel_facts facts = gather_facts(frames, reader);
    if (!facts.all_grey) return false;
    const int key = first_unused(facts.grey_used);
    if (facts.binary_alpha && (!facts.has_transparent || key >= 0)) {
        to_grey(frames, reader, key);
        return true;
    }
    // The type here is RGB or RGBA. Grey RGB content reads only as opaque or transparent, so it
    // reaches this point only when no grey key is free. Only RGBA can then keep its alpha, as
    // grey-alpha.
    if (type != zelkpng::kColorRgba) return false;
    rewrite_pixels(frames, zelkpng::kColorGreyAlpha, 2, [](const uint8_t* in, uint8_t* out) {
        // The blue byte is the grey, because the content is all grey.
        out[0] = in[2];
        out[1] = in[3];
    });
    return true;
}

void upconvert_frames(std::vector<frame_image>& frames, uint32_t target_type) {
    for (frame_image& f : frames) {
        const uint32_t channels = upconverted_channels(f.color_type, target_type);
        if (channels == 0) continue;
        const bool grey_key = f.color_type == zelkpng::kColorGrey && f.trns_count >= 2;
        const bool rgb_key = f.color_type == zelkpng::kColorRgb && f.trns_count >= 6;
        // These are the low bytes of the 16-bit tRNS samples. They are used only when a key flag
        // is set.
        const uint8_t key[3] = {f.trns[1], f.trns[3], f.trns[5]};
        const std::size_t count = std::size_t(f.width) * f.height;
        std::vector<uint8_t> pixels(count * channels);
        const uint8_t* in = f.pixels.data();
        uint8_t* out = pixels.data();
        for (std::size_t i = 0; i < count; ++i, in += f.channels, out += channels) {
            uint8_t r, g, b, a = 255;
            switch (f.color_type) {
                case zelkpng::kColorGrey:
                    r = g = b = in[0];
                    if (grey_key && in[0] == key[0]) a = 0;
                    break;
                case zelkpng::kColorRgb:
                    r = in[0], g = in[1], b = in[2];
                    if (rgb_key && r == key[0] && g == key[1] && b == key[2]) a = 0;
                    break;
                case zelkpng::kColorPalette:
                    r = f.palette[3 * in[0]], g = f.palette[3 * in[0] + 1], b = f.palette[3 * in[0] + 2];
                    // Entries at or past trns_count stay opaque.
                    if (in[0] < f.trns_count) a = f.trns[in[0]];
                    break;
                default: r = g = b = in[0], a = in[1]; break;  // grey with alpha
            }
            const uint8_t rgba[4] = {r, g, b, a};
            // Grey-alpha output keeps the grey and alpha. Three channels drop alpha, and four keep
            // every byte.
            if (channels == 2) {
                out[0] = r;
                out[1] = a;
            } else {
                std::memcpy(out, rgba, channels);
            }
        }
        f.pixels.swap(pixels);
        f.channels = channels;
        f.color_type = target_type;
        f.palette_count = 0;
        std::memset(f.palette, 255, sizeof f.palette);
        // Alpha now lives in the pixels or is dropped, so the palette and any key are cleared.
        set_grey_key(f, -1);
        // Grey to RGB keeps its transparent pixels through the RGB key of the same grey.
        if (grey_key && target_type == zelkpng::kColorRgb) {
            const uint8_t rgb_key_bytes[6] = {0, key[0], 0, key[0], 0, key[0]};
            std::memcpy(f.trns, rgb_key_bytes, sizeof rgb_key_bytes);
            f.trns_count = 6;
        }
    }
}

void add_trns_key(std::vector<frame_image>& frames) {
    // Acts only when the first frame has no tRNS. It sets the lowest value that no pixel of any
    // frame uses as the key of every frame. If no value is free, the frames stay without a key.
    // Other types are unchanged.
    if (frames.empty() || frames[0].trns_count != 0) return;
    if (frames[0].color_type == zelkpng::kColorGrey) {
        std::array<bool, 256> used{};
        for (const frame_image& f : frames)
            for (uint8_t v : f.pixels) used[v] = true;
        const int key = first_unused(used);
        if (key >= 0)
            for (frame_image& f : frames) set_grey_key(f, key);
    } else if (frames[0].color_type == zelkpng::kColorRgb) {
        // Only colours whose channels are all multiples of 16 are tracked, so a key is found
        // unless all 4096 such colours appear.
        std::array<bool, 4096> used{};
        for (const frame_image& f : frames) {
            const uint8_t* p = f.pixels.data();
            for (std::size_t i = 0, n = std::size_t(f.width) * f.height; i < n; ++i, p += 3)
                if ((p[0] & 15) == 0 && (p[1] & 15) == 0 && (p[2] & 15) == 0)
                    used[(p[0] >> 4) * 256 + (p[1] >> 4) * 16 + (p[2] >> 4)] = true;
        }
        const int key = first_unused(used);
        if (key >= 0)
            for (frame_image& f : frames) set_rgb_key(f, key);
    }
}
