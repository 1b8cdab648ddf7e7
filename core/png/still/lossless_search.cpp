// The lossless search of PNG levels 1 to 4 and of the unset level. It runs as a sequence of
// steps, each returning the next: the palette tables, the transparent pixels, the trials and
// their comparison, the row filters of a filtered win, the palette path (truecolour check,
// palette-order trials and their selection), then by image class (few colours, noisy, other) to
// the final encode and its challenger.
#include "png/still/lossless_search.h"

#include <algorithm>
#include <utility>

#include "png/analysis/color_key.h"
#include "png/analysis/transparent_pixels.h"
#include "png/encoding/deflate_engines.h"
#include "png/encoding/filter_types.h"
#include "png/encoding/palette_tables.h"
#include "png/encoding/png_chunk_scan.h"
#include "png/still/lossless_trials.h"
#include "png/still/still_encode.h"

namespace {

// Images of at most 16 colours are re-encoded at 8 bits per sample when they have more than this
// many colours.
constexpr uint32_t packed_depth_max_colors = 4;
// Colour counts that decide between palette and truecolour trials.
constexpr uint32_t max_palette_colors = 256;
constexpr uint32_t many_colors = 1280;
// The small-file trials of palette output (forced truecolour) run below these sizes.
constexpr uint32_t small_palette_png = 4096;
constexpr uint32_t small_palette_pixels = 16384;
// The palette-order trials need this many palette entries.
constexpr uint64_t min_order_trial_entries = 5;

enum class step {
    tables,           // palette tuning tables for a palette source
    transparent,      // colours of fully transparent pixels
    classify,         // few colours, noisy, or trials
    trials,           // unfiltered and filtered trial encodes
    compare,          // which trial won
    row_filters,      // strategy 11 and the winning rows' filters
    truecolour_check, // palette output: would grey, RGB or RGBA be smaller?
    grey_recheck,     // palette output: automatic mode back on, minimum-sum trial for grey output
    small_palette,    // palette output of a small file: forced RGBA or grey with alpha
    raise_level,      // palette output searches with the plan of the level one higher
    table_preset,     // palette output: the tuning table's preset
    order_trials,     // palette-order trials
    order_selection,  // which ordering the final encode takes
    adjacency,        // an adjacency ordering is fixed by decoding its trial
    route,            // by image class
    few_colors,       // 1 to 16 colours
    noisy,            // colour-type trials
    final_encode,     // the level's final engine, and a challenger
    failed,
    done,
};

class lossless_search {
public:
    lossless_search(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, zelkpng::State& state,
                    file_context& ctx)
        : out_(out), pixels_(pixels), s_(state), ctx_(ctx) {}

    uint8_t run() {
        step next = step::tables;
        while (next != step::done && next != step::failed) next = perform(next);
        if (next == step::failed) {
            ctx_.result = result_failed;
            pixels_.clear();
            out_.clear();
            return result_failed;
        }
        return zelkpng::error_result_byte(code_);
    }

private:
    step perform(step s) {
        switch (s) {
            case step::tables: return tables();
            case step::transparent: return transparent();
            case step::classify: return classify();
            case step::trials: return trials();
            case step::compare: return compare();
            case step::row_filters: return row_filters();
            case step::truecolour_check: return truecolour_check();
            case step::grey_recheck: return grey_recheck(false);
            case step::small_palette: return small_palette();
            case step::raise_level: return raise_level();
            case step::table_preset: return table_preset();
            case step::order_trials: return order_trials();
            case step::order_selection: return order_selection();
            case step::adjacency: return adjacency();
            case step::route: return route();
            case step::few_colors: return few_colors();
            case step::noisy: return noisy();
            case step::final_encode: return final_encode();
            case step::failed:
            case step::done: break;
        }
        return step::done;
    }

    const png_plan& plan() const { return ctx_.plan; }
    bool palette_output() const { return ctx_.color_type == zelkpng::kColorPalette; }
    uint64_t absent_size() const { return uint64_t(4) * ctx_.pixel_count; }

    uint32_t encode(std::vector<uint8_t>& png, const zelkpng::PaletteOrderSettings& order) {
        return encode_into(png, pixels_, s_, order, ctx_);
    }

