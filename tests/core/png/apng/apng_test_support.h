// Helpers of the animated-PNG tests: the compositor oracle (tests/support/apng_compose.py), the
// fixture builder (tests/core/png/apng/make_fixtures.py), the fixture lists and frame conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "png/apng/apng_frames.h"

namespace apng_test {

// Path of a script of the test tree.
std::string compositor_script();
std::string fixture_script();

// Runs /usr/bin/python3 with the arguments; returns its exit status and its output in `output`.
int run_python(const std::string& arguments, std::string* output = nullptr);

// Fixtures: tests/data/apng/*.png (conformance animations whose first frame is the default
// image), and the synthetic and malformed ones built once per test run into `folder`.
std::vector<std::string> conformance_fixtures();
std::vector<std::string> built_fixtures(const std::string& kind, const std::string& folder);
// Every valid animation of the corpus (its apng folder), empty when the corpus is absent.
std::vector<std::string> corpus_animations();

// The canvases the compositor shows for a file, with their delays reduced to lowest terms.
struct composed {
    uint32_t width = 0, height = 0, plays = 0;
    std::vector<std::vector<uint8_t>> canvases;
    std::vector<std::pair<uint32_t, uint32_t>> delays;
};
bool compose(const std::string& path, composed& out);
// The same for many files in one run of the compositor; false when any of them fails.
bool compose_all(const std::vector<std::string>& paths, std::vector<composed>& out);

// A canvas with every fully transparent pixel made 0, 0, 0, 0.
std::vector<uint8_t> normalised(const std::vector<uint8_t>& rgba);

// A frame's pixels as RGBA (palette, keys and grey expanded; key and alpha-0 pixels 0, 0, 0, 0).
std::vector<uint8_t> frame_rgba(const frame_image& frame, const frame_image& frame0);

// Two delays equal as fractions (a denominator of 0 means 100).
bool same_delay(uint32_t an, uint32_t ad, uint32_t bn, uint32_t bd);

std::string base_name(const std::string& path);

}  // namespace apng_test
