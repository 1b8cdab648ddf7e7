// Helpers of the JPEG road tests: fixtures made with cjpeg, comparisons with jpegtran and djpeg
// output, running the tavik binary on scratch copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace jpg_test {

// Path of a fixture under tests/data/jpg.
std::string fixture(const std::string& name);

// Quotes a path for /bin/sh.
std::string quote(const std::string& s);

// Writes a binary PPM whose pixel (x, y) comes from `pixel` (returns 0xRRGGBB).
void write_ppm(const std::string& path, int width, int height, uint32_t (*pixel)(int x, int y));

// Runs cjpeg with `options` on a PPM and writes `jpeg`; true on success.
bool cjpeg(const std::string& options, const std::string& ppm, const std::string& jpeg);

// A JPEG made by cjpeg (with `options`) from a width x height colour gradient, written to `path`.
void make_jpeg(const std::string& path, int width, int height, const std::string& options);

// A four-component (CMYK, Adobe transform 0) JPEG of width x height made with libjpeg.
void make_cmyk_jpeg(const std::string& path, int width, int height);
// A JPEG of `components` components made with libjpeg: 4 as make_cmyk_jpeg, others of an
// unknown colour space (no transform).
void make_jpeg_components(const std::string& path, int width, int height, int components);

// Runs jpegtran with `options` on `in`, writing `out`; its exit status.
int jpegtran(const std::string& options, const std::string& in, const std::string& out);

// The bytes from the first DQT marker to the end (what the library writes after its own
// headers), or empty when there is no DQT.
std::vector<uint8_t> from_first_dqt(const std::vector<uint8_t>& jpeg);

// djpeg output (PPM/PGM) of a file with the given options; empty when djpeg fails.
std::vector<uint8_t> djpeg(const std::string& options, const std::string& jpeg);

// The shell command that starts tavik; a sanitizer report makes it exit with 86.
std::string tavik_command();

// Runs tavik with `options` on `path`; its exit status (86 after a sanitizer report).
int tavik(const std::string& options, const std::string& path);

// APPn marker codes (0xE0..0xEF) and COM (0xFE) of a JPEG, in file order, up to SOS.
std::vector<int> segment_markers(const std::vector<uint8_t>& jpeg);

// Number of components in the frame header, 0 when none is found.
int frame_components(const std::vector<uint8_t>& jpeg);

// True when the file is progressive (SOF2).
bool is_progressive(const std::vector<uint8_t>& jpeg);

}  // namespace jpg_test
