// Choice of the row filters: fixed types, the caller's list, two heuristics over the filtered
// bytes, and trial compressions that measure each candidate row with the zlib-interface deflate
// streams (each row deflated alone, or sized against a running stream of the rows chosen so far).
// Also the preparation of the rows: bit padding and the Adam7 passes.
#include <cstring>

#include "zelkpng_encoder_internal.h"
#include "zlib_stream.h"

namespace zelkpng {
namespace {

using OwnedBytes = MallocArray<uint8_t>;
// Every buffer made here is checked for null right after this call, which is how allocation
// failure reaches the caller as kOutOfMemory.
OwnedBytes allocate_bytes(uint64_t size) { return allocate_array<uint8_t>(size); }

// All trial streams use raw deflate with method 8 and memory level 9.
constexpr int trial_memory_level = 9;
// The five PNG filter types, 0 to 4; candidate buffers and every trial loop range over them.
constexpr unsigned filter_type_count = 5;

// What decides each row's filter type: plan_filters picks one chooser, and filter_rows dispatches
// on it.
enum class Chooser { fixed, caller, minimum_sum, entropy, row_trials, stream_trials };

// Level and strategy are given to the stream's init; the four tuning values go to tune_deflate.
struct TrialSetup {
    int level = 1;
    int strategy = zstream::zs_rle;
    int good = 0, lazy = 0, nice = 0, chain = 0;
};

// fixed_type is read only for Chooser::fixed, and trial only for the two trial choosers.
struct FilterPlan {
    Chooser chooser = Chooser::fixed;
    unsigned fixed_type = 0;
    TrialSetup trial;
};

void set_tuning(TrialSetup& t, int good, int lazy, int nice, int chain) {
    t.good = good;
    t.lazy = lazy;
    t.nice = nice;
    t.chain = chain;
}

// Maps a strategy and the image's tuning to what chooses the rows and how trials are set up.
// False for an unknown strategy.
bool plan_filters(uint32_t strategy, const DeflateTuning& tuning, FilterPlan& plan) {
    // Mode 1 tunes row trials and mode 2 tunes stream trials; with any other mode every trial
    // takes the literal values passed below.
    const bool row_tuned = tuning.mode == 1, stream_tuned = tuning.mode == 2;
    auto image_values = [&](TrialSetup& t) { set_tuning(t, tuning.good, tuning.lazy, tuning.lazy, tuning.chain); };
    // Fills the plan for a trial chooser; use_image selects the image's tuning instead of the four
    // literal values.
    auto trials = [&](Chooser chooser, int level, int strat, bool use_image, int good, int lazy, int nice, int chain) {
        plan.chooser = chooser;
        plan.trial.level = level;
        plan.trial.strategy = strat;
        if (use_image) {
            image_values(plan.trial);
        } else {
            set_tuning(plan.trial, good, lazy, nice, chain);
        }
    };
    // Ids 0 to 4 are the filter types themselves and never depend on the tuning.
    if (strategy <= 4) {
        plan.chooser = Chooser::fixed;
        plan.fixed_type = strategy;
        return true;
    }
    if (strategy == kFilterCallerRows) {
        plan.chooser = Chooser::caller;
        return true;
    }
    // Tuning mode 1 turns the heuristics, the running-stream trials and every id above 14 into
    // row trials at level 1 with RLE and the image's values.
    bool redirected = row_tuned && (strategy == kFilterMinimumSum || strategy == kFilterEntropy ||
                                    (strategy >= kFilterStreamTrialsLevel9 && strategy <= kFilterStreamTrialsRleLight) ||
                                    strategy > kFilterRowTrialsRleMinimal);
    // Example: with mode 1, kFilterEntropy (8) and kFilterStreamTrialsRle (11) both become
    // kFilterRowTrialsRle (9), so they take the row_tuned branch with the image's values.
    if (redirected) strategy = kFilterRowTrialsRle;
    switch (strategy) {
    case kFilterMinimumSum:
        plan.chooser = Chooser::minimum_sum;
        return true;
    case kFilterEntropy:
        plan.chooser = Chooser::entropy;
        return true;
    case kFilterRowTrialsLevel9:
        trials(Chooser::row_trials, 9, zstream::zs_filtered, row_tuned, 4, 32, 32, 25);
        return true;
    case kFilterRowTrialsRle:
        trials(Chooser::row_trials, 1, zstream::zs_rle, row_tuned, 4, 32, 32, 25);
        return true;
    case kFilterStreamTrialsLevel9:
        trials(Chooser::stream_trials, 9, zstream::zs_filtered, stream_tuned, 4, 32, 32, 25);
        return true;
    case kFilterStreamTrialsRle:
        trials(Chooser::stream_trials, 1, zstream::zs_rle, stream_tuned, 4, 32, 32, 25);
        return true;
    case kFilterStreamTrialsRleLight:
        trials(Chooser::stream_trials, 1, zstream::zs_rle, stream_tuned, 1, 8, 8, 24);
        return true;
    case kFilterRowTrialsRleLight:
        trials(Chooser::row_trials, 1, zstream::zs_rle, row_tuned, 1, 8, 8, 24);
        return true;
    case kFilterRowTrialsRleMinimal:
        // The minimal row trial ignores the tuning in every mode.
        trials(Chooser::row_trials, 1, zstream::zs_rle, false, 1, 1, 1, 1);
        return true;
    default:
        // Only ids above 14 reach here, and only without mode 1, which redirected them; with mode
        // 2 they become stream trials on the image's tuning, otherwise the strategy is refused.
        if (strategy > kFilterRowTrialsRleMinimal && stream_tuned) {
            trials(Chooser::stream_trials, 1, zstream::zs_rle, true, 0, 0, 0, 0);
            return true;
        }
        return false;
    }
}

// Count of significant bits: 0 for 0, 1 for 1, 9 for 256.
int bit_length(uint64_t v) {
    int bits = 0;
    while (v) ++bits, v >>= 1;
    return bits;
}

// Window for `span` bytes of input: its bit length clamped to 9..15, negated, since zlib's
// interface selects a raw stream with a negative value. Example: 300 bytes give 9 bits, so -9;
// 100000 bytes give 17, clamped to -15.
int trial_window_bits(uint64_t span) {
    int bits = bit_length(span);
    return -(bits < 9 ? 9 : bits > 15 ? 15 : bits);
}

// Type 0 rows sum their bytes as unsigned. Other types count bytes of 128 and above as 255 - c, so
// 0xFE counts 1 and 0x80 counts 127. The smallest total wins.
uint64_t minimum_sum(const uint8_t* c, size_t n, unsigned type) {
    uint64_t sum = 0;
    if (type == 0) {
        for (size_t i = 0; i < n; ++i) sum += c[i];
    } else {
        for (size_t i = 0; i < n; ++i) sum += c[i] < 128 ? c[i] : 255 - c[i];
    }
    return sum;
}

// Sum over the byte histogram (plus one count for the filter type) of c * L + 2 * (c - 2^L),
// L = floor(log2 c).
uint64_t entropy_score(const uint8_t* c, size_t n, unsigned type) {
    // The type byte is counted because it is written in front of each row.
    uint64_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[c[i]];
    ++count[type];
    uint64_t score = 0;
    for (uint64_t v : count) {
        if (v == 0) continue;
        // l is floor(log2 v). Example: a count of 5 gives l = 2 and adds 5*2 + 2*(5-4) = 12 to the
        // score.
        int l = bit_length(v) - 1;
        score += v * static_cast<uint64_t>(l) + 2 * (v - (uint64_t{1} << l));
    }
    return score;
}

// A raw-deflate trial stream, ended when it goes out of scope if it holds a state of its own.
struct TrialStream {
    // Zero-initialised, so the state pointer is null until a successful init or copy.
    zstream::zlib_stream s{};
    bool owns_state = false;
    ~TrialStream() {
        if (owns_state && s.state) zstream::end_deflate_stream(&s);
    }
    // Ownership follows the result, so a stream whose init failed is never ended.
    bool init(const TrialSetup& t, int window_bits) {
        owns_state = zstream::init_deflate_stream(&s, t.level, zstream::zs_deflated, window_bits, trial_memory_level,
                                                  t.strategy, zstream::zs_version,
                                                  static_cast<int>(sizeof(zstream::zlib_stream))) == zstream::zs_ok;
        return owns_state;
    }
    // An allocating copy; a failed one may leave the source's state pointer behind, which is not ours.
    bool copy_from(TrialStream& source) {
        owns_state = zstream::copy_deflate_stream(&s, &source.s, 1) == zstream::zs_ok;
        return owns_state;
    }
    // Row trials call this before every candidate; stream trials call it once on the running
    // stream, before the probe is copied from it.
    void tune(const TrialSetup& t) { zstream::tune_deflate(&s, t.good, t.lazy, t.nice, t.chain); }
};

// The per-row work of the adaptive strategies: candidate rows of the five types, and, when
// transparent pixels are cleaned, the working copy of the rows and the row as it came.
class RowFilterer {
public:
    // `rows` is written only through row(), and only prepare writes, which runs only with `clean`;
    // with `clean` set, row() points into the copy work_.
    RowFilterer(const uint8_t* rows, size_t linebytes, size_t bytewidth, bool clean, bool sub_paeth)
        : rows_(rows), linebytes_(linebytes), bytewidth_(bytewidth), clean_(clean), sub_paeth_(sub_paeth) {}

