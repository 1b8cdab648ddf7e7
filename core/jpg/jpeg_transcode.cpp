// Lossless transcode through libjpeg's coefficient interface. One job record holds every libjpeg
// object and buffer of a pass, so that a library error, which jumps back into the routine that
// armed the jump buffer, leaves nothing behind: the record's destructor releases it all.
#include "jpg/jpeg_transcode.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <jerror.h>

#include "jpg/exif_fields.h"
#include "jpg/jpeg_memory_source.h"
#include "jpg/jpeg_jump_error.h"
#include "jpg/jpeg_memory_destination.h"
#include "jpg/jpeg_options.h"
#include "jpg/jpeg_trailer.h"
#include "jpg/lossless_transform.h"
#include "jpg/scan_search.h"
#include "platform.h"

namespace {

constexpr unsigned int max_segment = 0xFFFF;
constexpr size_t icc_signature_min_length = 12;
// Adobe APP14 (Adobe Technical Note 5116): "Adobe", version, two flag words, transform.
constexpr size_t adobe_segment_length = 12;
constexpr size_t adobe_transform_offset = 11;
constexpr uint8_t adobe_transform_ycbcr = 1;

// Memory the extra threads of a candidate batch may take for their own copies of the
// coefficients: a thread that would not fit is not started.
constexpr uint64_t helper_memory = uint64_t(1) << 30;

// Exif orientation -> transform code.
constexpr int32_t orientation_transform_table[9] = {
    transform_none,        transform_none,           transform_flip_horizontal,
    transform_rotate_180,  transform_flip_vertical,  transform_transpose,
    transform_rotate_90,   transform_transverse,     transform_rotate_270,
};

struct transcode_job {
    jpeg_jump_error error;
    jpeg_decompress_struct src;
    jpeg_compress_struct dst;
    bool src_made = false;
    bool dst_made = false;
    const uint8_t* input = nullptr;       // the source file's bytes (first pass; not owned)
    size_t input_size = 0;
    unsigned char* owned_input = nullptr; // the first pass's output (second pass)
    jvirt_barray_ptr* src_arrays = nullptr;
    lossless_transform_plan plan;
    bool transform = false;       // a plan was made and is applied
    bool transformed = false;     // run_lossless_transform has moved the coefficients
    bool broken = false;          // a failure left the coefficients in an unknown state
    std::vector<jpeg_saved_marker_ptr> carried;  // segments written into the output
    piecewise_memory_source source;
    jpeg_memory_destination destination;
    encoded_jpeg result;          // the smallest output of the pass
    jpeg_trailer trailer;         // data after the source's picture that the output keeps

