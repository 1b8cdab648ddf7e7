// Coefficient-domain transforms. They rest on three identities of the 8x8 DCT (ITU T.81, A.3.3),
// with F(u, v) the coefficient of horizontal frequency u and vertical frequency v: mirroring a
// block left-right negates F(u, v) for odd u, mirroring it top-bottom negates it for odd v, and
// transposing it exchanges F(u, v) and F(v, u). A picture transform is then a rearrangement of
// whole blocks plus one of these per block. Blocks are stored in natural order: index v*8 + u.
#include "jpg/lossless_transform.h"

#include <cstring>

#include <jerror.h>

#include "jpg/exif_fields.h"

namespace {

// libjpeg keeps its own rounding division and block-row copy in an internal header; these are
// ours.
long jdiv_round_up(long a, long b) { return (a + b - 1) / b; }

// Copies `blocks` whole 64-coefficient blocks with memcpy, so the two rows must not overlap;
// flip_in_place goes through a scratch row for that reason.
void jcopy_block_row(JBLOCKROW from, JBLOCKROW to, JDIMENSION blocks) {
    std::memcpy(to, from, size_t(blocks) * sizeof(JBLOCK));
}

// Rounds up to a multiple of b, e.g. 13 blocks with a sampling factor of 2 gives 14.
long round_up_to(long a, long b) { return jdiv_round_up(a, b) * b; }

// The four codes that exchange the axes; for these the callers also swap output width and height,
// iMCU sizes, sampling factors and the quantization tables.
bool transposes(int32_t code) {
    return code == transform_transpose || code == transform_transverse ||
           code == transform_rotate_90 || code == transform_rotate_270;
}

// Whether the code reverses the destination's horizontal and vertical block order.
bool reverses_x(int32_t code) {
    // Combined with transposes(): rotate_90 is a transpose with x reversed, rotate_270 a transpose
    // with y reversed, and transverse a transpose with both reversed.
    return code == transform_flip_horizontal || code == transform_rotate_180 ||
           code == transform_transverse || code == transform_rotate_90;
}
bool reverses_y(int32_t code) {
    return code == transform_flip_vertical || code == transform_rotate_180 ||
           code == transform_transverse || code == transform_rotate_270;
}

// Writes destination (u, v) from source (u, v), or from (v, u) when transposing; u and v here are
// destination frequencies, so the mirror flags act after the transpose.
void copy_block(const JCOEF* from, JCOEF* to, bool mirror_u, bool mirror_v, bool transpose) {
    for (int v = 0; v < DCTSIZE; ++v) {
        for (int u = 0; u < DCTSIZE; ++u) {
            int c = transpose ? from[u * DCTSIZE + v] : from[v * DCTSIZE + u];
            // An odd u under a horizontal mirror and an odd v under a vertical mirror each negate;
            // when both apply they cancel. Example: with both mirrors, (1, 0) is negated but (1,
            // 1) is kept.
            if ((mirror_u && (u & 1)) != (mirror_v && (v & 1))) c = -c;
            to[v * DCTSIZE + u] = JCOEF(c);
        }
    }
}

// Keeps only the DC term, so the block becomes one even tone at the source block's mean level.
void flat_block(const JCOEF* from, JCOEF* to) {
    std::memset(to, 0, sizeof(JBLOCK));
    to[0] = from[0];
}

// How a destination position outside the source is filled: zero coefficients, a flat block
// with the DC of the nearest source block, or a mirror image of the source blocks.
enum class fill_kind { zero, flat, reflect };

// Mode 4 comes from an 'r' suffix and mode 3 from an 'f' suffix in parse_crop_geometry; any other
// mode fills with zeros. Callers pass only the width mode, so it decides the fill on both axes.
fill_kind fill_for_mode(int32_t mode) {
    return mode == 4 ? fill_kind::reflect : mode == 3 ? fill_kind::flat : fill_kind::zero;
}

// Where destination index t (along one axis) comes from in a source of n blocks, of which the
// first `whole` lie in whole iMCUs. Returns false for a zero fill.
struct axis_source {
    // Source block index along this axis.
    long index;
    // Whether the block must be mirrored along this axis.
    bool mirrored;
    // Whether the block is reduced to its DC (flat fill beyond the source's edge).
    bool flat;
};

// Inside the source, a reversed axis maps t to whole-1-t, mirrored, but only within the whole
// iMCUs; the partial edge blocks past `whole` keep their place unmirrored. Example: n=10, whole=8,
// reversed: t=0 reads block 7 mirrored, t=8 reads block 8 as is.
bool map_axis(long t, long n, long whole, bool reversed, fill_kind fill, axis_source& out) {
    out = {t, false, false};
    if (t >= 0 && t < n) {
        if (reversed && t < whole) out = {whole - 1 - t, true, false};
        return true;
    }
    // n <= 0 is also refused here so the reflection below never takes a modulo of zero.
    if (n <= 0 || fill == fill_kind::zero) return false;
    if (fill == fill_kind::flat) {
        out.index = t < 0 ? 0 : n - 1;
        out.flat = true;
        return true;
    }
    // Reflection about the source's edges, repeated for a window many times the source's size.
    long period = 2 * n;
    // C++ % keeps the sign of a negative t, so the period is added back. Example: n=3, t=-1:
    // period 6, r=5, index 0, mirrored; t=4: r=4, index 1, mirrored.
    long r = ((t % period) + period) % period;
    out.index = r < n ? r : period - 1 - r;
    out.mirrored = r >= n;
    return true;
}

// Block counts of one component: src and whole counts run along the source's axes, dst counts
// along the destination's.
struct component_geometry {
    long src_cols, src_rows;    // blocks in the source array
    long whole_cols, whole_rows;  // source blocks in whole iMCUs
    long dst_cols, dst_rows;    // blocks in the destination array
    int dst_h, dst_v;           // destination sampling factors
};

// With one output component (a grey conversion or single-component source) the iMCU is one 8x8
// block and each component counts as sampling 1x1. Example, 4:2:0 luma at width 100: iMCU 16,
// whole_cols = 100/16*2 = 12; an output width of 100 gives dst_cols = 7*2 = 14.
component_geometry geometry(j_decompress_ptr src, const lossless_transform_plan& plan, int ci,
                            int dst_h, int dst_v) {
    const jpeg_component_info& sc = src->comp_info[ci];
    bool one = plan.component_count == 1;
    int sh = one ? 1 : sc.h_samp_factor;
    int sv = one ? 1 : sc.v_samp_factor;
    int src_imcu_w = one ? DCTSIZE : src->max_h_samp_factor * DCTSIZE;
    int src_imcu_h = one ? DCTSIZE : src->max_v_samp_factor * DCTSIZE;
    component_geometry g;
    // Source array sizes use the source's own sampling factors even when grey output treats the
    // component as 1x1, since that is how the source's coefficient arrays are laid out.
    g.src_cols = round_up_to(sc.width_in_blocks, sc.h_samp_factor);
    g.src_rows = round_up_to(sc.height_in_blocks, sc.v_samp_factor);
    g.whole_cols = long(src->image_width / src_imcu_w) * sh;
    g.whole_rows = long(src->image_height / src_imcu_h) * sv;
    g.dst_h = dst_h;
    g.dst_v = dst_v;
    g.dst_cols = jdiv_round_up(plan.output_width, plan.imcu_width) * dst_h;
    g.dst_rows = jdiv_round_up(plan.output_height, plan.imcu_height) * dst_v;
    return g;
}

// The signed block offset of destination block 0 in the transformed picture. A crop window
// larger than the picture (code 0 only) holds the picture at a positive offset.
long crop_offset(uint32_t blocks, uint32_t out_size, uint32_t picture_size, int factor) {
    long off = long(blocks) * factor;
    return out_size > picture_size ? -off : off;
}

// The general rearrangement into a workspace array: every destination block is computed from
// its source block.
void transform_component(j_decompress_ptr src, jvirt_barray_ptr from, jvirt_barray_ptr to,
                         const component_geometry& g, long x_off, long y_off,
                         const lossless_transform_plan& plan) {
    const int32_t code = plan.transform_code;
    const bool tr = transposes(code);
    const fill_kind fill = fill_for_mode(plan.crop_width_mode);
    j_common_ptr common = reinterpret_cast<j_common_ptr>(src);
    // Transposing codes read destination x from source rows and destination y from columns.
    const long n_x = tr ? g.src_rows : g.src_cols, whole_x = tr ? g.whole_rows : g.whole_cols;
    const long n_y = tr ? g.src_cols : g.src_rows, whole_y = tr ? g.whole_cols : g.whole_rows;
    // The y mapping is worked out once per destination row; each block then needs only its x
    // mapping.
    for (long dy = 0; dy < g.dst_rows; ++dy) {
        // Every destination block is written below, either zeroed or copied, which is why the
        // workspace arrays are requested without pre-zeroing.
        JBLOCKROW out = src->mem->access_virt_barray(common, to, JDIMENSION(dy), 1, TRUE)[0];
        axis_source ay;
        bool have_y = map_axis(dy + y_off, n_y, whole_y, reverses_y(code), fill, ay);
        JBLOCKROW row = nullptr;
        // Untransposed codes read one source row per destination row; transposing codes read
        // source row ax.index for each block and take column ay.index from it.
        if (have_y && !tr) {
            row = src->mem->access_virt_barray(common, from, JDIMENSION(ay.index), 1, FALSE)[0];
        }
        for (long dx = 0; dx < g.dst_cols; ++dx) {
            axis_source ax;
            // If either axis maps to a zero fill, the whole block is zero.
            if (!have_y || !map_axis(dx + x_off, n_x, whole_x, reverses_x(code), fill, ax)) {
                std::memset(out[dx], 0, sizeof(JBLOCK));
                continue;
            }
            const JCOEF* block;
            if (tr) {
                block = src->mem->access_virt_barray(common, from, JDIMENSION(ax.index), 1,
                                                     FALSE)[0][ay.index];
            } else {
                block = row[ax.index];
            }
            // A flat fill on either axis takes the DC of the nearest edge block that the clamped
            // indices point to.
            if (ax.flat || ay.flat) {
                flat_block(block, out[dx]);
            } else {
                // The mirror flags are in destination axes, matching copy_block's u and v after
                // the transpose.
                copy_block(block, out[dx], ax.mirrored, ay.mirrored, tr);
            }
        }
    }
}

// Horizontal flip inside the source array, through one row of scratch blocks.
void flip_in_place(j_decompress_ptr src, jvirt_barray_ptr array, const component_geometry& g,
                   long x_off) {
    // The scratch row holds a copy of the unflipped row, since writing row[dx] in place would
    // overwrite blocks still to be read.
    j_common_ptr common = reinterpret_cast<j_common_ptr>(src);
    JBLOCKROW scratch = src->mem->alloc_barray(common, JPOOL_IMAGE, JDIMENSION(g.src_cols), 1)[0];
    // No y offset is applied here: a nonzero crop_y makes the plan use a workspace instead.
    long rows = g.dst_rows < g.src_rows ? g.dst_rows : g.src_rows;
    for (long y = 0; y < rows; ++y) {
        JBLOCKROW row = src->mem->access_virt_barray(common, array, JDIMENSION(y), 1, TRUE)[0];
        jcopy_block_row(row, scratch, JDIMENSION(g.src_cols));
        // Only destination positions that still lie inside the source are written. Example:
        // whole_cols=12, src_cols=14, x_off=0: dx=0 takes block 11 mirrored, while dx=12 and 13
        // keep blocks 12 and 13 unmirrored.
        for (long dx = 0; dx < g.dst_cols && dx < g.src_cols; ++dx) {
            long t = dx + x_off;
            if (t >= g.src_cols) break;
            if (t < g.whole_cols) {
                copy_block(scratch[g.whole_cols - 1 - t], row[dx], true, false, false);
            } else {
                std::memcpy(row[dx], scratch[t], sizeof(JBLOCK));
            }
        }
    }
}

// Wipes a rectangle of the source array: zero, flat (mean DC of the blocks beside it on the
// same row) or reflected from the blocks to its left (to its right at the left edge).
void wipe_component(j_decompress_ptr src, jvirt_barray_ptr array, const component_geometry& g,
                    long x0, long y0, long w, long h, fill_kind fill) {
    // The rectangle is clipped to the array. The flat DC averages the one or two blocks just
    // outside it on the row, e.g. DCs 40 and 50 give 45. With no neighbours it stays all zero.
    j_common_ptr common = reinterpret_cast<j_common_ptr>(src);
    for (long y = y0; y < y0 + h && y < g.src_rows; ++y) {
        JBLOCKROW row = src->mem->access_virt_barray(common, array, JDIMENSION(y), 1, TRUE)[0];
        long x_end = x0 + w < g.src_cols ? x0 + w : g.src_cols;
        long dc_sum = 0, dc_count = 0;
        if (x0 > 0) { dc_sum += row[x0 - 1][0]; ++dc_count; }
        if (x_end < g.src_cols) { dc_sum += row[x_end][0]; ++dc_count; }
        for (long x = x0; x < x_end; ++x) {
            long i = x - x0;
            if (fill == fill_kind::reflect && (x0 > 0 || x_end < g.src_cols)) {
                // Reflection cycles back from the left neighbour, e.g. x0=3 gives sources 2, 1, 0,
                // 2, ...; at the left edge it cycles forward from the block after the rectangle. A
                // rectangle spanning the whole row falls back to the zero or flat branch.
                long from = x0 > 0 ? x0 - 1 - (i % x0) : x_end + (i % (g.src_cols - x_end));
                copy_block(row[from], row[x], true, false, false);
            } else {
                std::memset(row[x], 0, sizeof(JBLOCK));
                if (fill == fill_kind::flat && dc_count > 0) row[x][0] = JCOEF(dc_sum / dc_count);
            }
        }
    }
}

// Copies the drop source's blocks of one component into the rectangle.
void drop_component(j_decompress_ptr src, jvirt_barray_ptr array, const component_geometry& g,
                    j_decompress_ptr drop, jvirt_barray_ptr drop_array, int ci, long x0, long y0,
                    long w, long h) {
    // Copies the drop picture's blocks unchanged from its top-left, clipped to the rectangle, the
    // drop picture's size and the source array. Target blocks the drop picture does not cover keep
    // their own coefficients. Quantization is matched beforehand in prepare_transform_destination.
    j_common_ptr common = reinterpret_cast<j_common_ptr>(src);
    j_common_ptr drop_common = reinterpret_cast<j_common_ptr>(drop);
    const jpeg_component_info& dc = drop->comp_info[ci];
    long drop_cols = round_up_to(dc.width_in_blocks, dc.h_samp_factor);
    long drop_rows = round_up_to(dc.height_in_blocks, dc.v_samp_factor);
    for (long y = 0; y < h && y < drop_rows && y0 + y < g.src_rows; ++y) {
        JBLOCKROW row = src->mem->access_virt_barray(common, array, JDIMENSION(y0 + y), 1, TRUE)[0];
        JBLOCKROW from = drop->mem->access_virt_barray(drop_common, drop_array, JDIMENSION(y), 1,
                                                       FALSE)[0];
        long n = w;
        if (n > drop_cols) n = drop_cols;
        if (x0 + n > g.src_cols) n = g.src_cols - x0;
        if (n > 0) jcopy_block_row(from, row + x0, JDIMENSION(n));
    }
}

// Euclid's algorithm; gcd(a, 0) is a. Example: gcd(12, 18) = 6. A table of such divisors lets both
// pictures be rescaled onto it exactly.
long gcd(long a, long b) {
    while (b != 0) {
        long t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Crop planning along one axis: picture size `size`, requested window `window`/`window_mode`,
// offset `offset`/`offset_mode`, iMCU `imcu`. Fills the output size and the offset in iMCUs;
// false when the window does not fit.
bool plan_crop_axis(uint32_t size, uint32_t window, int32_t window_mode, uint32_t offset,
                    int32_t offset_mode, int imcu, bool allow_larger, uint32_t& out_size,
                    uint32_t& out_blocks) {
    // Mode 0 means the value was not given. From parse_crop_geometry, 1 is a plain value, 2 an
    // offset written with '-', 3 an 'f' suffix and 4 an 'r' suffix.
    uint64_t w = window_mode != 0 ? window : 0;
    uint64_t off = offset_mode != 0 ? offset : 0;
    if (window_mode != 0 && w == 0) return false;
    // Example: size 100, window 200, offset 37, iMCU 16: the offset aligns down to 32, giving
    // out_size 200 and out_blocks 2. crop_offset then turns this into a negative block offset.
    if (window_mode != 0 && w > size) {
        // A window larger than the picture holds the picture at the offset.
        if (!allow_larger || off + size > w || offset_mode == 2) return false;
        uint64_t aligned = off / imcu * imcu;
        out_size = uint32_t(w);
        out_blocks = uint32_t(aligned / imcu);
        return true;
    }
    // A '-' offset counts from the far edge. Without a window, size 100 and "-30" keep pixels
    // 0..70; with window 40 and offset 10, the window moves to 50..90, ending 10 pixels before the
    // edge.
    if (offset_mode == 2) {
        if (window_mode == 0) {
            if (off >= size) return false;
            w = size - off;
            off = 0;
        } else {
            if (off + w > size) return false;
            off = size - w - off;
        }
    }
    if (off >= size) return false;
    if (window_mode == 0) w = size - off;
    if (off + w > size) return false;
    uint64_t aligned = off / imcu * imcu;
    // Example: size 100, offset 37, window 40, iMCU 16: aligned 32 and the window becomes 45,
    // covering 32..77 and so the requested 37..77. With an 'f' window the width stays 40.
    if (window_mode != 3) w += off - aligned;  // the window grows by what the alignment removed
    if (aligned + w > size) w = size - aligned;
    out_size = uint32_t(w);
    out_blocks = uint32_t(aligned / imcu);
    return true;
}

}  // namespace

// True when every edge the code moves to a new place is a whole number of iMCUs. Example: width
// 100 with iMCU 16 leaves 4 pixels, so flip_horizontal and rotate_270 are not exact. A
// non-positive iMCU counts as not exact instead of dividing by zero. Other codes always pass.
bool transform_is_exact(uint32_t width, uint32_t height, int imcu_width, int imcu_height,
                        int32_t code) {
    bool w_ok = imcu_width > 0 && width % uint32_t(imcu_width) == 0;
    bool h_ok = imcu_height > 0 && height % uint32_t(imcu_height) == 0;
    switch (code) {
    case transform_flip_horizontal:
    case transform_rotate_270:
        return w_ok;
    case transform_flip_vertical:
    case transform_rotate_90:
        return h_ok;
    case transform_transverse:
    case transform_rotate_180:
        return w_ok && h_ok;
    default:
        return true;
    }
}

// Fills the plan's output size, crop offsets in iMCUs, wipe/drop rectangle and workspace arrays.
// Bad crop or drop specifications leave through the libjpeg error handler; false is returned only
// for a failed perfect check. The virtual arrays requested here must still be realized by the
// memory manager before use.
bool plan_lossless_transform(j_decompress_ptr src, lossless_transform_plan& plan) {
    const int32_t code = plan.transform_code;
    // Only a three-component YCbCr source is cut to its luma; other colour spaces keep every
    // component even with force_grey.
    plan.component_count = plan.force_grey && src->jpeg_color_space == JCS_YCbCr &&
                                   src->num_components == 3
                               ? 1
                               : src->num_components;
    const bool one = plan.component_count == 1;
    const uint32_t width = src->image_width, height = src->image_height;
    const int hmax = one ? 1 : src->max_h_samp_factor, vmax = one ? 1 : src->max_v_samp_factor;

    if (plan.perfect && !transform_is_exact(width, height, hmax * DCTSIZE, vmax * DCTSIZE, code)) {
        return false;
    }

    // The iMCU swaps too. Example: 4:2:2 (h 2, v 1) has a 16x8 source iMCU, so a transposed output
    // uses 8 wide by 16 tall.
    if (transposes(code)) {
        plan.output_width = height;
        plan.output_height = width;
        plan.imcu_width = vmax * DCTSIZE;
        plan.imcu_height = hmax * DCTSIZE;
    } else {
        plan.output_width = width;
        plan.output_height = height;
        plan.imcu_width = hmax * DCTSIZE;
        plan.imcu_height = vmax * DCTSIZE;
    }
    plan.crop_x_blocks = plan.crop_y_blocks = 0;
    plan.drop_width = plan.drop_height = 0;

    j_common_ptr common = reinterpret_cast<j_common_ptr>(src);
    if (plan.crop) {
        uint32_t window_w = plan.crop_width, window_h = plan.crop_height;
        int32_t mode_w = plan.crop_width_mode, mode_h = plan.crop_height_mode;
        // A drop without an explicit window size takes the drop picture's own size.
        if (code == transform_drop && plan.drop_source != nullptr) {
            if (mode_w == 0) { window_w = plan.drop_source->image_width; mode_w = 1; }
            if (mode_h == 0) { window_h = plan.drop_source->image_height; mode_h = 1; }
        }
        uint32_t out_w, out_h, x_blocks, y_blocks;
        // Only code 0 may hold the picture inside a window larger than itself.
        bool allow_larger = code == transform_none;
        if (!plan_crop_axis(plan.output_width, window_w, mode_w, plan.crop_x, plan.crop_x_mode,
                            plan.imcu_width, allow_larger, out_w, x_blocks) ||
            !plan_crop_axis(plan.output_height, window_h, mode_h, plan.crop_y, plan.crop_y_mode,
                            plan.imcu_height, allow_larger, out_h, y_blocks)) {
            ERREXIT(src, JERR_BAD_CROP_SPEC);
        }
        plan.crop_x_blocks = x_blocks;
        plan.crop_y_blocks = y_blocks;
        // Wipe and drop keep the picture's size; the window only gives the rectangle, rounded up
        // to whole iMCUs, e.g. 45 pixels at iMCU 16 give 3.
        if (code == transform_wipe || code == transform_drop) {
            plan.drop_width = uint32_t(jdiv_round_up(out_w, plan.imcu_width));
            plan.drop_height = uint32_t(jdiv_round_up(out_h, plan.imcu_height));
            if (code == transform_drop) {
                j_decompress_ptr drop = plan.drop_source;
                if (drop == nullptr || plan.drop_arrays == nullptr ||
                    drop->num_components < plan.component_count) {
                    ERREXIT(src, JERR_BAD_CROP_SPEC);
                }
                for (int ci = 0; ci < plan.component_count; ++ci) {
                    const jpeg_component_info& a = src->comp_info[ci];
                    const jpeg_component_info& b = drop->comp_info[ci];
                    // Each component's sampling relative to its picture's maximum must match.
                    // Example: a 4:2:0 source with a 4:4:4 drop fails on chroma: 1*1 against 1*2.
                    if (a.h_samp_factor * drop->max_h_samp_factor !=
                            b.h_samp_factor * src->max_h_samp_factor ||
                        a.v_samp_factor * drop->max_v_samp_factor !=
                            b.v_samp_factor * src->max_v_samp_factor) {
                        // The error is filled in by hand because it carries six parameters:
                        // component index, drop and source sampling factors, and a component
                        // letter. error_exit does not return to this code.
                        src->err->msg_code = JERR_BAD_DROP_SAMPLING;
                        src->err->msg_parm.i[0] = ci;
                        src->err->msg_parm.i[1] = b.h_samp_factor;
                        src->err->msg_parm.i[2] = b.v_samp_factor;
                        src->err->msg_parm.i[3] = a.h_samp_factor;
                        src->err->msg_parm.i[4] = a.v_samp_factor;
                        src->err->msg_parm.i[5] = ci == 0 ? 'Y' : ci == 1 ? 'U' : 'V';
                        src->err->error_exit(common);
                    }
                }
            }
        } else {
            // Every other code shrinks the output to the window.
            plan.output_width = out_w;
            plan.output_height = out_h;
        }
    }

    // Trim drops a partial iMCU that the transform would move from the picture's right or bottom
    // edge into the output, and only when the window reaches that edge. Example: flip_horizontal
    // at width 100 and iMCU 16: 0 + 100/16 equals 100/16, so the output width becomes 96.
    if (plan.trim) {
        bool right = false, bottom = false;
        uint32_t right_len = 0, bottom_len = 0;
        switch (code) {
        case transform_flip_horizontal: right = true; right_len = width; break;
        case transform_flip_vertical: bottom = true; bottom_len = height; break;
        case transform_transverse:
            right = bottom = true; right_len = height; bottom_len = width; break;
        case transform_rotate_90: right = true; right_len = height; break;
        case transform_rotate_180:
            right = bottom = true; right_len = width; bottom_len = height; break;
        case transform_rotate_270: bottom = true; bottom_len = width; break;
        default: break;
        }
        uint32_t iw = uint32_t(plan.imcu_width), ih = uint32_t(plan.imcu_height);
        if (right && plan.output_width >= iw &&
            plan.crop_x_blocks + plan.output_width / iw == right_len / iw) {
            plan.output_width = plan.output_width / iw * iw;
        }
        if (bottom && plan.output_height >= ih &&
            plan.crop_y_blocks + plan.output_height / ih == bottom_len / ih) {
            plan.output_height = plan.output_height / ih * ih;
        }
    }

    // Code 0 needs a workspace only to shift or enlarge the picture. A horizontal flip can work in
    // place unless it needs a y offset or the slow path is asked for. Wipe and drop always edit
    // the source arrays.
    bool workspace = false;
    switch (code) {
    case transform_none:
        workspace = plan.crop && (plan.crop_x_blocks != 0 || plan.crop_y_blocks != 0 ||
                                  plan.output_width > width || plan.output_height > height);
        break;
    case transform_flip_horizontal:
        workspace = plan.crop_y_blocks != 0 || plan.slow_horizontal_flip;
        break;
    case transform_wipe:
    case transform_drop:
        workspace = false;
        break;
    default:
        workspace = true;
        break;
    }
    plan.workspace_arrays = nullptr;
    if (workspace) {
        // One array pointer per output component, in the image pool. Sampling factors are swapped
        // for transposing codes, and each array is accessed in chunks of v block rows.
        auto* arrays = static_cast<jvirt_barray_ptr*>(src->mem->alloc_small(
            common, JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * size_t(plan.component_count)));
        const bool tr = transposes(code);
        for (int ci = 0; ci < plan.component_count; ++ci) {
            const jpeg_component_info& c = src->comp_info[ci];
            int h = one ? 1 : (tr ? c.v_samp_factor : c.h_samp_factor);
            int v = one ? 1 : (tr ? c.h_samp_factor : c.v_samp_factor);
            arrays[ci] = src->mem->request_virt_barray(
                common, JPOOL_IMAGE, FALSE,
                JDIMENSION(jdiv_round_up(plan.output_width, plan.imcu_width) * h),
                JDIMENSION(jdiv_round_up(plan.output_height, plan.imcu_height) * v),
                JDIMENSION(v));
        }
        plan.workspace_arrays = arrays;
    }
    return true;
}

// Must run after the destination's parameters are set, since it edits dst->comp_info and the
// quantization tables in place. Returns the arrays the compressor should take its coefficients
// from.
jvirt_barray_ptr* prepare_transform_destination(j_decompress_ptr src, j_compress_ptr dst,
                                                jvirt_barray_ptr* src_arrays,
                                                lossless_transform_plan& plan) {
    const int32_t code = plan.transform_code;
    // Grey output needs the luma at full sampling, since its blocks become a 1x1 component.
    // jpeg_set_colorspace resets the component's table choice, so the original table number is put
    // back.
    if (plan.force_grey) {
        bool colour_ok = (dst->jpeg_color_space == JCS_YCbCr && dst->num_components == 3) ||
                         (dst->jpeg_color_space == JCS_GRAYSCALE && dst->num_components == 1);
        if (!colour_ok || src->comp_info[0].h_samp_factor != src->max_h_samp_factor ||
            src->comp_info[0].v_samp_factor != src->max_v_samp_factor) {
            ERREXIT(dst, JERR_CONVERSION_NOTIMPL);
        }
        int table = dst->comp_info[0].quant_tbl_no;
        jpeg_set_colorspace(dst, JCS_GRAYSCALE);
        dst->comp_info[0].quant_tbl_no = table;
    } else if (plan.component_count == 1) {
        dst->comp_info[0].h_samp_factor = 1;
        dst->comp_info[0].v_samp_factor = 1;
    }

    // Coefficient (u, v) moves to (v, u), so each table's quantizer moves with it. The loop swaps
    // index r*8+c with c*8+r once per pair above the diagonal.
    if (transposes(code)) {
        dst->image_width = plan.output_width;
        dst->image_height = plan.output_height;
        for (int ci = 0; ci < dst->num_components; ++ci) {
            jpeg_component_info& c = dst->comp_info[ci];
            int t = c.h_samp_factor;
            c.h_samp_factor = c.v_samp_factor;
            c.v_samp_factor = t;
        }
        for (JQUANT_TBL* q : dst->quant_tbl_ptrs) {
            if (q == nullptr) continue;
            for (int r = 0; r < DCTSIZE; ++r) {
                for (int c = r + 1; c < DCTSIZE; ++c) {
                    UINT16 t = q->quantval[r * DCTSIZE + c];
                    q->quantval[r * DCTSIZE + c] = q->quantval[c * DCTSIZE + r];
                    q->quantval[c * DCTSIZE + r] = t;
                }
            }
        }
    } else if (code == transform_drop && plan.drop_width != 0 && plan.drop_height != 0) {
        j_decompress_ptr drop = plan.drop_source;
        j_common_ptr src_common = reinterpret_cast<j_common_ptr>(src);
        j_common_ptr drop_common = reinterpret_cast<j_common_ptr>(drop);
        // One target table per table slot of the output, so components that share a slot stay
        // consistent.
        JQUANT_TBL targets[NUM_QUANT_TBLS];
        bool slot_used[NUM_QUANT_TBLS] = {};
        for (int ci = 0; ci < plan.component_count; ++ci) {
            const JQUANT_TBL* a = src->comp_info[ci].quant_table;
            const JQUANT_TBL* b = drop->comp_info[ci].quant_table;
            int slot = dst->comp_info[ci].quant_tbl_no;
            if (a == nullptr || b == nullptr || slot < 0 || slot >= NUM_QUANT_TBLS) continue;
            JQUANT_TBL& t = targets[slot];
            for (int k = 0; k < DCTSIZE2; ++k) {
                long g = plan.trim ? a->quantval[k] : gcd(a->quantval[k], b->quantval[k]);
                t.quantval[k] = UINT16(slot_used[slot] ? gcd(t.quantval[k], g) : g);
            }
            slot_used[slot] = true;
        }
        for (int ci = 0; ci < plan.component_count; ++ci) {
            int slot = dst->comp_info[ci].quant_tbl_no;
            if (slot < 0 || slot >= NUM_QUANT_TBLS || !slot_used[slot]) continue;
            if (src->comp_info[ci].quant_table == nullptr ||
                drop->comp_info[ci].quant_table == nullptr) {
                continue;
            }
            // When a component's two tables are identical, neither array is rescaled.
            if (std::memcmp(src->comp_info[ci].quant_table->quantval,
                            drop->comp_info[ci].quant_table->quantval,
                            sizeof(UINT16) * DCTSIZE2) == 0) {
                continue;
            }
            requantize_component(drop_common, &drop->comp_info[ci], plan.drop_arrays[ci],
                                 &targets[slot]);
            if (!plan.trim) {
                requantize_component(src_common, &src->comp_info[ci], src_arrays[ci],
                                     &targets[slot]);
            }
        }
        for (int slot = 0; slot < NUM_QUANT_TBLS; ++slot) {
            if (slot_used[slot] && !plan.trim && dst->quant_tbl_ptrs[slot] != nullptr) {
                std::memcpy(dst->quant_tbl_ptrs[slot]->quantval, targets[slot].quantval,
                            sizeof(UINT16) * DCTSIZE2);
            }
        }
    } else if (code != transform_drop && code != transform_wipe) {
        dst->image_width = plan.output_width;
        dst->image_height = plan.output_height;
    }

    // An Exif APP1 as the first saved marker turns off the library's JFIF header. Its pixel
    // dimensions are updated when the size changed. The data passed is the source's saved marker,
    // the one write_copied_markers writes later.
    jpeg_saved_marker_ptr first = src->marker_list;
    if (first != nullptr && first->marker == JPEG_APP0 + 1 &&
        exif_signature(first->data, first->data_length)) {
        dst->write_JFIF_header = FALSE;
        if (first->data_length >= 18 && (dst->image_width != src->image_width ||
                                         dst->image_height != src->image_height)) {
            exif_update_pixel_dimensions(first->data, first->data_length, dst->image_width,
                                         dst->image_height);
        }
    }
    return plan.workspace_arrays != nullptr ? plan.workspace_arrays : src_arrays;
}

// Runs per output component, using the destination's sampling factors, which
// prepare_transform_destination has already swapped for transposing codes, so it must run after
// that call. Offsets come from crop_offset, where the source's dimension is taken along the
// destination's axes.
void run_lossless_transform(j_decompress_ptr src, j_compress_ptr dst,
                            jvirt_barray_ptr* src_arrays, lossless_transform_plan& plan) {
    const int32_t code = plan.transform_code;
    const fill_kind fill = fill_for_mode(plan.crop_width_mode);
    for (int ci = 0; ci < plan.component_count; ++ci) {
        const jpeg_component_info& dc = dst->comp_info[ci];
        component_geometry g = geometry(src, plan, ci, dc.h_samp_factor, dc.v_samp_factor);
        long x_off = crop_offset(plan.crop_x_blocks, plan.output_width,
                                 transposes(code) ? src->image_height : src->image_width,
                                 dc.h_samp_factor);
        long y_off = crop_offset(plan.crop_y_blocks, plan.output_height,
                                 transposes(code) ? src->image_width : src->image_height,
                                 dc.v_samp_factor);
        if (code == transform_wipe || code == transform_drop) {
            if (plan.drop_width == 0 || plan.drop_height == 0) continue;
            // The rectangle is turned from iMCUs into blocks of this component.
            long x0 = long(plan.crop_x_blocks) * dc.h_samp_factor;
            long y0 = long(plan.crop_y_blocks) * dc.v_samp_factor;
            long w = long(plan.drop_width) * dc.h_samp_factor;
            long h = long(plan.drop_height) * dc.v_samp_factor;
            if (code == transform_wipe) {
                wipe_component(src, src_arrays[ci], g, x0, y0, w, h, fill);
            } else {
                drop_component(src, src_arrays[ci], g, plan.drop_source, plan.drop_arrays[ci], ci,
                               x0, y0, w, h);
            }
        } else if (plan.workspace_arrays != nullptr) {
            transform_component(src, src_arrays[ci], plan.workspace_arrays[ci], g, x_off, y_off,
                                plan);
        } else if (code == transform_flip_horizontal) {
            flip_in_place(src, src_arrays[ci], g, x_off);
        }
        // Code 0 without workspace: the compressor reads the top-left part of the source.
    }
}

// Rescales each coefficient from the component's own table to the target: c*q_src/q_dst, rounded
// to nearest and clamped to the 16-bit range. Example: 3 at q 12 onto q 6 gives exactly 6; 3 at q
// 10 onto q 4 gives (30+2)/4 = 8, and -3 gives -8. Entries whose target is zero are left alone.
void requantize_component(j_common_ptr owner, jpeg_component_info* component,
                          jvirt_barray_ptr array, const JQUANT_TBL* target) {
    const JQUANT_TBL* own = component->quant_table;
    if (own == nullptr) return;
    long rows = round_up_to(component->height_in_blocks, component->v_samp_factor);
    long cols = round_up_to(component->width_in_blocks, component->h_samp_factor);
    for (long y = 0; y < rows; ++y) {
        JBLOCKROW row = owner->mem->access_virt_barray(owner, array, JDIMENSION(y), 1, TRUE)[0];
        for (long x = 0; x < cols; ++x) {
            for (int k = 0; k < DCTSIZE2; ++k) {
                long q_src = own->quantval[k], q_dst = target->quantval[k];
                if (q_src == q_dst || q_dst == 0) continue;
                long c = long(row[x][k]) * q_src;
                // Round to nearest, so a rescale onto a table that does not divide evenly
                // loses as little as it can.
                c = c >= 0 ? (c + q_dst / 2) / q_dst : -((-c + q_dst / 2) / q_dst);
                if (c > 32767) c = 32767;
                if (c < -32768) c = -32768;
                row[x][k] = JCOEF(c);
            }
        }
    }
}

// Accepts [W[f|r]][xH[f|r]][+|-X[+|-Y]], setting mode 1 for a plain value, 2 for a '-' offset, 3
// for 'f' and 4 for 'r'. Example: "100x80+16-8" gives width 100, height 80, x 16 (mode 1) and y 8
// (mode 2). Parsing works on a copy, so on failure the plan is unchanged.
bool parse_crop_geometry(lossless_transform_plan& plan, const char* text) {
    auto number = [&](uint32_t& value) -> bool {
        if (*text < '0' || *text > '9') return false;
        uint64_t v = 0;
        while (*text >= '0' && *text <= '9') {
            v = v * 10 + uint64_t(*text++ - '0');
            // Checked after each digit, so v stays below 2^32 before the next multiply and cannot
            // overflow 64 bits.
            if (v > 0xFFFFFFFFu) return false;
        }
        value = uint32_t(v);
        return true;
    };
    auto suffix = [&](int32_t& mode) {
        if (*text == 'f' || *text == 'F') { mode = 3; ++text; }
        else if (*text == 'r' || *text == 'R') { mode = 4; ++text; }
    };
    lossless_transform_plan p = plan;
    p.crop_width_mode = p.crop_height_mode = p.crop_x_mode = p.crop_y_mode = 0;
    if (*text >= '0' && *text <= '9') {
        if (!number(p.crop_width)) return false;
        p.crop_width_mode = 1;
        suffix(p.crop_width_mode);
    }
    if (*text == 'x' || *text == 'X') {
        ++text;
        if (!number(p.crop_height)) return false;
        p.crop_height_mode = 1;
        suffix(p.crop_height_mode);
    }
    if (*text == '+' || *text == '-') {
        p.crop_x_mode = *text++ == '-' ? 2 : 1;
        if (!number(p.crop_x)) return false;
        if (*text == '+' || *text == '-') {
            p.crop_y_mode = *text++ == '-' ? 2 : 1;
            if (!number(p.crop_y)) return false;
        }
    }
    if (*text != '\0') return false;
    p.crop = true;
    plan = p;
    return true;
}

// Option 1 saves COM only; 2 saves COM and every APPn; 3 does the same without APP2; 4 saves APP2
// only; any other value saves nothing. libjpeg applies these settings only if they are made before
// the header is read.
void save_markers_for_copy(j_decompress_ptr src, int option) {
    constexpr unsigned int limit = 0xFFFF;
    if (option >= 1 && option <= 3) jpeg_save_markers(src, JPEG_COM, limit);
    if (option == 2 || option == 3) {
        for (int m = 0; m < 16; ++m) {
            if (option == 3 && m == 2) continue;
            jpeg_save_markers(src, JPEG_APP0 + m, limit);
        }
    }
    if (option == 4) jpeg_save_markers(src, JPEG_APP0 + 2, limit);
}

// Writes the saved markers in their original order, skipping a JFIF APP0 or Adobe APP14 whenever
// the library writes its own, so neither appears twice. libjpeg accepts these markers only after
// compression has started and before the first scan.
void write_copied_markers(j_decompress_ptr src, j_compress_ptr dst) {
    for (jpeg_saved_marker_ptr m = src->marker_list; m != nullptr; m = m->next) {
        if (dst->write_JFIF_header && m->marker == JPEG_APP0 && m->data_length > 4 &&
            std::memcmp(m->data, "JFIF\0", 5) == 0) {
            continue;
        }
        if (dst->write_Adobe_marker && m->marker == JPEG_APP0 + 14 && m->data_length > 4 &&
            std::memcmp(m->data, "Adobe", 5) == 0) {
            continue;
        }
        jpeg_write_marker(dst, m->marker, m->data, m->data_length);
    }
}