    // With cleaning, work_ keeps all h rows, because each cleaned row is the row above for the
    // next one and must stay as it was chosen.
    bool allocate(uint32_t h) {
        candidates_ = allocate_bytes(uint64_t{filter_type_count} * linebytes_);
        if (!candidates_) return false;
        if (!clean_) return true;
        work_ = allocate_bytes(uint64_t{h} * linebytes_);
        original_ = allocate_bytes(linebytes_);
        if (!work_ || !original_) return false;
        std::memcpy(work_.get(), rows_, static_cast<size_t>(uint64_t{h} * linebytes_));
        return true;
    }

    // Call once per row in ascending y, after the previous row's settle, so above() sees that row
    // cleaned for its chosen type. original_ keeps the uncleaned bytes that every type starts
    // from.
    void start_row(uint32_t y) {
        y_ = y;
        if (clean_) std::memcpy(original_.get(), row(y), linebytes_);
    }
    // Fills candidate `type` for the current row (cleaning the row for that type first).
    const uint8_t* make_candidate(unsigned type) {
        // Each call cleans again from original_, so candidates never see each other's changes; the
        // row is left cleaned for the last type made.
        uint8_t* cur = row(y_);
        if (clean_) prepare(cur, type);
        uint8_t* c = candidate(type);
        apply_row_filter(c, cur, above(), linebytes_, bytewidth_, type);
        return c;
    }
    // Leaves the current row cleaned for the chosen type (it is the next row's row above) and
    // returns the chosen candidate, filtered again when `refilter` is set.
    const uint8_t* settle(unsigned type, bool refilter) {
        // Needed because the trial loops leave the row cleaned for the last type tried: 4 in the
        // ascending loops, 0 in the stream trials' descending loop.
        if (clean_) prepare(row(y_), type);
        if (refilter) return make_candidate(type);
        return candidate(type);
    }
    // Candidate buffers lie type after type, linebytes apart.
    uint8_t* candidate(unsigned type) { return candidates_.get() + type * linebytes_; }

private:
    uint8_t* row(uint32_t y) {
        return clean_ ? work_.get() + uint64_t{y} * linebytes_ : const_cast<uint8_t*>(rows_ + uint64_t{y} * linebytes_);
    }
    // Null for the first row, which apply_row_filter treats as a row of zeros.
    const uint8_t* above() { return y_ == 0 ? nullptr : row(y_ - 1); }
    // Cleans relative to the original row. Type 0 zeroes the colour of every pixel whose alpha is
    // 0 (4-byte RGBA pixels, the only mode cleaning runs for); the other types give such pixels
    // the colour the filter predicts.
    void prepare(uint8_t* cur, unsigned type) {
        std::memcpy(cur, original_.get(), linebytes_);
        if (type == 0) {
            for (size_t i = 0; i + 3 < linebytes_; i += 4)
                if (cur[i + 3] == 0) cur[i] = cur[i + 1] = cur[i + 2] = 0;
        } else {
            predict_transparent_pixels(cur, above(), linebytes_, type, sub_paeth_);
        }
    }

