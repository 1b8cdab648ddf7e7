// Candidate scripts and the search over them. With optimised Huffman coding every progressive
// scan gets its own tables, so a file's size is the sum of what its scans cost. The search
// exploits that: each candidate pairs one DC arrangement with one AC arrangement per component,
// the cost of every part is read off the encoded file scan by scan, and a final script combines
// the cheapest DC arrangement with the cheapest AC arrangement of each component.
#include "jpg/scan_search.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace {

constexpr int max_blocks_in_mcu = 10;  // ITU T.81, B.2.3
constexpr int max_comps_in_scan = 4;
constexpr int last_coefficient = 63;

// One way to code a component's AC coefficients: up to three spectral bands (split after
// `split1` and after `split2`, 0 meaning no split), first coded with point transform `al`, then
// refined one bit at a time over the whole band 1..63.
struct ac_scheme {
    int al;
    int split1;
    int split2;
};

// How the DC coefficients are coded: in one interleaved scan or a scan per component, with
// point transform `al` and its refinements.
struct dc_scheme {
    bool interleaved;
    int al;
};

struct scheme_list {
    const ac_scheme* items;
    size_t count;
};

// AC schemes per level for the luma (first) component and for the others, in the order in which
// they added most over a set of camera photos when every combination of 0 to 3 bits of successive
// approximation and one or two split points was tried: luma gains most from two or three bits
// after a split at 2 or 5, chroma from none. Level 3 takes the first four of each, level 4 more;
// the tail of the full set added less than 0.01%.
constexpr ac_scheme level3_luma[] = {{2, 2, 0}, {0, 2, 8}, {3, 5, 0}, {1, 2, 0}};
constexpr ac_scheme level3_chroma[] = {{0, 2, 8}, {1, 0, 0}, {0, 0, 0}, {1, 2, 8}};
constexpr ac_scheme level4_luma[] = {{2, 2, 0}, {0, 2, 8},  {3, 5, 0},  {1, 2, 0},
                                     {2, 0, 0}, {1, 2, 20}, {2, 5, 16}, {2, 5, 0},
                                     {0, 5, 16}, {2, 8, 0}, {3, 0, 0},  {2, 2, 8}};
constexpr ac_scheme level4_chroma[] = {{0, 2, 8}, {1, 0, 0}, {0, 0, 0}, {1, 2, 8},
                                       {0, 5, 0}, {0, 2, 0}, {1, 2, 0}, {2, 0, 0}};
constexpr dc_scheme dc_schemes[] = {{true, 0}, {true, 1}, {false, 0}, {false, 1}};

template <size_t N>
constexpr scheme_list list_of(const ac_scheme (&a)[N]) {
    return {a, N};
}

scheme_list schemes_for(int level, int component) {
    if (level >= 4) return component == 0 ? list_of(level4_luma) : list_of(level4_chroma);
    return component == 0 ? list_of(level3_luma) : list_of(level3_chroma);
}