    // The tuning table's preset with the table's weights (and its interlacing).
    void adopt_table_preset(uint8_t preset) {
        load_palette_preset(preset, p0_, ctx_);
        std::copy(ctx_.palette_tuning_floats, ctx_.palette_tuning_floats + 4, p0_.weights);
        if (ctx_.palette_interlace) s_.png_info.interlace_method = 1;
    }

    // Looks the palette up in the tuning table; on a hit the search continues with the table's
    // preset on the palette path (or at the route for other output).
    bool table_hit() {
        ctx_.table_preset = lookup_palette_tuning(ctx_);
        if (ctx_.table_preset == table_preset_none) return false;
        adopt_table_preset(ctx_.table_preset);
        return true;
    }

    // The row filters of `png` for the next encode (strategy 6); strategy 8 when the list cannot
    // be read for every row. The list stays alive with the search.
    void reuse_filters_of(const std::vector<uint8_t>& png, std::vector<uint8_t>& list) {
        reuse_row_filters(list, png, ctx_.height, s_);
        ctx_.filter_id = static_cast<uint8_t>(s_.encoder_settings.filter_strategy);
    }

    step tables() {
        if (ctx_.palette_fingerprinted && ctx_.palette_tables_usable) {
            if (plan().palette_exclusion) lookup_palette_exclusion(ctx_);
            if (ctx_.palette_tables_usable && table_hit())
                return palette_output() ? step::raise_level : step::route;
        }
        return step::transparent;
    }

    step transparent() {
        if (ctx_.keep_alpha) {
            if (ctx_.single_alpha && !palette_output()) {
                if (pick_transparent_color_key(pixels_.data(), ctx_) != result_ok) return step::failed;
                ctx_.keep_alpha = 0;
            } else {
                set_transparent_rgb(pixels_.data(), 0, 0, 0, ctx_);
            }
        }
        if (!ctx_.keep_alpha) s_.encoder_settings.clean_transparent = 0;
        return step::classify;
    }

    step classify() {
        if (ctx_.few_colors) return step::few_colors;
        if (ctx_.noisy) return step::noisy;
        return step::trials;
    }

    step trials() {
        install_engine(choose_deflate_engine(true, ctx_), s_, ctx_);
        update_parallel_trial_flag(ctx_);
        if (ctx_.unique_colors >= 1 && ctx_.unique_colors <= max_palette_colors && ctx_.palette_tables_usable &&
            !ctx_.palette_fingerprinted) {
            probe_encoder_palette(pixels_, b3_, s_, p0_, ctx_);
            probed_ = true;
            read_color_type(which_encoded, s_, ctx_);
            if (palette_output()) {
                palette_fingerprint(which_encoded, s_, ctx_);
                if (plan().palette_exclusion) lookup_palette_exclusion(ctx_);
                if (ctx_.palette_tables_usable && table_hit())
                    return palette_output() ? step::raise_level : step::route;
            }
        }
        return ctx_.parallel_trials ? parallel_trials() : sequential_trials();
    }

    step parallel_trials() {
        parallel_ = true;
        std::vector<uint8_t> copy_a = pixels_, copy_c;
        const bool with_c = plan().stream_filter_trial && ctx_.pixel_count < ctx_.pixel_threshold &&
                            !palette_output() && ctx_.unique_colors > many_colors && ctx_.engine_id == 0;
        if (with_c) copy_c = pixels_;
        trial_sizes sizes = filter_trial_sections(pixels_, copy_a, copy_c, with_c, out_, b1_, b2_, s_, ctx_);
        if (sizes.a == 0 || sizes.b == 0) return step::failed;
        ctx_.pixel_threshold = 0;
        ctx_.trial_size_a = static_cast<uint32_t>(sizes.a);
        uint64_t b = sizes.b;
        if (sizes.c != 0 && sizes.c < sizes.b) {
            b = sizes.c;
            b1_.swap(b2_);
        }
        b2_.clear();
        ctx_.trial_size_b = static_cast<uint32_t>(b);
        if (sizes.a < b) {
            load_palette_preset(0, p0_, ctx_);
            set_filter_strategy(zelkpng::kFilterNone, s_, ctx_);
        } else {
            load_palette_preset(8, p0_, ctx_);
            choose_filter_strategy(s_, ctx_);
        }
        if (ctx_.unique_colors >= 1 && ctx_.unique_colors <= max_palette_colors)
            ctx_.color_type = zelkpng::kColorPalette;
        return step::compare;
    }

