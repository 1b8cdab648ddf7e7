// The pixel decode shared by the re-encode and the display copies.
#include "jpg/jpeg_pixels.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "jpg/jpeg_transcode.h"
#include "resize_image.h"

namespace {

// Length limit handed to jpeg_save_markers: a segment's length field is 16 bits, so no APPn
// segment can hold more data than this and each is saved whole.
constexpr unsigned int max_segment = 0xFFFF;

}  // namespace

// Zeroes the decompressor so it holds no stray values before read_jpeg_header creates it.
jpeg_pixel_reader::jpeg_pixel_reader() { std::memset(&src, 0, sizeof src); }

jpeg_pixel_reader::~jpeg_pixel_reader() {
    // Only a decompressor that jpeg_create_decompress set up is destroyed; a reader whose header
    // was never read releases nothing.
    if (made) jpeg_destroy_decompress(&src);
}

// Each record points into `saved`, so the list stays valid only while the reader lives and `saved`
// is left unchanged.
std::vector<jpeg_segment> jpeg_pixel_reader::segments() const {
    std::vector<jpeg_segment> out;
    for (const auto& [marker, data] : saved) out.push_back({marker, data.data(), data.size()});
    return out;
}

bool read_jpeg_header(jpeg_pixel_reader& reader, const uint8_t* data, size_t size, bool save_segments) {
    // The error manager is installed before the decompressor is created, so a failure inside
    // creation already jumps back to the setjmp below and returns false.
    reader.src.err = init_jpeg_jump_error(reader.error);
    if (setjmp(reader.error.jump)) return false;
    jpeg_create_decompress(&reader.src);
    // Set right after creation: if a later step jumps out, the destructor still destroys the
    // decompressor.
    reader.made = true;
    use_memory_source(&reader.src, reader.source, data, size);
    if (save_segments) {
        // APP0 through APP15, sixteen markers in all.
        for (int m = 0; m < 16; ++m) jpeg_save_markers(&reader.src, JPEG_APP0 + m, max_segment);
    }
    jpeg_read_header(&reader.src, TRUE);
    // A warning means damaged data, so the header counts as failed.
    if (reader.error.manager.num_warnings != 0) return false;
    // The component records go with the decode: what the re-encode needs of them is kept now.
    const jpeg_component_info* first = reader.src.comp_info;
    // For example, 4:2:0 colour (2 by 2) gives true, 4:4:4 (1 by 1) false, and a one-component
    // file is always false.
    reader.subsampled = reader.src.num_components > 1 && first != nullptr &&
                        (first->h_samp_factor == 2 || first->v_samp_factor == 2);
    try {
        // libjpeg keeps its saved markers in memory it releases with the decode, so each one is
        // copied here; running out of memory fails the read instead of throwing.
        for (jpeg_saved_marker_ptr m = reader.src.marker_list; m != nullptr; m = m->next) {
            reader.saved.emplace_back(m->marker, std::vector<uint8_t>(m->data, m->data + m->data_length));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool decode_jpeg_pixels(jpeg_pixel_reader& reader, int scale, decoded_pixels& out) {
    jpeg_decompress_struct& src = reader.src;
    // The jump buffer armed by read_jpeg_header belongs to a frame that has returned, so it is
    // armed again for errors raised during this decode.
    if (setjmp(reader.error.jump)) return false;
    // The coefficients of a progressive file and the pixels are held whole: refuse sizes the
    // road will not hold before the library allocates anything for them.
    if (uint64_t(src.image_width) * src.image_height > max_jpeg_pixels) return false;
    src.scale_num = 1;
    // Output size is the image size over `scale`: a 4000 by 3000 picture decoded at scale 4 comes
    // out 1000 by 750.
    src.scale_denom = unsigned(scale);
    // Grey samples are replicated into three channels, so every non-CMYK picture reaches the
    // re-encode as RGB.
    if (src.num_components == 1) src.out_color_space = JCS_RGB;
    jpeg_start_decompress(&src);
    // With the 1000 by 750 RGB example: rows of 3000 bytes, 2 250 000 pixel bytes, plus 2048 spare
    // bytes.
    const uint64_t row_bytes = uint64_t(src.output_width) * unsigned(src.output_components);
    const uint64_t bytes = row_bytes * src.output_height + pixel_spare_bytes;
    // The output size is known only after jpeg_start_decompress, so it is checked here before
    // anything is allocated.
    if (src.output_components < 1 || src.output_components > 4 ||
        uint64_t(src.output_width) * src.output_height > max_jpeg_pixels) {
        return false;
    }
    std::vector<uint8_t>& pixels = out.pixels;
    try {
        // Filled with zeros, which also makes the spare bytes past the last row zero.
        pixels.assign(size_t(bytes), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    while (src.output_scanline < src.output_height) {
        // Each scanline is written straight into its slot at row_bytes times its index.
        JSAMPROW row = pixels.data() + row_bytes * src.output_scanline;
        jpeg_read_scanlines(&src, &row, 1);
    }
    jpeg_finish_decompress(&src);
    out.width = src.output_width;
    out.height = src.output_height;
    out.channels = src.output_components;
    // A warning during the decode fails it even though every row was written.
    return reader.error.manager.num_warnings == 0;
}

bool first_component_subsampled(const jpeg_pixel_reader& reader) {
    return reader.subsampled;
}

bool shrink_jpeg_pixels(decoded_pixels& picture, file_context& ctx) {
    ctx.width = picture.width;
    ctx.height = picture.height;
    ctx.pixel_count = picture.width * picture.height;
    ctx.channels = uint8_t(picture.channels);
    // resize_image resamples the buffer in place, with the sizes taken from ctx.
    if (resize_image(picture.pixels.data(), ctx) != result_ok) return false;
    picture.width = ctx.width;
    picture.height = ctx.height;
    const size_t used = size_t(picture.width) * picture.height * size_t(picture.channels);
    // Bytes after the smaller picture would still hold old pixels; zeroing them keeps the promise
    // of zero bytes after the picture. For example, 1000 by 750 RGB shrunk to 500 by 375 uses 562
    // 500 bytes and every byte after them becomes zero.
    std::fill(picture.pixels.begin() + std::ptrdiff_t(used), picture.pixels.end(), uint8_t(0));
    return true;
}
