// The scan-script search of JPEG levels 3 and 4: the same coefficients are written with several
// candidate scan scripts and the smallest file is kept. The candidates always include the
// sequential script with optimised Huffman tables (level 1) and libjpeg's standard progressive
// script (level 2), so the result is never larger than either. Every custom script is checked
// to code every coefficient of every component completely before it is tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include <cstdio>
#include <jpeglib.h>

#include "jpg/jpeg_memory_destination.h"

// Which script a candidate encode uses.
enum class scan_script_kind {
    sequential,          // one sequential scan (optimised Huffman tables)
    simple_progressive,  // libjpeg's standard progressive script
    custom,              // the script passed along
};

// One candidate encode: which script, and the script itself for scan_script_kind::custom.
struct scan_candidate {
    scan_script_kind kind;
    std::vector<jpeg_scan_info> script;
};

// Called once for every candidate of a batch that was written, with its index in the batch and
// the file (which the callee may take). Calls may come from several threads at once.
using candidate_written = std::function<void(size_t index, encoded_jpeg& out)>;

// Writes every candidate of `batch` with the same coefficients, in any order and on any number
// of threads, and reports each one written through `written`; a candidate the library refused is
// not reported. Must not let a libjpeg error jump past its own frame.
using scan_batch_encoder =
    std::function<void(const std::vector<scan_candidate>& batch, const candidate_written& written)>;

// Sampling factors of the components being written, in frame order.
struct scan_component {
    int h_samp_factor;
    int v_samp_factor;
};

// True when `scans` is a valid progressive script (ITU T.81, G.1.1.1) for these components that
// codes every coefficient of every component down to Al = 0, so decoding it is lossless.
bool scan_script_is_complete(const std::vector<jpeg_scan_info>& scans,
                             const std::vector<scan_component>& components);

// Bytes each scan of an encoded JPEG takes (tables and scan header before it included), in
// file order. Empty when the stream cannot be parsed.
std::vector<size_t> measure_scan_sizes(const unsigned char* data, size_t size);

// The candidate scripts tried at `level` (3 or 4).
std::vector<std::vector<jpeg_scan_info>> scan_candidates(int level,
                                                         const std::vector<scan_component>& components);

// Runs the search and leaves the smallest encoding in `best` (of equal sizes, the earliest
// candidate), so the result does not depend on how the batches were spread over threads. False
// when no candidate could be written.
bool search_scan_scripts(int level, const std::vector<scan_component>& components,
                         const scan_batch_encoder& encode, encoded_jpeg& best);