    step sequential_trials() {
        load_palette_preset(0, p0_, ctx_);
        set_filter_strategy(zelkpng::kFilterNone, s_, ctx_);
        encode(out_, p0_);
        if (!has_result(out_)) return step::failed;
        ctx_.trial_size_a = static_cast<uint32_t>(out_.size());
        read_color_type(which_encoded, s_, ctx_);
        if (ctx_.keep_alpha && ctx_.color_type > zelkpng::kColorPalette && !ctx_.single_alpha)
            bleed_transparent_rgb(pixels_.data(), ctx_);
        load_palette_preset(8, p0_, ctx_);
        choose_filter_strategy(s_, ctx_);
        if (ctx_.color_type == zelkpng::kColorGreyAlpha &&
            encode_decode_roundtrip(pixels_, b2_, s_, p0_, ctx_) != zelkpng::kOk)
            return step::failed;
        encode(out_, p0_);
        if (!has_result(out_)) return step::failed;
        ctx_.trial_size_b = static_cast<uint32_t>(out_.size());
        return step::compare;
    }

    step compare() {
        const uint64_t a = ctx_.trial_size_a, b = ctx_.trial_size_b;
        const uint8_t t = ctx_.color_type;
        bool filtered_wins = b < a;
        if (!filtered_wins && t >= zelkpng::kColorPalette && a < b) {
            const float ratio = static_cast<float>(a) * 100.0f / static_cast<float>(b);
            const float limit = t == zelkpng::kColorPalette ? 96.0f : 98.0f;
            const bool veto = ctx_.unique_colors < 97 ||
                              (ctx_.equal_pct > 70 && ctx_.near_first_pct > 65 && ctx_.engine_id > 5);
            filtered_wins = ratio > limit && !veto;
        }
        ctx_.prefer_trial_b = filtered_wins ? 1 : 0;
        if (!filtered_wins && (t == zelkpng::kColorGreyAlpha || t == zelkpng::kColorRgba) && ctx_.keep_alpha)
            set_transparent_rgb(pixels_.data(), 0, 0, 0, ctx_);
        unfiltered_won_ = !filtered_wins;
        if (filtered_wins) {
            ctx_.best_size = static_cast<uint32_t>(b);
            if (t == zelkpng::kColorPalette) return step::truecolour_check;
            if (parallel_) out_.swap(b1_);  // B1 then holds trial A's PNG
            return step::row_filters;
        }
        load_palette_preset(0, p0_, ctx_);
        set_filter_strategy(zelkpng::kFilterNone, s_, ctx_);
        ctx_.best_size = static_cast<uint32_t>(a);
        return t == zelkpng::kColorPalette ? step::truecolour_check : step::route;
    }

    step row_filters() {
        if (plan().stream_filter_trial && ctx_.pixel_count < ctx_.pixel_threshold &&
            ctx_.unique_colors > many_colors && ctx_.engine_id == 0) {
            ctx_.alt_filter = 1;
            choose_filter_strategy(s_, ctx_);
            encode(b1_, p0_);
            if (has_result(b1_) && b1_.size() < ctx_.best_size) {
                out_.swap(b1_);
                ctx_.best_size = ctx_.trial_size_b = static_cast<uint32_t>(out_.size());
            }
            b1_.clear();
        } else {
            ctx_.alt_filter = 0;
        }
        reuse_filters_of(out_, row_filters_);
        if (ctx_.color_type == zelkpng::kColorRgba && ctx_.translucent_pct >= 3 && ctx_.keep_alpha &&
            decode_back(pixels_, s_, out_, ctx_) != zelkpng::kOk)
            return step::failed;
        return palette_output() ? step::raise_level : step::route;
    }

