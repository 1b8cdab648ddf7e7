// Frame optimisations of the animated road, between reading the frames back from the stacked
// image and writing the new animation: fully transparent pixels get one colour, runs of equal
// frames become one frame with the summed delay, all frames are reduced together to the smallest
// colour type that keeps every pixel (alpha included), and transparency-free grey and RGB
// animations get an unused colour as their tRNS key, which lets the writer use blend over and
// dispose background. Frame 0's colour type, palette and tRNS describe the whole animation.
// Frames of mixed colour types can also be brought to one type that holds them all.
#pragma once

#include <cstdint>
#include <vector>

#include "png/apng/apng_frames.h"

// RGBA: every pixel with alpha 0 becomes 0, 0, 0, 0; grey with alpha: 0, 0. Other types: nothing.
void clear_transparent_pixels(frame_image& frame);

// Replaces each run of equal frames (from index `start` on) by its last frame, showing for the
// sum of the run's delays. Two frames are merged only when their summed delay fits the 16-bit
// fcTL fields once reduced.
void merge_duplicate_frames(std::vector<frame_image>& frames, std::size_t start = 0);

// Adds delay b to delay a (numerator / denominator; a denominator of 0 means 100, as in the APNG
// format), exactly, in 64 bits, reduced by the greatest common divisor. False, with `a`
// unchanged, when the sum does not fit 16-bit fields.
bool add_frame_delays(uint32_t& a_num, uint32_t& a_den, uint32_t b_num, uint32_t b_den);

// Reduces the colour type of all frames together when their pixels allow it: RGBA to grey with
// alpha, RGB with a key, grey with a key or palette; RGB and grey with alpha to grey or palette;
// palette to grey. Transparency is always kept exactly: where the smaller type could not carry it
// the frames keep their type.
void downconvert_frames(std::vector<frame_image>& frames);

// A carried ICC profile must suit the colour type (PNG standard, 11.3.3.3: GRAY profiles for grey
// and grey with alpha, RGB profiles for the others). Converts the frames, keeping every pixel,
// to a type that suits a GRAY (`grey_profile`) or RGB profile: grey frames become a palette (or
// RGBA), grey content in colour types becomes grey (or grey with alpha). False, with the frames
// possibly changed, when colour pixels cannot follow a GRAY profile.
bool fit_frames_to_profile(std::vector<frame_image>& frames, bool grey_profile);

// Frames for a writer that takes one colour type: common_frame_color_type names a type every
// frame can be converted to without changing a pixel, upconvert_frames converts them to it.

// Frame 0's colour type when all frames are palette images with frame 0's palette and tRNS; 6
// (RGBA) when any frame's palette or tRNS differs from frame 0's, or palette and other frames are
// mixed; otherwise the bitwise OR of the colour types (0, 2, 4 or 6). 0 for no frames.
uint32_t common_frame_color_type(const std::vector<frame_image>& frames);

// Converts every frame, each by its own palette and tRNS, to `target_type` when the pair is one
// of: grey, RGB, palette or grey with alpha to RGBA; grey to grey with alpha; grey to RGB. A grey
// or RGB key becomes alpha 0 (a grey key becomes the RGB key of the same grey). Every other pair,
// the same type included, leaves the frame as it is. Converted frames get new pixel blocks and no
// palette; tRNS is kept only as the RGB key.
void upconvert_frames(std::vector<frame_image>& frames, uint32_t target_type);

// True when the two frames have the same size and the same pixel bytes.
bool frames_equal(const frame_image& a, const frame_image& b);

// For grey and RGB animations without tRNS: stores an unused grey value (grey) or an unused
// colour whose channels are multiples of 16 (RGB) as the key, when one is free.
void add_trns_key(std::vector<frame_image>& frames);