    transcode_job() {
        std::memset(&src, 0, sizeof src);
        std::memset(&dst, 0, sizeof dst);
    }
    ~transcode_job() {
        if (dst_made) jpeg_destroy_compress(&dst);
        if (src_made) jpeg_destroy_decompress(&src);
        std::free(owned_input);
    }
};

uint8_t library_failure(file_context& ctx, const transcode_options& options) {
    if (options.fail_file_on_error) ctx.result = result_failed;
    return ctx.result;
}

bool is_adobe_segment(const jpeg_marker_struct& m) {
    return m.marker == JPEG_APP0 + 14 && m.data_length >= adobe_segment_length &&
           std::memcmp(m.data, "Adobe", 5) == 0;
}

bool is_icc_segment(const jpeg_marker_struct& m) {
    return m.marker == JPEG_APP0 + 2 && m.data_length > icc_signature_min_length &&
           std::memcmp(m.data, "ICC", 3) == 0;
}

// What decides the segments a pass carries; a copy, so that the threads of a candidate batch
// can choose them again without reading the file's context.
struct carry_rules {
    uint8_t strip = strip_default;
    uint8_t keep_exif = 0;
    uint8_t keep_icc = 0;
    bool orientation_applied = false;  // the pixels were turned by the Exif orientation
    bool keep_mpf = false;             // the data after the picture stays, with its MP index
    bool all = false;                  // every saved segment (the second pass)
};

// The segments of the source that the output carries, by strip level.
void choose_carried_segments(transcode_job& job, const carry_rules& rules) {
    job.carried.clear();
    for (jpeg_saved_marker_ptr m = job.src.marker_list; m != nullptr; m = m->next) {
        bool keep = rules.all;
        if (rules.all) {
            // as they are
        } else if (rules.strip == strip_keep) {
            keep = true;
            // The pixels now stand as the orientation asked; a copied tag must not turn them
            // again.
            if (rules.orientation_applied && m->marker == JPEG_APP0 + 1) {
                exif_set_orientation(m->data, m->data_length, 1);
            }
        } else if (rules.strip == strip_default) {
            if (m->marker == JPEG_APP0 + 1) {
                keep = rules.keep_exif && exif_orientation_value(m->data, m->data_length) != 0;
            } else if (m->marker == JPEG_APP0 + 2) {
                // The MP index travels with the pictures it points to.
                keep = (rules.keep_icc && is_icc_segment(*m)) ||
                       (rules.keep_mpf && is_mpf_segment(m->data, m->data_length));
            } else if (m->marker == JPEG_APP0 + 14) {
                keep = true;
            }
        }
        if (keep) job.carried.push_back(m);
    }
}

// Sampling of the components the output holds.
std::vector<scan_component> output_components(const transcode_job& job) {
    std::vector<scan_component> out;
    int n = job.transform ? job.plan.component_count : job.src.num_components;
    bool swap = job.transform && (job.plan.transform_code == transform_transpose ||
                                  job.plan.transform_code == transform_transverse ||
                                  job.plan.transform_code == transform_rotate_90 ||
                                  job.plan.transform_code == transform_rotate_270);
    for (int c = 0; c < n; ++c) {
        const jpeg_component_info& ci = job.src.comp_info[c];
        if (n == 1) out.push_back({1, 1});
        else if (swap) out.push_back({ci.v_samp_factor, ci.h_samp_factor});
        else out.push_back({ci.h_samp_factor, ci.v_samp_factor});
    }
    return out;
}

// Writes the coefficients once into `out` at `level`, with `kind`/`script` at levels 3 and 4.
// A library error is caught here (the job's jump buffer is armed for this frame and restored
// afterwards) and reported as false.
bool encode_candidate(transcode_job& job, int level, scan_script_kind kind, const std::vector<jpeg_scan_info>& script,
                      encoded_jpeg& out) {
    if (job.broken) return false;
    std::jmp_buf outer;
    std::memcpy(outer, job.error.jump, sizeof outer);
    if (setjmp(job.error.jump)) {
        std::memcpy(job.error.jump, outer, sizeof outer);
        jpeg_abort_compress(&job.dst);
        out.reset();
        if (job.transform && !job.transformed) job.broken = true;
        return false;
    }
    jpeg_copy_critical_parameters(&job.src, &job.dst);
    jvirt_barray_ptr* arrays = job.src_arrays;
    if (job.transform) arrays = prepare_transform_destination(&job.src, &job.dst, job.src_arrays, job.plan);
    use_memory_destination(&job.dst, job.destination, out);
    apply_jpeg_level(&job.dst, level);
    if (level >= 3) {
        if (kind == scan_script_kind::simple_progressive) {
            jpeg_simple_progression(&job.dst);
        } else if (kind == scan_script_kind::custom) {
            job.dst.scan_info = script.data();
            job.dst.num_scans = int(script.size());
        }
    }
    // Without an APP14 segment a decoder would take RGB, CMYK or YCCK data for something else:
    // let the library write its own when none is carried. Only an APP14 segment that begins
    // with "Adobe" and holds a transform byte is read as an Adobe segment.
    J_COLOR_SPACE space = job.dst.jpeg_color_space;
    bool carried_app14 = false, carried_adobe = false, carried_jfif = false;
    for (jpeg_saved_marker_ptr m : job.carried) {
        if (m->marker == JPEG_APP0 + 14) {
            carried_app14 = true;
            if (is_adobe_segment(*m)) carried_adobe = true;
        }
        if (m->marker == JPEG_APP0 && m->data_length > 4 && std::memcmp(m->data, "JFIF", 5) == 0) {
            carried_jfif = true;
        }
    }
    if (space == JCS_RGB || space == JCS_CMYK || space == JCS_YCCK) {
        job.dst.write_Adobe_marker = carried_app14 ? FALSE : TRUE;
    }
    // A JFIF APP0 makes a decoder read three components as YCbCr whatever an Adobe segment says.
    // Without it, a carried Adobe segment that says RGB (0) or anything but YCbCr would turn the
    // colours or be warned about: it must say YCbCr (1), as the data is.
    if (space == JCS_YCbCr && job.dst.num_components == 3 && !carried_jfif) {
        for (jpeg_saved_marker_ptr m : job.carried) {
            if (is_adobe_segment(*m)) m->data[adobe_transform_offset] = adobe_transform_ycbcr;
        }
    }
    // Without either segment a decoder also takes three components numbered 'R', 'G', 'B' for
    // RGB: YCbCr data that relied on its JFIF APP0 gets the usual numbers 1, 2, 3.
    if (space == JCS_YCbCr && job.dst.num_components == 3 && !carried_adobe && !carried_jfif &&
        job.dst.comp_info[0].component_id == 'R' && job.dst.comp_info[1].component_id == 'G' &&
        job.dst.comp_info[2].component_id == 'B') {
        for (int c = 0; c < 3; ++c) job.dst.comp_info[c].component_id = c + 1;
    }
    jpeg_write_coefficients(&job.dst, arrays);
    for (jpeg_saved_marker_ptr m : job.carried) {
        jpeg_write_marker(&job.dst, m->marker, m->data, m->data_length);
    }
    if (job.transform && !job.transformed) {
        run_lossless_transform(&job.src, &job.dst, job.src_arrays, job.plan);
        job.transformed = true;
    }
    jpeg_finish_compress(&job.dst);
    std::memcpy(job.error.jump, outer, sizeof outer);
    return true;
}

bool grey_convertible(const jpeg_decompress_struct& src) {
    return src.jpeg_color_space == JCS_YCbCr && src.num_components == 3 &&
           src.comp_info[0].h_samp_factor == src.max_h_samp_factor &&
           src.comp_info[0].v_samp_factor == src.max_v_samp_factor;
}

// True unless the scans of a progressive file left some bits of some coefficients unsent (ITU
// T.81, Annex G: spectral selection and successive approximation). libjpeg decodes such a file
// without a warning but smooths the blocks whose coefficients it lacks; the same coefficients
// written as a complete file would show other pixels. Valid between jpeg_read_coefficients and
// jpeg_finish_decompress, which frees the record; a sequential file has none.
bool all_coefficient_bits_sent(const jpeg_decompress_struct& src) {
    if (src.coef_bits == nullptr) return true;
    for (int c = 0; c < src.num_components; ++c) {
        for (int k = 0; k < DCTSIZE2; ++k) {
            if (src.coef_bits[c][k] != 0) return false;
        }
    }
    return true;
}

bool picture_too_large(const jpeg_decompress_struct& src) {
    return uint64_t(src.image_width) * src.image_height > max_jpeg_pixels;
}

// Makes both library objects and reads the header of the JPEG in `data`, saving every APPn
// segment. Called with the job's jump buffer armed.
void open_source(transcode_job& job, const unsigned char* data, size_t size) {
    jpeg_create_decompress(&job.src);
    job.src_made = true;
    jpeg_create_compress(&job.dst);
    job.dst_made = true;
    use_memory_source(&job.src, job.source, data, size);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&job.src, JPEG_APP0 + m, max_segment);
    jpeg_read_header(&job.src, TRUE);
}