    // Palette output: grey, RGB or RGBA may be smaller than a palette.
    step truecolour_check() {
        const bool translucent = ctx_.translucent_pct != 0;
        if (s_.encoded_mode.palette_size == max_palette_colors && unfiltered_won_) {
            if (!translucent && ctx_.all_grey) {
                ctx_.color_type = zelkpng::kColorGrey;
                force_output_mode(s_, zelkpng::kColorGrey);
                return step::route;
            }
            if (translucent) return step::small_palette;
            force_output_mode(s_, zelkpng::kColorRgb);
            out_.clear();
            return grey_recheck(false);
        }
        if (translucent) return step::small_palette;
        if (ctx_.all_grey || !unfiltered_won_) {
            const bool grey = ctx_.all_grey;
            force_output_mode(s_, grey ? zelkpng::kColorGrey : zelkpng::kColorRgb);
            encode(out_, p0_);
            if (has_result(out_) && out_.size() < ctx_.best_size) {
                ctx_.best_size = static_cast<uint32_t>(out_.size());
                if (grey) {
                    ctx_.color_type = zelkpng::kColorGrey;
                    return grey_recheck(true);
                }
                ctx_.color_type = zelkpng::kColorRgb;
                return ctx_.prefer_trial_b ? step::row_filters : step::route;
            }
        }
        return grey_recheck(false);
    }

    step grey_recheck(bool grey_adopted) {
        if (!grey_adopted) s_.encoder_settings.auto_color_mode = 1;
        if (zelkpng::is_grey_type(s_.encoded_mode) && plan().grey_minimum_sum_trial && ctx_.prefer_trial_b) {
            set_filter_strategy(zelkpng::kFilterMinimumSum, s_, ctx_);
            encode(b1_, p0_);
            if (has_result(b1_) && b1_.size() < ctx_.best_size) {
                out_.swap(b1_);
                ctx_.best_size = static_cast<uint32_t>(out_.size());
            }
            b1_.clear();
        }
        if (!palette_output()) return ctx_.prefer_trial_b ? step::row_filters : step::route;
        if (ctx_.translucent_pct != 0 && ctx_.best_size < small_palette_png) return step::small_palette;
        return step::raise_level;
    }

    step small_palette() {
        if (ctx_.best_size < small_palette_png && ctx_.pixel_count <= small_palette_pixels) {
            const uint8_t type = ctx_.all_grey ? zelkpng::kColorGreyAlpha : zelkpng::kColorRgba;
            force_output_mode(s_, type);
            set_filter_strategy(zelkpng::kFilterNone, s_, ctx_);
            encode(out_, p0_);
            if (has_result(out_) && out_.size() < ctx_.best_size) {
                ctx_.best_size = static_cast<uint32_t>(out_.size());
                ctx_.prefer_trial_b = 0;
                ctx_.color_type = type;
                return step::route;
            }
        }
        s_.encoder_settings.auto_color_mode = 1;
        return step::raise_level;
    }

    // From here on (tuning-table band, adjacency weight, routes and final engine, and the
    // output stage after the search) the file follows the plan of the level one higher.
    step raise_level() {
        ctx_.plan = raised_png_plan(ctx_.plan);
        return step::table_preset;
    }

    step table_preset() {
        if (ctx_.table_preset == table_preset_none) return step::order_trials;
        if (!probed_) {
            probe_encoder_palette(pixels_, b3_, s_, p0_, ctx_);
            probed_ = true;
        }
        if (!table_hit()) return step::order_trials;
        set_filter_strategy(ctx_.filter_id, s_, ctx_);
        ctx_.prefer_trial_b = ctx_.filter_id != 0 ? 1 : 0;
        return step::adjacency;
    }

    step order_trials() {
        const zelkpng::PngColorMode& e = s_.encoded_mode;
        uint16_t translucent_entries = 0;
        for (uint64_t i = 0; i < e.palette_size && e.palette; ++i)
            if (e.palette[4 * i + 3] != 255) ++translucent_entries;
        ctx_.trns_length = translucent_entries;
        set_filter_strategy(zelkpng::kFilterEntropy, s_, ctx_);
        for (int i = 0; i < 3; ++i) {
            order_[i] = zelkpng::PaletteOrderSettings();
            made_[i] = false;
            size_[i] = absent_size();
        }
        std::vector<uint8_t>* png[3] = {&b1_, &b2_, &b3_};
        if (e.palette_size >= min_order_trial_entries) {
            load_palette_preset(ctx_.all_grey ? 4 : 55, order_[0], ctx_);
            load_palette_preset(57, order_[1], ctx_);
            load_palette_preset(58, order_[2], ctx_);
            if (ctx_.parallel_trials) {
                std::vector<uint8_t> trial_png[3];
                palette_order_trial_sections(pixels_, trial_png, order_, s_, ctx_);
                for (int i = 0; i < 3; ++i) png[i]->swap(trial_png[i]);
            } else {
                for (int i = 0; i < 3; ++i) encode(*png[i], order_[i]);
            }
            for (int i = 0; i < 3; ++i) {
                made_[i] = has_result(*png[i]);
                if (made_[i]) size_[i] = png[i]->size();
            }
        } else {
            for (int i = 0; i < 3; ++i) png[i]->clear();
        }
        int smallest = 0;
        for (int i = 1; i < 3; ++i)
            if (size_[i] < size_[smallest]) smallest = i;
        if (smallest != 0) b1_.swap(*png[smallest]);
        return step::order_selection;
    }

