// The output stage of the still-PNG road: chunk carry-over, preview files, replacement.
#include "png/still/png_output.h"

#include <cstring>
#include <string>

#include "platform.h"
#include "png/encoding/png_chunk_walk.h"
#include "png/still/still_encode.h"
#include "resize_image.h"
#include "zelkpng.h"

namespace {

// Display copies larger than this are shrunk where a "-resize=" target allows.
constexpr uint32_t max_view_width = 1536;
constexpr uint32_t max_view_height = 1024;

bool is_type(const png_chunk& c, const char* type) { return std::memcmp(c.type, type, 4) == 0; }

bool is_any_of(const png_chunk& c, std::initializer_list<const char*> types) {
    for (const char* t : types)
        if (is_type(c, t)) return true;
    return false;
}

// What ancillary chunks that describe samples or palette entries depend on.
struct image_format {
    bool known = false;
    uint8_t bit_depth = 0;
    uint8_t color_type = 0;
    bool has_palette = false;
    std::vector<uint8_t> palette;  // PLTE data
};

image_format format_of(const std::vector<uint8_t>& png) {
    image_format f;
    png_chunk_walker walk(png.data(), png.size());
    png_chunk c;
    while (walk.next(c)) {
        if (is_type(c, "IHDR") && c.length >= 13) {
            f.known = true;
            f.bit_depth = c.data[8];
            f.color_type = c.data[9];
        } else if (is_type(c, "PLTE") && !f.has_palette) {
            f.has_palette = true;
            f.palette.assign(c.data, c.data + c.length);
        } else if (is_type(c, "IDAT") || is_type(c, "IEND")) {
            break;
        }
    }
    return f;
}

// bKGD and sBIT are written in the samples of the image's colour type and depth, a palette
// image's bKGD as an index, hIST per palette entry (PNG standard, 11.3): copied verbatim they are
// only right while those stay the same.
bool still_fits(const png_chunk& c, const image_format& in, const image_format& out) {
    const bool same_palette = in.has_palette && out.has_palette && in.palette == out.palette;
    if (is_type(c, "hIST")) return same_palette;
    if (!in.known || !out.known || in.color_type != out.color_type) return false;
    return in.color_type == zelkpng::kColorPalette ? same_palette : in.bit_depth == out.bit_depth;
}

// Chunks of the input in the three places of the new file: before its first PLTE or IDAT (0),
// before its first IDAT (1), before its IEND (2). `damaged` when one of them fails its CRC: the
// bytes would be carried as they stand, and the new file would hold a chunk that readers refuse.
struct carried_chunks {
    std::vector<uint8_t> place[3];
    bool damaged = false;
};

// False when the input's chunk list does not reach IEND.
bool collect_carried_chunks(const std::vector<uint8_t>& input, const image_format& out_format, const file_context& ctx,
                            const png_output_switches& switches, carried_chunks& carried) {
    const image_format in_format = format_of(input);
    png_chunk_walker walk(input.data(), input.size());
    png_chunk c;
    int current = 0;
    bool reached_end = false;
    bool profile_carried = false;
    while (walk.next(c)) {
        auto copy_to = [&](int place) {
            const uint8_t* whole = input.data() + c.offset;
            if (zelkpng::chunk_crc_mismatch(whole)) carried.damaged = true;
            carried.place[place].insert(carried.place[place].end(), whole, whole + 12 + size_t(c.length));
        };
        if (is_type(c, "IHDR")) {
            current = 0;
        } else if (is_type(c, "PLTE")) {
            current = 1;
        } else if (is_type(c, "IDAT")) {
            current = 2;
        } else if (is_type(c, "IEND")) {
            reached_end = true;
            break;
        } else if (is_type(c, "tRNS")) {
            // The codec writes its own.
        } else if (is_any_of(c, {"acTL", "fcTL", "fdAT", "npTc"})) {
            copy_to(current);
        } else if (is_type(c, "iCCP")) {
            // One profile: a second iCCP chunk would make the file invalid.
            if (ctx.keep_icc && !profile_carried) {
                copy_to(0);
                current = 0;
                profile_carried = true;
            }
        } else if (ctx.strip == strip_keep) {
            if (switches.drop_color_space_chunks && is_any_of(c, {"gAMA", "cHRM", "sRGB"})) continue;
            if (is_any_of(c, {"bKGD", "sBIT", "hIST"}) && !still_fits(c, in_format, out_format)) continue;
            if (is_any_of(c, {"gAMA", "sBIT", "sRGB"}))
                copy_to(0);
            else if (is_any_of(c, {"bKGD", "pHYs", "oFFs", "sCAL", "sTER"}))
                copy_to(1);
            else
                copy_to(current);
        }
    }
    return reached_end;
}

// Offsets in the new PNG where the three places begin.
struct insertion_points {
    size_t before_plte_or_idat = 0, before_idat = 0, before_iend = 0;
};

bool find_insertion_points(const std::vector<uint8_t>& png, insertion_points& at) {
    png_chunk_walker walk(png.data(), png.size());
    png_chunk c;
    bool plte_or_idat = false, idat = false;
    while (walk.next(c)) {
        if (!plte_or_idat && (is_type(c, "PLTE") || is_type(c, "IDAT"))) {
            plte_or_idat = true;
            at.before_plte_or_idat = c.offset;
        }
        if (!idat && is_type(c, "IDAT")) {
            idat = true;
            at.before_idat = c.offset;
        }
        if (is_type(c, "IEND")) {
            at.before_iend = c.offset;
            return plte_or_idat && idat;
        }
    }
    return false;
}

// Writes "temp-result-png.png" ("-preview" only) and the display copy "temp-view.png": the pixels
// as RGBA 8 with stored deflate blocks.
void write_preview_files(const std::vector<uint8_t>& new_png, std::vector<uint8_t>& pixels, file_context& ctx) {
    const std::string result_path = preview_path(preview_result_png_name);
    const std::string view_path = preview_path(preview_view_name);
    if (result_path.empty() || view_path.empty()) {
        ctx.result = result_failed;
        return;
    }
    bool written = true;
    if (ctx.preview && has_result(new_png)) written = replace_file(result_path.c_str(), new_png);

    // A large display copy is shrunk to the "-resize=" target when the road has not applied it
    // (under "-preview-original"); otherwise it keeps the image's size.
    if (ctx.height > max_view_height || ctx.width > max_view_width) {
        if (resize_image(pixels.data(), ctx) != result_ok) {
            ctx.result = result_failed;
            return;
        }
        pixels.resize(size_t(ctx.pixel_count) * 4);
    }

    zelkpng::State view_state;
    view_state.encoder_settings.auto_color_mode = 0;
    view_state.encoder_settings.deflate_settings.block_type = 0;
    zelkpng::color_mode_defaults(view_state.png_info.color_mode);  // RGBA, 8 bits
    std::vector<uint8_t> view;
    const uint32_t code = encode_into(view, pixels, view_state, zelkpng::PaletteOrderSettings(), ctx);
    ctx.result = zelkpng::error_result_byte(code);
    if (code == zelkpng::kOk && !replace_file(view_path.c_str(), view)) written = false;
    if (!written) ctx.result = result_failed;
}

}  // namespace