    const uint8_t* rows_;
    size_t linebytes_, bytewidth_;
    bool clean_, sub_paeth_;
    uint32_t y_ = 0;
    OwnedBytes candidates_, work_, original_;
};

// Every row with its type from `types`, or with `fixed_type` when `types` is null.
void filter_fixed(uint8_t* out, const uint8_t* rows, uint32_t h, size_t linebytes, size_t bytewidth,
                  const uint8_t* types, unsigned fixed_type) {
    // Each output row is linebytes + 1 bytes, the type byte and then the filtered row; the row
    // above is the unfiltered input row.
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* o = out + uint64_t{y} * (linebytes + 1);
        const uint8_t* r = rows + uint64_t{y} * linebytes;
        unsigned type = types ? types[y] : fixed_type;
        o[0] = static_cast<uint8_t>(type);
        apply_row_filter(o + 1, r, y == 0 ? nullptr : r - linebytes, linebytes, bytewidth, type);
    }
}

// Type 0 seeds the best and later types need a strictly better score, so ties keep the lower type.
// Minimum sum keeps the smallest score, entropy the largest.
uint32_t filter_by_score(uint8_t* out, RowFilterer& rf, uint32_t h, size_t linebytes, bool entropy) {
    for (uint32_t y = 0; y < h; ++y) {
        rf.start_row(y);
        unsigned best = 0;
        uint64_t best_score = 0;
        for (unsigned t = 0; t < filter_type_count; ++t) {
            const uint8_t* c = rf.make_candidate(t);
            uint64_t score = entropy ? entropy_score(c, linebytes, t) : minimum_sum(c, linebytes, t);
            bool better = entropy ? score > best_score : score < best_score;
            if (t == 0 || better) best = t, best_score = score;
        }
        uint8_t* o = out + uint64_t{y} * (linebytes + 1);
        o[0] = static_cast<uint8_t>(best);
        std::memcpy(o + 1, rf.settle(best, false), linebytes);
    }
    return kOk;
}

uint32_t filter_by_row_trials(uint8_t* out, RowFilterer& rf, uint32_t h, size_t linebytes, const TrialSetup& setup) {
    // avail_in is 32-bit, so one row must fit in it.
    if (linebytes > UINT32_MAX) return kSizeOverflow;
    TrialStream ts;
    if (!ts.init(setup, trial_window_bits(linebytes))) return kOutOfMemory;
    // Room for a whole row compressed with finish, so each trial completes in a single step.
    uint32_t scratch_size = zstream::deflate_output_bound(&ts.s, static_cast<uint32_t>(linebytes));
    OwnedBytes scratch = allocate_bytes(scratch_size);
    if (!scratch) return kOutOfMemory;
    for (uint32_t y = 0; y < h; ++y) {
        rf.start_row(y);
        unsigned best = 0;
        uint32_t best_size = 0;
        for (unsigned t = 0; t < filter_type_count; ++t) {
            const uint8_t* c = rf.make_candidate(t);
            ts.tune(setup);
            ts.s.next_in = c;
            ts.s.avail_in = static_cast<uint32_t>(linebytes);
            ts.s.next_out = scratch.get();
            ts.s.avail_out = scratch_size;
            // The output is discarded and only total_out counts; the reset below clears it and the
            // stream's history, so each candidate is measured alone.
            zstream::deflate_step(&ts.s, zstream::zs_finish);
            uint32_t size = ts.s.total_out;
            zstream::reset_deflate_stream(&ts.s);
            // Strict comparison: when sizes are equal, the lower type stays.
            if (t == 0 || size < best_size) best = t, best_size = size;
        }
        uint8_t* o = out + uint64_t{y} * (linebytes + 1);
        o[0] = static_cast<uint8_t>(best);
        std::memcpy(o + 1, rf.settle(best, false), linebytes);
    }
    return kOk;
}

uint32_t filter_by_stream_trials(uint8_t* out, RowFilterer& rf, uint32_t h, size_t linebytes,
                                 const TrialSetup& setup) {
    // Each row given to deflate includes its type byte.
    if (linebytes + 1 > UINT32_MAX) return kSizeOverflow;
    uint32_t row_size = static_cast<uint32_t>(linebytes + 1);
    TrialStream running, probe;
    // The window is sized from the whole filtered output, since the running stream sees every row.
    // Example: 100 rows of 201 bytes give 20100, so -15.
    if (!running.init(setup, trial_window_bits(uint64_t{h} * row_size))) return kOutOfMemory;
    running.tune(setup);
    if (!probe.copy_from(running)) return kOutOfMemory;
    // The size-only step writes no block bytes; the scratch only gives its output a real home.
    uint32_t scratch_size = zstream::deflate_output_bound(&running.s, row_size);
    OwnedBytes scratch = allocate_bytes(scratch_size);
    if (!scratch) return kOutOfMemory;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* o = out + uint64_t{y} * row_size;
        rf.start_row(y);
        unsigned best = 0;
        uint32_t best_size = 0;
        bool first = true;
        // Types run from 4 down to 0, and the strict comparison keeps the first one tried, so ties
        // favour the higher type. Example: types 4 and 1 both at 37 bytes give 4.
        for (unsigned t = filter_type_count; t-- > 0;) {
            // Each candidate is built in place in the output row, type byte first, so the probe
            // reads exactly the bytes that would be written.
            o[0] = static_cast<uint8_t>(t);
            std::memcpy(o + 1, rf.make_candidate(t), linebytes);
            // The probe is put back to the running state before each candidate, so one candidate's
            // bytes never count toward the next.
            if (zstream::copy_deflate_stream(&probe.s, &running.s, 0) != zstream::zs_ok) return kOutOfMemory;
            probe.s.next_in = o;
            probe.s.avail_in = row_size;
            probe.s.next_out = scratch.get();
            probe.s.avail_out = scratch_size;
            zstream::deflate_step_size_only(&probe.s, zstream::zs_finish);
            if (first || probe.s.total_out < best_size) best = t, best_size = probe.s.total_out;
            first = false;
        }
        // Overwritten with the winner, because the last candidate written was type 0.
        o[0] = static_cast<uint8_t>(best);
        std::memcpy(o + 1, rf.settle(best, true), linebytes);
        running.s.next_in = o;
        running.s.avail_in = row_size;
        running.s.next_out = scratch.get();
        running.s.avail_out = scratch_size;
        // The chosen row enters the running stream without a flush, so the next row's trials see
        // it as history.
        zstream::deflate_step_size_only(&running.s, zstream::zs_no_flush);
    }
    return kOk;
}