    // Takes each made trial that is smaller than the best so far, and each flagged one whatever its
    // size, in the order A, B, C, and writes the best size. Flagged trials shrink in that order, so
    // the last one ends in P0: when the filtered orderings are preferred although the unfiltered
    // trial was a little smaller, the smallest ordering is the one the final encode takes.
    void adopt(uint64_t& best, const bool (&flagged)[3]) {
        uint64_t r = best;
        for (int i = 0; i < 3; ++i) {
            if (made_[i] && (size_[i] < r || flagged[i])) {
                p0_ = order_[i];
                best = r = size_[i];
            }
        }
        ctx_.best_size = static_cast<uint32_t>(best);
    }

    // A plain ordering without filters.
    void fall_back() {
        load_palette_preset(ctx_.trns_length < 24 ? 1 : 2, p0_, ctx_);
        if (ctx_.trns_length == 0) load_palette_preset(0, p0_, ctx_);
        if (ctx_.equal_pct < ctx_.diff_right_pct) load_palette_preset(2, p0_, ctx_);
        set_filter_strategy(zelkpng::kFilterNone, s_, ctx_);
    }

    step order_selection() {
        uint64_t best = ctx_.best_size;
        const bool none[3] = {false, false, false};
        if (ctx_.prefer_trial_b) {
            load_palette_preset(8, p0_, ctx_);
            adopt(best, none);
            return step::adjacency;
        }
        uint64_t x = ctx_.trial_size_b;
        bool flagged[3] = {false, false, false};
        for (int i = 0; i < 3; ++i) {
            const bool smallest = size_[i] <= size_[(i + 1) % 3] && size_[i] <= size_[(i + 2) % 3];
            if (made_[i] && smallest && size_[i] >= min_png_size && size_[i] <= x) {
                flagged[i] = true;
                x = size_[i];
            }
        }
        ctx_.trial_size_b = static_cast<uint32_t>(x);
        // The rules once the filtered size is not above the best.
        auto by_flags = [&](bool fall_back_without_flag) {
            if (flagged[0] || flagged[1]) {
                ctx_.prefer_trial_b = 1;
                adopt(best, flagged);
            } else if (flagged[2]) {
                ctx_.prefer_trial_b = 1;
                p0_ = order_[2];
                ctx_.best_size = static_cast<uint32_t>(size_[2]);
            } else {
                adopt(best, none);
                if (fall_back_without_flag) fall_back();
            }
        };
        if (x <= best) {
            by_flags(true);
            return step::adjacency;
        }
        const float ratio = static_cast<float>(best) * 100.0f / static_cast<float>(x);
        const bool vetoed = ctx_.unique_colors <= 96 || (ctx_.equal_pct > 70 && ctx_.near_first_pct > 65);
        if (ratio > 96.0f && !vetoed) {
            ctx_.prefer_trial_b = 1;
            load_palette_preset(8, p0_, ctx_);
            by_flags(false);
        } else {
            ctx_.prefer_trial_b = 0;
            adopt(best, none);
            fall_back();
        }
        return step::adjacency;
    }

    // An adjacency ordering is expensive and depends on the image: its trial is decoded back so
    // that the final encode keeps that palette and order instead of ordering again.
    step adjacency() {
        if (p0_.strategy < zelkpng::kPaletteAdjacencyEnds || p0_.strategy > zelkpng::kPaletteAdjacencyLast)
            return step::route;
        set_deflate_engine(engine_level7, s_, ctx_);
        p0_.weights[3] = 24.0f;
        if (ctx_.best_size == 0 || !has_result(b1_)) {
            encode(b1_, p0_);
            if (!has_result(b1_)) return step::failed;
            ctx_.best_size = static_cast<uint32_t>(b1_.size());
        }
        if (decode_back(pixels_, s_, b1_, ctx_) != zelkpng::kOk) return step::failed;
        s_.encoder_settings.auto_color_mode = 0;
        p0_.weights[3] = 0.0f;
        return step::route;
    }

