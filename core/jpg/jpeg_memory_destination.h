// A libjpeg destination that writes the compressed stream into a growable malloc'd buffer owned
// by an encoded_jpeg record, so the owner always knows what to free, also after an error jump.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

// An encoded JPEG in memory; owns its malloc'd buffer.
struct encoded_jpeg {
    unsigned char* data = nullptr;
    size_t size = 0;

    encoded_jpeg() = default;
    encoded_jpeg(const encoded_jpeg&) = delete;
    encoded_jpeg& operator=(const encoded_jpeg&) = delete;
    encoded_jpeg(encoded_jpeg&& o) noexcept : data(o.data), size(o.size) {
        o.data = nullptr;
        o.size = 0;
    }
    encoded_jpeg& operator=(encoded_jpeg&& o) noexcept {
        if (this != &o) {
            reset();
            data = o.data;
            size = o.size;
            o.data = nullptr;
            o.size = 0;
        }
        return *this;
    }
    ~encoded_jpeg() { reset(); }
    void reset() {
        std::free(data);
        data = nullptr;
        size = 0;
    }
};

// The destination record; must stay at one address while the compressor uses it.
struct jpeg_memory_destination {
    jpeg_destination_mgr manager;  // first member: libjpeg hands back a pointer to it
    encoded_jpeg* out;
    size_t capacity;
};

// Points the compressor at `dest`, which writes into `out` (emptied first). The buffer grows
// as needed; an allocation failure is a libjpeg error (JERR_OUT_OF_MEMORY).
void use_memory_destination(j_compress_ptr cinfo, jpeg_memory_destination& dest, encoded_jpeg& out);