// Gathers the pixels of the seven Adam7 passes (PNG standard, 8.2) into `out`, each pass packed
// without row padding from the byte offset layout.packed_start[pass].
void adam7_gather(uint8_t* out, const uint8_t* image, uint32_t w, const Adam7Layout& layout, uint32_t bpp) {
    for (int pass = 0; pass < 7; ++pass) {
        uint32_t pw = layout.pass_width[pass], ph = layout.pass_height[pass];
        uint8_t* dst = out + layout.packed_start[pass];
        for (uint32_t y = 0; y < ph; ++y) {
            uint64_t sy = kAdam7StartRow[pass] + uint64_t{y} * kAdam7RowStep[pass];
            for (uint32_t x = 0; x < pw; ++x) {
                uint64_t sx = kAdam7StartColumn[pass] + uint64_t{x} * kAdam7ColumnStep[pass];
                uint64_t src_pixel = sy * w + sx, dst_pixel = uint64_t{y} * pw + x;
                // Pixels of whole bytes are copied as bytes.
                if (bpp >= 8) {
                    size_t bytes = bpp / 8;
                    std::memcpy(dst + dst_pixel * bytes, image + src_pixel * bytes, bytes);
                    continue;
                }
                // Sub-byte pixels are copied bit by bit, most significant bit first. Example: 2
                // bits per pixel, source pixel 5 covers bits 10 and 11, in byte 1 at shifts 5 and
                // 4.
                for (uint32_t b = 0; b < bpp; ++b) {
                    uint64_t sbit = src_pixel * bpp + b, dbit = dst_pixel * bpp + b;
                    unsigned bit = (image[sbit >> 3] >> (7 - (sbit & 7))) & 1;
                    uint8_t mask = static_cast<uint8_t>(0x80 >> (dbit & 7));
                    // The bit is both set and cleared, so the result does not depend on what dst
                    // held before.
                    if (bit) dst[dbit >> 3] |= mask; else dst[dbit >> 3] &= static_cast<uint8_t>(~mask);
                }
            }
        }
    }
}