jpeg_scan_info make_scan(std::initializer_list<int> comps, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = int(comps.size());
    int i = 0;
    for (int c : comps) s.component_index[i++] = c;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

int mcu_blocks(const std::vector<scan_component>& comps) {
    int n = 0;
    for (const scan_component& c : comps) n += c.h_samp_factor * c.v_samp_factor;
    return n;
}

bool interleave_allowed(const std::vector<scan_component>& comps) {
    return comps.size() > 1 && int(comps.size()) <= max_comps_in_scan &&
           mcu_blocks(comps) <= max_blocks_in_mcu;
}

std::vector<dc_scheme> usable_dc_schemes(const std::vector<scan_component>& comps) {
    std::vector<dc_scheme> out;
    for (const dc_scheme& d : dc_schemes) {
        // With one component (or too many blocks per MCU) only per-component scans exist.
        if (d.interleaved && !interleave_allowed(comps)) continue;
        out.push_back(d);
    }
    return out;
}

void append_dc_first(std::vector<jpeg_scan_info>& s, const dc_scheme& d, int n) {
    if (d.interleaved) {
        jpeg_scan_info scan = make_scan({}, 0, 0, 0, d.al);
        scan.comps_in_scan = n;
        for (int c = 0; c < n; ++c) scan.component_index[c] = c;
        s.push_back(scan);
    } else {
        for (int c = 0; c < n; ++c) s.push_back(make_scan({c}, 0, 0, 0, d.al));
    }
}

void append_dc_refinements(std::vector<jpeg_scan_info>& s, const dc_scheme& d, int n) {
    for (int a = d.al; a > 0; --a) {
        if (d.interleaved) {
            jpeg_scan_info scan = make_scan({}, 0, 0, a, a - 1);
            scan.comps_in_scan = n;
            for (int c = 0; c < n; ++c) scan.component_index[c] = c;
            s.push_back(scan);
        } else {
            for (int c = 0; c < n; ++c) s.push_back(make_scan({c}, 0, 0, a, a - 1));
        }
    }
}

void append_ac_first(std::vector<jpeg_scan_info>& s, const ac_scheme& a, int c) {
    int start = 1;
    for (int split : {a.split1, a.split2}) {
        if (split < start || split >= last_coefficient) continue;
        s.push_back(make_scan({c}, start, split, 0, a.al));
        start = split + 1;
    }
    s.push_back(make_scan({c}, start, last_coefficient, 0, a.al));
}

void append_ac_refinements(std::vector<jpeg_scan_info>& s, const ac_scheme& a, int c) {
    for (int b = a.al; b > 0; --b) s.push_back(make_scan({c}, 1, last_coefficient, b, b - 1));
}

// The whole script for one DC scheme and one AC scheme per component, in display-friendly
// order: DC, first AC passes (luma first), DC refinements, AC refinements.
std::vector<jpeg_scan_info> build_script(const dc_scheme& dc, const std::vector<ac_scheme>& ac) {
    int n = int(ac.size());
    std::vector<jpeg_scan_info> s;
    append_dc_first(s, dc, n);
    for (int c = 0; c < n; ++c) append_ac_first(s, ac[c], c);
    append_dc_refinements(s, dc, n);
    for (int c = 0; c < n; ++c) append_ac_refinements(s, ac[c], c);
    return s;
}

struct candidate_plan {
    size_t dc;                // index into the DC schemes
    std::vector<size_t> ac;   // index into each component's AC schemes
};

// Candidate k codes DC with scheme k and every component with its own scheme k (each list
// wrapping round), so every scheme of every list is measured at least once.
std::vector<candidate_plan> candidate_plans(int level, size_t components, size_t dc_count) {
    size_t n = dc_count;
    for (size_t c = 0; c < components; ++c) n = std::max(n, schemes_for(level, int(c)).count);
    std::vector<candidate_plan> plans;
    for (size_t k = 0; k < n; ++k) {
        candidate_plan p;
        p.dc = k % dc_count;
        for (size_t c = 0; c < components; ++c) p.ac.push_back(k % schemes_for(level, int(c)).count);
        plans.push_back(p);
    }
    return plans;
}

std::vector<jpeg_scan_info> script_for(int level, const dc_scheme& dc,
                                       const std::vector<size_t>& ac_index) {
    std::vector<ac_scheme> ac;
    for (size_t c = 0; c < ac_index.size(); ++c) ac.push_back(schemes_for(level, int(c)).items[ac_index[c]]);
    return build_script(dc, ac);
}

}  // namespace