// How a pass opened its source: enough for another job to open the same coefficients again,
// with the same transform and the same carried segments (one job per extra thread of a
// candidate batch).
struct pass_setup {
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool transform = false;
    lossless_transform_plan request;  // as handed to plan_lossless_transform
    carry_rules carry;
};

// Opens a job for the extra thread of a candidate batch. False on any library error or warning.
bool open_helper(transcode_job& job, const pass_setup& setup) {
    job.src.err = init_jpeg_jump_error(job.error);
    job.dst.err = &job.error.manager;
    if (setjmp(job.error.jump)) return false;
    open_source(job, setup.data, setup.size);
    if (setup.transform) {
        job.plan = setup.request;
        if (!plan_lossless_transform(&job.src, job.plan)) return false;
        job.transform = true;
    }
    job.src_arrays = jpeg_read_coefficients(&job.src);
    if (job.error.manager.num_warnings != 0) return false;
    choose_carried_segments(job, setup.carry);
    return true;
}

// Extra threads for a batch of `candidates`: as many as the run leaves this file, each holding
// its own copy of the coefficients (twice that with a transform) within helper_memory.
unsigned helper_count(const transcode_job& job, const file_context& ctx, size_t candidates) {
    if (ctx.file_threads <= 1 || candidates <= 1) return 0;
    uint64_t blocks = 0;
    for (int c = 0; c < job.src.num_components; ++c) {
        const jpeg_component_info& ci = job.src.comp_info[c];
        const uint64_t h = ci.h_samp_factor < 1 ? 1 : unsigned(ci.h_samp_factor);
        const uint64_t v = ci.v_samp_factor < 1 ? 1 : unsigned(ci.v_samp_factor);
        blocks += (ci.width_in_blocks + h - 1) / h * h * ((ci.height_in_blocks + v - 1) / v * v);
    }
    const uint64_t per_helper = blocks * sizeof(JBLOCK) * (job.transform ? 2 : 1) + 1;
    const uint64_t fit = helper_memory / per_helper;
    uint64_t helpers = std::min<uint64_t>(ctx.file_threads - 1u, candidates - 1);
    return unsigned(std::min(helpers, fit));
}