// Filters one image or pass of packed pixels, padding its rows to whole bytes first when needed.
uint32_t filter_packed(uint8_t* out, const uint8_t* packed, uint32_t w, uint32_t h, const PngColorMode& mode,
                       const PngEncoderSettings& settings, bool sub_paeth, const DeflateTuning& tuning) {
    uint32_t bpp = bits_per_pixel(mode);
    uint64_t row_bits = uint64_t{w} * bpp;
    // Whole-byte pixels, or rows that end on a byte boundary, are already laid out as scanlines.
    if (bpp >= 8 || row_bits % 8 == 0) return filter_rows(out, packed, w, h, mode, settings, sub_paeth, tuning);
    // Example: 3 pixels of 1 bit give row_bits 3 and linebytes 1; pad_rows spreads each row to 8
    // bits before filtering.
    uint64_t linebytes = (row_bits + 7) / 8;
    OwnedBytes padded = allocate_bytes(linebytes * h);
    if (!padded) return kOutOfMemory;
    pad_rows(padded.get(), packed, linebytes * 8, row_bits, h);
    return filter_rows(out, padded.get(), w, h, mode, settings, sub_paeth, tuning);
}

}  // namespace

uint32_t filter_rows(uint8_t* out, const uint8_t* rows, uint32_t w, uint32_t h, const PngColorMode& mode,
                     const PngEncoderSettings& settings, bool cleaning_for_sub_paeth, const DeflateTuning& tuning) {
    // The colour type and strategy are checked before the empty-image shortcut, so a bad setting
    // fails even for a zero-sized image.
    if (mode.color_type > 6) return kBadColorType;
    uint32_t bpp = bits_per_pixel(mode);
    if (bpp == 0) return kBadColorType;
    FilterPlan plan;
    if (!plan_filters(settings.filter_strategy, tuning, plan)) return kBadFilterStrategy;
    if (w == 0 || h == 0) return kOk;
    size_t linebytes = static_cast<size_t>((uint64_t{w} * bpp + 7) / 8);
    // The distance to the left neighbour used by Sub, Average and Paeth: 6 bytes at 48 bits per
    // pixel, and 1 byte for anything up to 8 bits.
    size_t bytewidth = (bpp + 7) / 8;

    if (plan.chooser == Chooser::fixed) {
        filter_fixed(out, rows, h, linebytes, bytewidth, nullptr, plan.fixed_type);
        return kOk;
    }
    if (plan.chooser == Chooser::caller) {
        // Every row needs a valid type from the caller's list; rows count from 0 in each call.
        if (!settings.row_filters || settings.row_filter_count < h) return kBadFilterStrategy;
        for (uint32_t y = 0; y < h; ++y)
            if (settings.row_filters[y] > 4) return kBadFilterStrategy;
        filter_fixed(out, rows, h, linebytes, bytewidth, settings.row_filters, 0);
        return kOk;
    }

    // Cleaning runs only for 8-bit RGBA without a colour key, since the cleaning code treats rows
    // as 4-byte pixels with alpha in byte 3.
    bool clean = settings.clean_transparent != 0 && mode.color_type == kColorRgba && mode.bit_depth == 8 &&
                 mode.key_defined == 0;
    RowFilterer rf(rows, linebytes, bytewidth, clean, cleaning_for_sub_paeth);
    if (!rf.allocate(h)) return kOutOfMemory;
    switch (plan.chooser) {
    case Chooser::minimum_sum: return filter_by_score(out, rf, h, linebytes, false);
    case Chooser::entropy: return filter_by_score(out, rf, h, linebytes, true);
    case Chooser::row_trials: return filter_by_row_trials(out, rf, h, linebytes, plan.trial);
    // Stream trials is the only chooser left at this point.
    default: return filter_by_stream_trials(out, rf, h, linebytes, plan.trial);
    }
}

