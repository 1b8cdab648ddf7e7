// Helpers for the JPEG encoder tests: synthetic pictures, PPM files for cjpeg, and decoding
// with libjpeg-turbo as the independent oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jpgenc_test {

// A deterministic photo-like RGB picture (gradients, edges and noise), 3 bytes per pixel.
std::vector<uint8_t> MakePicture(int width, int height, uint32_t seed = 1);

// Writes a binary PPM (P6) file.
void WritePpm(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height);

struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    int warnings = 0;              // libjpeg warnings (corrupt data and the like)
    std::vector<uint8_t> pixels;   // RGB, or grey when components == 1
};
// Decodes a JPEG stream with libjpeg-turbo (RGB output for colour, grey for one component).
Decoded Decode(const std::string& jpeg);

// The ICC profile libjpeg-turbo reassembles from the APP2 chunks ("" when none or invalid).
std::string ReadIccWithLibjpeg(const std::string& jpeg);

// PSNR in dB between two byte buffers of equal size (99 when identical).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// The RGB picture's BT.601 luma, rounded, as one byte per pixel.
std::vector<uint8_t> Luma(const std::vector<uint8_t>& rgb);

std::string ReadFile(const std::string& path);

// The marker segments of a JPEG stream up to and including SOS (payload without the length
// field), and the number of bytes between SOS and EOI.
struct Segment {
    int marker;           // 0xFFxx
    std::string payload;  // after the two length bytes
};
std::vector<Segment> Segments(const std::string& jpeg, size_t* scan_bytes = nullptr);

}  // namespace jpgenc_test
