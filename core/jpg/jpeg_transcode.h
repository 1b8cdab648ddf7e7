// The lossless transcode: a JPEG's DCT coefficients are read, optionally rotated by the Exif
// orientation and reduced to grey, and written again with the entropy coding of the JPEG level;
// APPn segments are carried by the strip level, and data after the end of the picture (a second
// picture of a Multi-Picture file, a depth map) stays behind it with its MP index corrected.
// The result replaces the destination only when it is smaller (the "-rotate" pre-pass of the
// re-encode always writes). At levels 3 and 4 the candidate encodes may run on several threads;
// the result does not depend on how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_context.h"

// How a transcode treats its outcome beyond what the file_context says.
struct transcode_options {
    // A libjpeg error or warning while reading the source fails the file (result 1). True when
    // the source is the user's input; false for a follow-up pass over the road's own output.
    bool fail_file_on_error = true;
    // Write the result whatever its size (the "-preview" result file).
    bool write_always = false;
    // When set, the result goes into this buffer instead of a file, by the same rules (it stays
    // empty when nothing would have been written); the destination path is not used.
    std::vector<uint8_t>* to_memory = nullptr;
};

// Transcodes the JPEG file whose bytes are `source` into `destination` (which may be the file
// the bytes came from).
// Data after the picture is kept unless ctx.strip is 2 or this is the pre-pass; when the MP
// index that points into it cannot be corrected, nothing is written.
// Fields read: all_grey, channels, rotate, orientation, jpeg_prepass, jpeg_level, strip,
// keep_exif, keep_icc, file_threads; written: to_grey, rotate, orientation, keep_exif, output_size,
// jpeg_level (pre-pass), original_size (second pass of a grey conversion), result (failures).
// Returns ctx.result.
uint8_t transcode_jpeg_lossless(const std::vector<uint8_t>& source, const char* destination, file_context& ctx,
                                const transcode_options& options = {});
// The same for the file at path `source`, read once; a file that is not ctx.original_size bytes
// long, or that cannot be read in full, fails like a library error.
uint8_t transcode_jpeg_lossless(const char* source, const char* destination, file_context& ctx,
                                const transcode_options& options = {});

// Second pass of a grey conversion at JPEG levels 3 and 4: writes `first_pass` (taking
// ownership of the malloc'd buffer of `size` bytes) again at ctx.jpeg_level, carrying its APPn
// segments, and writes the result to `destination` when it is smaller than both the first pass
// and `input_size`. (The transcode's own second pass also puts back the data that followed the
// source's picture.) Returns ctx.result.
uint8_t recompress_jpeg_memory(unsigned char* first_pass, size_t size,
                               const char* destination, file_context& ctx, uint32_t input_size,
                               const transcode_options& options = {});

// Largest picture (in pixels) whose coefficients the road will hold in memory.
constexpr uint64_t max_jpeg_pixels = uint64_t(1) << 27;