bool scan_script_is_complete(const std::vector<jpeg_scan_info>& scans,
                             const std::vector<scan_component>& components) {
    const int n = int(components.size());
    if (n < 1 || n > MAX_COMPONENTS || scans.empty()) return false;
    // Point transform reached so far per component and coefficient; -1 not yet coded.
    std::vector<int> state(size_t(n) * DCTSIZE2, -1);
    for (const jpeg_scan_info& s : scans) {
        if (s.comps_in_scan < 1 || s.comps_in_scan > max_comps_in_scan) return false;
        if (s.Ss < 0 || s.Se > last_coefficient || s.Ss > s.Se) return false;
        if (s.Ah < 0 || s.Ah > 13 || s.Al < 0 || s.Al > 13) return false;
        if (s.Ss == 0 && s.Se != 0) return false;            // DC and AC never share a scan
        if (s.Ss > 0 && s.comps_in_scan != 1) return false;  // AC scans hold one component
        if (s.Ah != 0 && s.Al != s.Ah - 1) return false;     // refinements add one bit
        int blocks = 0;
        for (int i = 0; i < s.comps_in_scan; ++i) {
            int c = s.component_index[i];
            if (c < 0 || c >= n) return false;
            if (i > 0 && c <= s.component_index[i - 1]) return false;  // frame order, no repeats
            blocks += components[size_t(c)].h_samp_factor * components[size_t(c)].v_samp_factor;
        }
        if (s.comps_in_scan > 1 && blocks > max_blocks_in_mcu) return false;
        for (int i = 0; i < s.comps_in_scan; ++i) {
            int* coef = &state[size_t(s.component_index[i]) * DCTSIZE2];
            if (s.Ss > 0 && coef[0] < 0) return false;  // DC must come before any AC
            for (int k = s.Ss; k <= s.Se; ++k) {
                if (s.Ah == 0 ? coef[k] != -1 : coef[k] != s.Ah) return false;
                coef[k] = s.Al;
            }
        }
    }
    return std::all_of(state.begin(), state.end(), [](int v) { return v == 0; });
}

std::vector<size_t> measure_scan_sizes(const unsigned char* data, size_t size) {
    std::vector<size_t> sizes;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return {};
    size_t pos = 2, group_start = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) return {};
        unsigned marker = data[pos + 1];
        if (marker == 0xFF) { ++pos; continue; }
        if (marker == 0xD9) break;
        size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        if (length < 2 || pos + 2 + length > size) return {};
        size_t end = pos + 2 + length;
        if (marker == 0xDA) {
            // Entropy-coded data runs to the next marker other than a stuffed zero or RSTn.
            size_t p = end;
            while (p + 1 < size) {
                if (data[p] == 0xFF && data[p + 1] != 0x00 &&
                    !(data[p + 1] >= 0xD0 && data[p + 1] <= 0xD7)) {
                    break;
                }
                ++p;
            }
            if (p + 1 >= size) return {};
            sizes.push_back(p - group_start);
            group_start = p;
            pos = p;
            continue;
        }
        pos = end;
        if ((marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            group_start = end;  // scan costs start after the frame header
        }
    }
    return sizes;
}

std::vector<std::vector<jpeg_scan_info>> scan_candidates(int level,
                                                         const std::vector<scan_component>& components) {
    std::vector<dc_scheme> dcs = usable_dc_schemes(components);
    std::vector<std::vector<jpeg_scan_info>> out;
    if (dcs.empty()) return out;
    for (const candidate_plan& p : candidate_plans(level, components.size(), dcs.size())) {
        out.push_back(script_for(level, dcs[p.dc], p.ac));
    }
    return out;
}