// Writes every candidate of a batch. The file's own job takes candidates in turn with the
// helpers, each of which opens its own copy of the source (its own decompressor, transform,
// compressor, destination and jump buffer): libjpeg objects are never shared between threads.
// What a helper could not write is written again by the file's own job afterwards, so the
// outcome of every candidate is the same whatever the number of threads.
void encode_batch(transcode_job& job, const pass_setup& setup, int level, unsigned helpers,
                  const std::vector<scan_candidate>& batch, const candidate_written& written) {
    const size_t n = batch.size();
    std::atomic<size_t> next{0};
    std::vector<uint8_t> again(n, 0);  // each entry written by the one thread that took it
    std::vector<std::thread> threads;
    try {
        threads.reserve(helpers);  // a running thread is never left behind by a failed growth
    } catch (const std::bad_alloc&) {
        helpers = 0;
    }
    for (unsigned h = 0; h < helpers; ++h) {
        try {
            threads.emplace_back([&]() {
                size_t i = n;
                try {
                    std::unique_ptr<transcode_job> own(new (std::nothrow) transcode_job);
                    if (!own || !open_helper(*own, setup)) return;
                    while ((i = next.fetch_add(1)) < n) {
                        encoded_jpeg out;
                        if (encode_candidate(*own, level, batch[i].kind, batch[i].script, out)) {
                            written(i, out);
                        } else {
                            again[i] = 1;
                        }
                    }
                } catch (...) {
                    // Memory ran out in this thread: its candidate goes back to the file's job.
                    if (i < n) again[i] = 1;
                }
            });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: fewer helpers
        }
    }
    for (size_t i; (i = next.fetch_add(1)) < n;) {
        encoded_jpeg out;
        if (encode_candidate(job, level, batch[i].kind, batch[i].script, out)) written(i, out);
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < n; ++i) {
        if (!again[i]) continue;
        encoded_jpeg out;
        if (encode_candidate(job, level, batch[i].kind, batch[i].script, out)) written(i, out);
    }
}

// Encodes at `level`: one pass for levels 0 to 2, the scan search for 3 and 4.
bool encode_at_level(transcode_job& job, const pass_setup& setup, const file_context& ctx, int level,
                     encoded_jpeg& out) {
    const std::vector<jpeg_scan_info> none;
    if (level < 3) return encode_candidate(job, level, scan_script_kind::sequential, none, out);
    scan_batch_encoder encoder = [&](const std::vector<scan_candidate>& batch, const candidate_written& written) {
        encode_batch(job, setup, level, helper_count(job, ctx, batch.size()), batch, written);
    };
    bool ok = search_scan_scripts(level, output_components(job), encoder, out);
    return ok && !job.broken;
}

