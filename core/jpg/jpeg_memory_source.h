// A libjpeg source over JPEG bytes held in memory that hands them to the library a piece at a
// time, as a file source does.
//
// libjpeg's own memory source shows the whole file at once, which lets its quickest entropy
// decoder run, and that decoder replaces a bad Huffman code by zero without a warning. Handing
// the bytes over piece by piece keeps every such code reported, so a damaged input is refused
// rather than rewritten.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// The source record; must stay at one address while the decompressor uses it.
struct piecewise_memory_source {
    jpeg_source_mgr manager;  // first member: libjpeg hands back a pointer to it
    const JOCTET* data = nullptr;
    size_t size = 0;
    size_t offset = 0;  // bytes handed over so far
    size_t piece = 0;   // bytes handed over per fill
};

// Pieces of a few hundred bytes: what the transcode and the re-encode read with.
constexpr size_t default_source_piece = 256;

// Points the decompressor at `size` bytes of `data` (not copied; they must outlive the reads),
// handed over `piece` bytes at a time. Reading past the end gives libjpeg's usual premature-end
// warning and an inserted EOI.
void use_memory_source(j_decompress_ptr cinfo, piecewise_memory_source& source,
                       const unsigned char* data, size_t size, size_t piece = default_source_piece);