bool search_scan_scripts(int level, const std::vector<scan_component>& components,
                         const scan_batch_encoder& encode, encoded_jpeg& best) {
    best.reset();
    const size_t n = components.size();
    const std::vector<dc_scheme> dcs = usable_dc_schemes(components);
    std::vector<candidate_plan> plans;
    if (!dcs.empty() && n != 0) plans = candidate_plans(level, n, dcs.size());

    // The first batch: the level 1 and level 2 files, then one file per planned script.
    constexpr size_t no_plan = std::numeric_limits<size_t>::max();
    std::vector<scan_candidate> batch;
    std::vector<size_t> plan_of;  // plan of each candidate of the batch
    batch.push_back({scan_script_kind::sequential, {}});
    batch.push_back({scan_script_kind::simple_progressive, {}});
    plan_of.assign(2, no_plan);
    for (size_t i = 0; i < plans.size(); ++i) {
        std::vector<jpeg_scan_info> script = script_for(level, dcs[plans[i].dc], plans[i].ac);
        if (!scan_script_is_complete(script, components)) continue;
        batch.push_back({scan_script_kind::custom, std::move(script)});
        plan_of.push_back(i);
    }

    // Cheapest measured cost of every part: each DC scheme, each component's AC schemes. Every
    // update is a minimum and the best file is chosen by (size, candidate order), so neither
    // depends on the order in which the candidates come back.
    constexpr size_t unknown = std::numeric_limits<size_t>::max();
    std::vector<size_t> dc_cost(dcs.size(), unknown);
    std::vector<std::vector<size_t>> ac_cost(n);
    for (size_t c = 0; c < n; ++c) ac_cost[c].assign(schemes_for(level, int(c)).count, unknown);
    std::mutex lock;
    size_t best_order = 0;
    auto keep_if_smaller = [&](encoded_jpeg& trial, size_t order) {
        if (trial.data == nullptr) return;
        if (best.data == nullptr || trial.size < best.size || (trial.size == best.size && order < best_order)) {
            best = std::move(trial);
            best_order = order;
        }
    };

    encode(batch, [&](size_t index, encoded_jpeg& trial) {
        if (index >= batch.size()) return;
        const size_t p = plan_of[index];
        std::vector<size_t> sizes;
        size_t dc_sum = 0;
        std::vector<size_t> ac_sum(n, 0);
        bool measured = false;
        if (p != no_plan) {
            const std::vector<jpeg_scan_info>& script = batch[index].script;
            sizes = measure_scan_sizes(trial.data, trial.size);
            if (sizes.size() == script.size()) {
                measured = true;
                for (size_t s = 0; s < script.size(); ++s) {
                    if (script[s].Ss == 0) dc_sum += sizes[s];
                    else ac_sum[size_t(script[s].component_index[0])] += sizes[s];
                }
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        if (measured) {
            const candidate_plan& plan = plans[p];
            dc_cost[plan.dc] = std::min(dc_cost[plan.dc], dc_sum);
            for (size_t c = 0; c < n; ++c) ac_cost[c][plan.ac[c]] = std::min(ac_cost[c][plan.ac[c]], ac_sum[c]);
        }
        keep_if_smaller(trial, index);
    });
    if (plans.empty()) return best.data != nullptr;

    // The combination of the cheapest parts; it differs from every candidate tried when the
    // components prefer different schemes.
    candidate_plan chosen;
    chosen.dc = size_t(std::min_element(dc_cost.begin(), dc_cost.end()) - dc_cost.begin());
    if (dc_cost[chosen.dc] == unknown) return best.data != nullptr;
    for (size_t c = 0; c < n; ++c) {
        size_t i = size_t(std::min_element(ac_cost[c].begin(), ac_cost[c].end()) - ac_cost[c].begin());
        if (ac_cost[c][i] == unknown) return best.data != nullptr;
        chosen.ac.push_back(i);
    }
    for (const candidate_plan& p : plans) {
        if (p.dc == chosen.dc && p.ac == chosen.ac) return best.data != nullptr;
    }
    std::vector<scan_candidate> last(1);
    last[0].kind = scan_script_kind::custom;
    last[0].script = script_for(level, dcs[chosen.dc], chosen.ac);
    if (scan_script_is_complete(last[0].script, components)) {
        const size_t order = batch.size();
        encode(last, [&](size_t, encoded_jpeg& trial) {
            std::lock_guard<std::mutex> hold(lock);
            keep_if_smaller(trial, order);
        });
    }
    return best.data != nullptr;
}