carry_outcome carry_chunks_over(const std::vector<uint8_t>& input, std::vector<uint8_t>& new_png,
                                const file_context& ctx, const png_output_switches& switches) {
    carried_chunks carried;
    if (!collect_carried_chunks(input, format_of(new_png), ctx, switches, carried))
        return carry_outcome::input_not_walked;
    insertion_points at;
    if (!find_insertion_points(new_png, at)) return carry_outcome::carried;  // not a PNG of ours: nothing placed
    if (carried.damaged) return carry_outcome::damaged_chunk;
    std::vector<uint8_t> merged;
    merged.reserve(new_png.size() + carried.place[0].size() + carried.place[1].size() + carried.place[2].size());
    auto take = [&](size_t from, size_t to) { merged.insert(merged.end(), new_png.begin() + from, new_png.begin() + to); };
    auto put = [&](const std::vector<uint8_t>& chunks) { merged.insert(merged.end(), chunks.begin(), chunks.end()); };
    take(0, at.before_plte_or_idat);
    put(carried.place[0]);
    take(at.before_plte_or_idat, at.before_idat);
    put(carried.place[1]);
    take(at.before_idat, at.before_iend);
    put(carried.place[2]);
    take(at.before_iend, new_png.size());
    new_png.swap(merged);
    return carry_outcome::carried;
}

void finalize_png_output(const char* path, const std::vector<uint8_t>& input, std::vector<uint8_t>& new_png,
                         std::vector<uint8_t>& pixels, file_context& ctx, const png_output_switches& switches) {
    if (switches.carry_chunks && (ctx.keep_icc || ctx.strip == strip_keep) && has_result(new_png)) {
        const carry_outcome outcome = carry_chunks_over(input, new_png, ctx, switches);
        if (outcome == carry_outcome::damaged_chunk) ctx.result = result_failed;
        if (outcome != carry_outcome::carried) return;
    }
    if (ctx.preview || ctx.preview_original) {
        write_preview_files(new_png, pixels, ctx);
        return;
    }
    if (has_result(new_png) && new_png.size() < input.size() && !replace_file(path, new_png))
        ctx.result = result_failed;
}