// Hands over the pass's result: with the data that followed the source's picture put back
// behind it (its MP index corrected), written to the destination or into memory when it is
// smaller than `size_to_beat` or `always`. Nothing is written when the MP index cannot be
// corrected. Sets output_size.
uint8_t deliver(const transcode_job& job, uint64_t size_to_beat, bool always, const char* destination,
                file_context& ctx, const transcode_options& options) {
    const unsigned char* data = job.result.data;
    size_t size = job.result.size;
    std::string joined;
    if (job.trailer.size != 0) {
        try {
            joined.assign(reinterpret_cast<const char*>(data), size);
        } catch (const std::bad_alloc&) {
            return library_failure(ctx, options);
        }
        if (!append_jpeg_trailer(joined, job.trailer)) return ctx.result;  // left as it was
        data = reinterpret_cast<const unsigned char*>(joined.data());
        size = joined.size();
    }
    if (size > UINT32_MAX) return library_failure(ctx, options);
    ctx.output_size = uint32_t(size);
    if (!(size < size_to_beat || always)) return ctx.result;
    if (options.to_memory != nullptr) {
        try {
            options.to_memory->assign(data, data + size);
        } catch (const std::bad_alloc&) {
            return library_failure(ctx, options);
        }
        return ctx.result;
    }
    if (!replace_file(destination, data, size)) ctx.result = result_failed;
    return ctx.result;
}

uint8_t run_second_pass(unsigned char* first_pass_data, size_t size, const char* destination, file_context& ctx,
                        uint32_t input_size, const transcode_options& options, const jpeg_trailer& trailer);

// The first pass; `job.input` points at the source file's bytes.
uint8_t first_pass(transcode_job& job, const char* destination, file_context& ctx,
                   const transcode_options& options) {
    job.src.err = init_jpeg_jump_error(job.error);
    job.dst.err = &job.error.manager;
    if (setjmp(job.error.jump)) return library_failure(ctx, options);

    open_source(job, job.input, job.input_size);
    if (picture_too_large(job.src)) return library_failure(ctx, options);

    pass_setup setup;
    setup.data = job.input;
    setup.size = job.input_size;
    // Only a YCbCr picture whose luma is at full resolution can drop its colour components; any
    // other all-grey picture is transcoded as it is rather than refused.
    if (ctx.all_grey && ctx.channels != 1 && grey_convertible(job.src)) ctx.to_grey = 1;
    if (ctx.rotate || ctx.to_grey) {
        // The orientation is applied only under "-rotate"; a grey conversion alone keeps the
        // picture as it stands, and its Exif orientation stays valid.
        job.plan = lossless_transform_plan{};
        job.plan.transform_code =
            ctx.rotate && ctx.orientation <= 8 ? orientation_transform_table[ctx.orientation]
                                               : transform_none;
        job.plan.perfect = !ctx.jpeg_prepass;
        job.plan.trim = ctx.jpeg_prepass != 0;
        job.plan.force_grey = ctx.to_grey != 0;
        setup.request = job.plan;
        if (!plan_lossless_transform(&job.src, job.plan)) {
            ctx.rotate = 0;
            ctx.to_grey = 0;
        } else {
            job.transform = true;
            setup.transform = true;
            if (job.plan.transform_code != transform_none && ctx.orientation != 1) {
                ctx.orientation = 1;
                ctx.keep_exif = 0;
                setup.carry.orientation_applied = true;
            }
        }
    }

    job.src_arrays = jpeg_read_coefficients(&job.src);
    // A damaged input is never rewritten into a different damaged file, and an incomplete
    // progressive picture never into a complete one that a viewer would show otherwise.
    if (job.error.manager.num_warnings != 0 || !all_coefficient_bits_sent(job.src)) {
        return library_failure(ctx, options);
    }
    // Data after the picture stays with it (not behind the pre-pass's private copy, and not
    // under "-strip"); an MP index pointing into it is carried to be corrected.
    if (ctx.strip != strip_all && !ctx.jpeg_prepass) job.trailer = find_jpeg_trailer(job.input, job.input_size);
    setup.carry.strip = ctx.strip;
    setup.carry.keep_exif = ctx.keep_exif;
    setup.carry.keep_icc = ctx.keep_icc;
    setup.carry.keep_mpf = job.trailer.size != 0 && job.trailer.mp_header != 0;
    choose_carried_segments(job, setup.carry);

    const bool two_pass = ctx.to_grey && (ctx.jpeg_level == 3 || ctx.jpeg_level == 4);
    int level = ctx.jpeg_level;
    if (two_pass) {
        level = 0;
    } else if (ctx.jpeg_prepass) {
        ctx.jpeg_level = 0;
        level = 0;
    }
    if (!encode_at_level(job, setup, ctx, level, job.result)) return library_failure(ctx, options);
    jpeg_finish_decompress(&job.src);
    if (job.result.size > UINT32_MAX) return library_failure(ctx, options);
    ctx.output_size = uint32_t(job.result.size);

    if (two_pass) {
        const uint32_t input_size = ctx.original_size;
        unsigned char* data = job.result.data;
        size_t size = job.result.size;
        job.result.data = nullptr;
        job.result.size = 0;
        // Release this pass's objects before the next one makes its own.
        jpeg_destroy_compress(&job.dst);
        job.dst_made = false;
        jpeg_destroy_decompress(&job.src);
        job.src_made = false;
        return run_second_pass(data, size, destination, ctx, input_size, options, job.trailer);
    }
    return deliver(job, ctx.original_size, ctx.jpeg_prepass || options.write_always, destination, ctx, options);
}

