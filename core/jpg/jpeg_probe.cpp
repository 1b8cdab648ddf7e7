// The probe reads the file's header through libjpeg once, keeping its APP1 and APP2 segments
// (the Exif orientation of the first Exif segment, an ICC chunk anywhere), decodes a
// three-component file row by row until a pixel with R, G and B not all equal turns up, and
// estimates the quality from the luma quantisation table. It works on the bytes the road has
// read once.
#include "jpg/jpeg_probe.h"

#include <cstring>
#include <memory>
#include <new>

#include "jpg/exif_fields.h"
#include "jpg/jpeg_memory_source.h"
#include "jpg/jpeg_jump_error.h"
#include "jpg/jpeg_transcode.h"
#include "jpgenc.h"

namespace {

constexpr unsigned int max_segment = 0xFFFF;
constexpr size_t icc_signature_min_length = 12;  // "ICC_PROFILE" and its NUL
constexpr size_t icc_chunk_header = 14;          // signature, chunk number, chunk count
constexpr size_t icc_space_offset = 16;          // the profile's colour space field (4 bytes)
// The bytes go to libjpeg in pieces of the size of libjpeg's file source buffer: the library reads
// them as it reads the file itself.
constexpr size_t source_piece = 4096;

struct probe_job {
    jpeg_jump_error error;
    jpeg_decompress_struct src;
    piecewise_memory_source source;
    bool made = false;

    probe_job() { std::memset(&src, 0, sizeof src); }
    ~probe_job() { release(); }
    void release() {
        if (made) jpeg_destroy_decompress(&src);
        made = false;
    }
};

// Reads the header of the JPEG in `jpeg` keeping its APP1 and APP2 segments.
void read_header(probe_job& job, const std::vector<uint8_t>& jpeg) {
    jpeg_create_decompress(&job.src);
    job.made = true;
    use_memory_source(&job.src, job.source, jpeg.data(), jpeg.size(), source_piece);
    jpeg_save_markers(&job.src, JPEG_APP0 + 1, max_segment);
    jpeg_save_markers(&job.src, JPEG_APP0 + 2, max_segment);
    jpeg_read_header(&job.src, FALSE);
}

// The orientation readers show: that of the first Exif segment, wherever it stands among the
// APP1 segments (an XMP packet may come first); 1 when it has none.
uint8_t first_exif_orientation(const jpeg_decompress_struct& src) {
    for (jpeg_saved_marker_ptr m = src.marker_list; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || !exif_signature(m->data, m->data_length)) continue;
        const int value = exif_orientation_value(m->data, m->data_length);
        return uint8_t(value != 0 ? value : 1);
    }
    return 1;
}

// An ICC_PROFILE chunk anywhere among the APP2 segments (an MPF or FlashPix segment may come
// first) sets has_icc; icc_grey is set when the profile's colour space (ICC.1, 7.2.6: bytes 16 to
// 19 of the profile, so in the chunk numbered 1) is GRAY.
void find_icc_profile(const jpeg_decompress_struct& src, file_context& ctx) {
    for (jpeg_saved_marker_ptr m = src.marker_list; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 2 || m->data_length <= icc_signature_min_length ||
            std::memcmp(m->data, "ICC", 3) != 0) {
            continue;
        }
        ctx.has_icc = 1;
        const uint8_t* profile = m->data + icc_chunk_header;
        if (m->data_length >= icc_chunk_header + icc_space_offset + 4 &&
            std::memcmp(m->data, "ICC_PROFILE", icc_signature_min_length) == 0 && m->data[12] == 1 &&
            std::memcmp(profile + icc_space_offset, "GRAY", 4) == 0) {
            ctx.icc_grey = 1;
        }
    }
}

bool row_is_grey(const JSAMPLE* row, JDIMENSION width) {
    for (JDIMENSION x = 0; x < width; ++x, row += 3) {
        if (row[0] != row[1] || row[1] != row[2]) return false;
    }
    return true;
}

// The libjpeg part of the probe. Returns false on a library error.
bool probe_with_library(probe_job& job, const std::vector<uint8_t>& jpeg, file_context& ctx) {
    job.src.err = init_jpeg_jump_error(job.error);
    if (setjmp(job.error.jump)) return false;

    read_header(job, jpeg);
    ctx.orientation = first_exif_orientation(job.src);
    if (ctx.orientation == 1) ctx.rotate = 0;
    find_icc_profile(job.src, ctx);
    ctx.width = job.src.image_width;
    ctx.height = job.src.image_height;
    ctx.pixel_count = ctx.width * ctx.height;
    ctx.channels = uint8_t(job.src.num_components);
    // Every road holds the picture's coefficients or pixels whole: refuse sizes it will not hold,
    // whatever the component count, before the library allocates anything for them.
    if (uint64_t(ctx.width) * ctx.height > max_jpeg_pixels) return false;
    if (job.src.num_components != 3) return true;

    jpeg_start_decompress(&job.src);
    if (job.src.output_components != 3) return false;
    JSAMPARRAY row = job.src.mem->alloc_sarray(reinterpret_cast<j_common_ptr>(&job.src),
                                               JPOOL_IMAGE, job.src.output_width * 3, 1);
    while (job.src.output_scanline < job.src.output_height) {
        jpeg_read_scanlines(&job.src, row, 1);
        if (!row_is_grey(row[0], job.src.output_width)) {
            ctx.all_grey = 0;
            // The first coloured pixel settles it; the rest of the picture is not decoded.
            jpeg_abort_decompress(&job.src);
            return true;
        }
    }
    jpeg_finish_decompress(&job.src);
    return true;
}

void estimate_quality(const std::vector<uint8_t>& jpeg, file_context& ctx) {
    uint8_t tables[2][64];
    jpgenc::ReadQuantTables(jpeg.data(), jpeg.size(), tables);
    int quality = int(jpgenc::EstimateQuality(tables[0], 0));
    if (quality < ctx.quality) ctx.mode = mode_lossless;
}

}  // namespace

uint8_t probe_jpeg(const std::vector<uint8_t>& jpeg, file_context& ctx) {
    std::unique_ptr<probe_job> job(new (std::nothrow) probe_job);
    if (!job || !probe_with_library(*job, jpeg, ctx)) {
        ctx.result = result_failed;
        return ctx.result;
    }
    // A grey file's quality is estimated from its own table like a colour file's; four-component
    // files take the lossless road unless "-srgb" converts them, and keep the rule they had.
    const bool estimated = job->src.num_components == 3 || job->src.num_components == 1;
    job.reset();
    if (estimated && ctx.resize == 0) estimate_quality(jpeg, ctx);
    return ctx.result;
}
