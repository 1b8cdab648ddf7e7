// libjpeg error manager whose error exit jumps back into the routine that drives the library,
// instead of ending the process. The routine arms `jump` with setjmp before its first library
// call; locals it changes after that point must be volatile (or live behind a pointer).
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

struct jpeg_jump_error {
    jpeg_error_mgr manager;  // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    void (*library_emit)(j_common_ptr, int);  // libjpeg's own message routine
};

// Fills the manager with libjpeg's defaults and installs the silent jumping error exit.
// Warnings of a decompression keep libjpeg's handling (the first one of each goes to standard
// error, but only one per file: see jpeg_file_warnings); a compressor's warnings are counted
// and not printed. Returns the manager to store in the objects' `err` fields.
jpeg_error_mgr* init_jpeg_jump_error(jpeg_jump_error& error);

// While one lives, the decompressions on its thread print one warning line between them, so a
// file read by the probe, the transcode and the re-encode shows its first warning once. Each
// decompression still counts its own warnings. The JPEG road makes one per file.
class jpeg_file_warnings {
public:
    jpeg_file_warnings();
    ~jpeg_file_warnings();
    jpeg_file_warnings(const jpeg_file_warnings&) = delete;
    jpeg_file_warnings& operator=(const jpeg_file_warnings&) = delete;

private:
    bool shown_ = false;
    bool* outer_;
};