    step route() {
        if (ctx_.few_colors) return step::few_colors;
        if (ctx_.noisy) return step::noisy;
        return step::final_encode;
    }

    step few_colors() {
        load_palette_preset(0, p0_, ctx_);
        set_filter_strategy(zelkpng::kFilterNone, s_, ctx_);
        if (!plan().packed_depth_trial || ctx_.unique_colors <= packed_depth_max_colors)
            return ctx_.noisy ? step::noisy : step::final_encode;
        // The packed depth against 8 bits per sample: same colour type, same palette.
        install_engine(choose_deflate_engine(true, ctx_), s_, ctx_);
        encode(out_, p0_);
        if (!has_result(out_)) return step::failed;
        if (decode_back(pixels_, s_, out_, ctx_) != zelkpng::kOk) return step::failed;
        s_.encoder_settings.auto_color_mode = 0;
        s_.raw_mode.bit_depth = 8;
        widen_output_mode_to_8_bits(s_);
        code_ = encode(b1_, p0_);
        if (has_result(b1_) && b1_.size() <= out_.size()) out_.swap(b1_);
        ctx_.best_size = static_cast<uint32_t>(out_.size());
        return step::done;
    }

    step noisy() {
        from_noisy_ = true;
        keep_engine_ = try_color_type_variants(pixels_, b1_, s_, p0_, ctx_) == 1;
        if (palette_output()) {
            load_palette_preset(2, p0_, ctx_);
            if (ctx_.filter_id != 0) ctx_.prefer_trial_b = 1;
            if (ctx_.prefer_trial_b) load_palette_preset(plan().noisy_palette_preset, p0_, ctx_);
        }
        return step::final_encode;
    }

    step final_encode() {
        if (!keep_engine_) {
            const engine_choice final_engine = choose_deflate_engine(false, ctx_);
            if (final_engine.one_thread) ctx_.thread_budget = 1;
            install_engine(final_engine, s_, ctx_);
        }
        code_ = encode(out_, p0_);
        if (!has_result(out_)) return step::failed;
        std::vector<uint8_t>* challenger = nullptr;
        if (from_noisy_) {
            challenger = &b1_;
        } else if (ctx_.prefer_trial_b && palette_output() && ctx_.diff_right_pct >= 50) {
            set_deflate_engine(engine_literal, s_, ctx_);
            reuse_filters_of(out_, challenger_filters_);
            code_ = encode(b1_, p0_);
            challenger = &b1_;
        }
        if (challenger && has_result(*challenger) && challenger->size() < out_.size()) out_.swap(*challenger);
        ctx_.best_size = static_cast<uint32_t>(out_.size());
        return step::done;
    }

    std::vector<uint8_t>& out_;
    std::vector<uint8_t>& pixels_;
    zelkpng::State& s_;
    file_context& ctx_;

    zelkpng::PaletteOrderSettings p0_;       // the final encode's palette ordering
    zelkpng::PaletteOrderSettings order_[3]; // palette-order trials A, B, C
    bool made_[3] = {false, false, false};
    uint64_t size_[3] = {0, 0, 0};
    std::vector<uint8_t> b1_, b2_, b3_;      // trial PNGs
    std::vector<uint8_t> row_filters_;        // read by strategy 6 until the final encode
    std::vector<uint8_t> challenger_filters_;
    bool parallel_ = false;
    bool probed_ = false;
    bool unfiltered_won_ = false;
    bool from_noisy_ = false;
    bool keep_engine_ = false;                // the colour-type trials' literal-only engine stays
    uint32_t code_ = zelkpng::kOk;            // the last encode's code: the search's result
};

}  // namespace

uint8_t search_lossless_encoding(std::vector<uint8_t>& out, std::vector<uint8_t>& pixels, zelkpng::State& state,
                                 file_context& ctx) {
    lossless_search search(out, pixels, state, ctx);
    return search.run();
}
