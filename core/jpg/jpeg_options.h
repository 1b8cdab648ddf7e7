// The rules the JPEG roads share: option resolution for one file, the JPEG level's compressor
// parameters, the re-encode's quality floor and the DCT scaling for "-resize=".
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "file_context.h"

// Settles mode, to_srgb, rotate, all_grey, has_icc, keep_icc, keep_exif and jpeg_level from the
// probe's findings and the options (a colour file with a profile is never turned grey; a
// one-component file keeps only a profile made for grey pictures, icc_grey); sets result to
// result_cmyk_kept for a four-component file that "-strip" would have to re-encode without a
// profile conversion.
void resolve_jpeg_options(file_context& ctx);

// Compressor parameters for JPEG level `level`, set after jpeg_copy_critical_parameters: level 0
// sequential with standard Huffman tables, 1 with optimised tables, 2 libjpeg's standard
// progressive script, 3 and 4 optimised tables with the sequential script (the transcode's scan
// search then tries its own scripts). The library writes no JFIF APP0 and no APP14 of its own.
void apply_jpeg_level(j_compress_ptr cinfo, int level);

// The re-encode's quality: at most 99, at least 70 for noisy pictures and 80 for others.
void clamp_jpeg_quality(file_context& ctx);

// DCT scale denominator for "-resize=" from width, height and resize; clears resize when it
// does not apply to this picture.
void choose_jpeg_scale(file_context& ctx);
