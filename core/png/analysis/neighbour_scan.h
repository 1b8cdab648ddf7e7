// The counting pass behind analyse_neighbours: for every pixel of an RGBA image, whether one of
// the next four pixels to its right or below is near it (other RGB, RGB sums at most 3 apart),
// whether it equals the pixel below or to its right or differs from both, whether it is visible
// and within 9 of the background's RGB sum, and whether it is a strongly red pixel at an edge.
#pragma once

#include <cstddef>
#include <cstdint>

struct neighbour_counts {
    uint64_t near = 0;
    uint64_t equal = 0;
    uint64_t differ = 0;
    uint64_t near_first = 0;
    uint64_t red_edge = 0;
};

// Counts over the w x h image. `portable` selects the plain C++ kernel even where SSE2 is
// available (both give the same counts; the tests compare them).
neighbour_counts count_neighbours(const uint8_t* pixels, size_t w, size_t h, bool have_background,
                                  int background_sum, bool portable);