uint32_t image_to_rows(uint8_t** out, size_t* out_size, const uint8_t* image, uint32_t w, uint32_t h,
                       const PngInfo& info, const PngEncoderSettings& settings, bool cleaning_for_sub_paeth,
                       const DeflateTuning& tuning) {
    *out = nullptr;
    *out_size = 0;
    const PngColorMode& mode = info.color_mode;
    // On any failure *out stays null and *out_size 0; only success hands over the buffer through
    // release.
    if (mode.color_type > 6) return kBadColorType;
    uint32_t bpp = bits_per_pixel(mode);
    if (bpp == 0) return kBadColorType;

    if (info.interlace_method == 0) {
        // h rows of linebytes plus a type byte. Example: 10 RGB pixels at 24 bits give 30 + 1 = 31
        // bytes per row.
        uint64_t size = uint64_t{h} * ((uint64_t{w} * bpp + 7) / 8 + 1);
        OwnedBytes data = allocate_bytes(size);
        if (!data) return kOutOfMemory;
        uint32_t error = filter_packed(data.get(), image, w, h, mode, settings, cleaning_for_sub_paeth, tuning);
        if (error) return error;
        *out_size = static_cast<size_t>(size);
        *out = data.release();
        return kOk;
    }

    Adam7Layout layout;
    adam7_pass_layout(layout, w, h, bpp);
    OwnedBytes data = allocate_bytes(layout.filter_start[7]);
    OwnedBytes passes = allocate_bytes(layout.packed_start[7]);
    if (!data || !passes) return kOutOfMemory;
    // adam7_gather writes every bit of each pixel but not the unused tail bits of a pass's last
    // byte; those are zeroed here.
    std::memset(passes.get(), 0, static_cast<size_t>(layout.packed_start[7]));
    adam7_gather(passes.get(), image, w, layout, bpp);
    // Each pass is filtered as an image of its own at its offset; an empty pass reaches
    // filter_rows with a zero dimension and writes nothing.
    for (int pass = 0; pass < 7; ++pass) {
        uint32_t error = filter_packed(data.get() + layout.filter_start[pass], passes.get() + layout.packed_start[pass],
                                       layout.pass_width[pass], layout.pass_height[pass], mode, settings,
                                       cleaning_for_sub_paeth, tuning);
        if (error) return error;
    }
    *out_size = static_cast<size_t>(layout.filter_start[7]);
    *out = data.release();
    return kOk;
}

}  // namespace zelkpng