uint8_t second_pass(transcode_job& job, size_t first_size, const char* destination,
                    file_context& ctx, uint32_t input_size, const transcode_options& options) {
    job.src.err = init_jpeg_jump_error(job.error);
    job.dst.err = &job.error.manager;
    if (setjmp(job.error.jump)) return library_failure(ctx, options);

    // The first pass carried exactly the segments the output may hold; carry them again.
    open_source(job, job.owned_input, first_size);
    job.src_arrays = jpeg_read_coefficients(&job.src);
    pass_setup setup;
    setup.data = job.owned_input;
    setup.size = first_size;
    setup.carry.all = true;
    choose_carried_segments(job, setup.carry);
    if (!encode_at_level(job, setup, ctx, ctx.jpeg_level, job.result)) return library_failure(ctx, options);
    jpeg_finish_decompress(&job.src);
    ctx.output_size = uint32_t(job.result.size);
    if (job.result.size >= first_size && !options.write_always) return ctx.result;
    return deliver(job, input_size, options.write_always, destination, ctx, options);
}

uint8_t run_second_pass(unsigned char* first_pass_data, size_t size, const char* destination, file_context& ctx,
                        uint32_t input_size, const transcode_options& options, const jpeg_trailer& trailer) {
    std::unique_ptr<transcode_job> job(new (std::nothrow) transcode_job);
    if (!job) {
        std::free(first_pass_data);
        return library_failure(ctx, options);
    }
    job->owned_input = first_pass_data;
    job->trailer = trailer;
    ctx.original_size = ctx.output_size;
    return second_pass(*job, size, destination, ctx, input_size, options);
}

}  // namespace

uint8_t transcode_jpeg_lossless(const std::vector<uint8_t>& source, const char* destination, file_context& ctx,
                                const transcode_options& options) {
    if (options.to_memory != nullptr) options.to_memory->clear();
    std::unique_ptr<transcode_job> job(new (std::nothrow) transcode_job);
    if (!job) return library_failure(ctx, options);
    job->input = source.data();
    job->input_size = source.size();
    return first_pass(*job, destination, ctx, options);
}

uint8_t transcode_jpeg_lossless(const char* source, const char* destination, file_context& ctx,
                                const transcode_options& options) {
    std::vector<uint8_t> input;
    if (!read_file_exactly(source, ctx.original_size, input)) return library_failure(ctx, options);
    return transcode_jpeg_lossless(input, destination, ctx, options);
}

uint8_t recompress_jpeg_memory(unsigned char* first_pass_data, size_t size,
                               const char* destination, file_context& ctx, uint32_t input_size,
                               const transcode_options& options) {
    return run_second_pass(first_pass_data, size, destination, ctx, input_size, options, jpeg_trailer{});
}
