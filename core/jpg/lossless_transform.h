// Lossless transforms of a JPEG's quantised DCT coefficients: the eight orientations (flips,
// transpositions, rotations by multiples of 90 degrees), reduction to the luma component, and
// the extras crop, wipe and drop-in. Works on the coefficient arrays and parameter records of
// libjpeg: a decompressor that has read the source header and a compressor that received the
// source's critical parameters. No pixel is ever decoded.
//
// Use: fill a lossless_transform_plan, call plan_lossless_transform after jpeg_read_header and
// before jpeg_read_coefficients, prepare_transform_destination after
// jpeg_copy_critical_parameters, write the arrays it returns with jpeg_write_coefficients, then
// run_lossless_transform before jpeg_finish_compress. Errors go through libjpeg's error exit.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// What the caller asks for, and (below the marker) what planning works out.
struct lossless_transform_plan {
    int32_t transform_code = 0;  // one of the transform_* codes below
    bool perfect = false;        // fail rather than leave edge blocks untransformed
    bool trim = false;           // drop partial edge iMCUs that the transform would move
    bool force_grey = false;     // write only the first component
    bool crop = false;           // a crop window is given (set by parse_crop_geometry)
    bool slow_horizontal_flip = false;  // flip through a second array, not in place
    // Crop window. Size modes: 0 unset, 1 given, 3 given with "f" (flat fill of the extension),
    // 4 given with "r" (fill by reflection). Offset modes: 0 unset, 1 "+", 2 "-" (from the
    // right or bottom edge).
    uint32_t crop_width = 0;
    int32_t crop_width_mode = 0;
    uint32_t crop_height = 0;
    int32_t crop_height_mode = 0;
    uint32_t crop_x = 0;
    int32_t crop_x_mode = 0;
    uint32_t crop_y = 0;
    int32_t crop_y_mode = 0;
    j_decompress_ptr drop_source = nullptr;     // picture to drop in (transform_drop)
    jvirt_barray_ptr* drop_arrays = nullptr;    // its coefficients

    // Outputs of plan_lossless_transform.
    int32_t component_count = 0;                // components to transform and write
    jvirt_barray_ptr* workspace_arrays = nullptr;  // destination arrays, or null: work in place
    uint32_t output_width = 0;
    uint32_t output_height = 0;
    uint32_t crop_x_blocks = 0;  // crop (or wipe/drop rectangle) offsets in iMCUs
    uint32_t crop_y_blocks = 0;
    uint32_t drop_width = 0;     // wipe or drop rectangle size in iMCUs
    uint32_t drop_height = 0;
    int32_t imcu_width = 0;      // iMCU size in pixels for this transform
    int32_t imcu_height = 0;
};

enum : int32_t {
    transform_none = 0,
    transform_flip_horizontal = 1,
    transform_flip_vertical = 2,
    transform_transpose = 3,
    transform_transverse = 4,
    transform_rotate_90 = 5,
    transform_rotate_180 = 6,
    transform_rotate_270 = 7,
    transform_wipe = 8,
    transform_drop = 9,
};

// True when `code` transforms a picture of width x height with the given iMCU size without
// leaving partial edge blocks behind.
bool transform_is_exact(uint32_t width, uint32_t height, int imcu_width, int imcu_height,
                        int32_t code);

// Fills the plan's outputs and requests the workspace arrays from the decompressor's memory
// manager (so call it before jpeg_read_coefficients). False only when `perfect` is set and the
// transform is not exact.
bool plan_lossless_transform(j_decompress_ptr src, lossless_transform_plan& plan);

// Adjusts the compressor's parameters (size, sampling, quantisation tables, colour space, the
// Exif pixel dimensions in the source's saved segment) and returns the arrays to hand to
// jpeg_write_coefficients.
jvirt_barray_ptr* prepare_transform_destination(j_decompress_ptr src, j_compress_ptr dst,
                                                jvirt_barray_ptr* src_arrays,
                                                lossless_transform_plan& plan);

// Moves the coefficients into the arrays being written. Call after jpeg_write_coefficients
// and before jpeg_finish_compress.
void run_lossless_transform(j_decompress_ptr src, j_compress_ptr dst,
                            jvirt_barray_ptr* src_arrays, lossless_transform_plan& plan);

// Rescales one component's coefficients from its own quantisation table to `target`, at the
// positions where the two tables differ. `owner` is the object whose memory manager made the
// array.
void requantize_component(j_common_ptr owner, jpeg_component_info* component,
                          jvirt_barray_ptr array, const JQUANT_TBL* target);

// Parses crop geometry "WxH+X+Y" (each part optional; W and H may end in f/F or r/R; offsets
// may be "-" to count from the right/bottom edge). Sets `crop` on success.
bool parse_crop_geometry(lossless_transform_plan& plan, const char* text);

// Asks the decompressor to save segments for copying: 0 none, 1 comments, 2 comments and every
// APPn, 3 comments and every APPn but APP2, 4 only APP2.
void save_markers_for_copy(j_decompress_ptr src, int option);

// Writes every saved segment of `src` to `dst`, except a JFIF APP0 when `dst` writes its own
// JFIF header and an Adobe APP14 when `dst` writes its own.
void write_copied_markers(j_decompress_ptr src, j_compress_ptr dst);
