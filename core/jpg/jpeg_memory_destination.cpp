// The growable memory destination.
#include "jpg/jpeg_memory_destination.h"

#include <jerror.h>

namespace {

// First allocation is 64 KiB; each overflow doubles it, so a 200 KiB stream grows 64 to 128 to 256
// KiB.
constexpr size_t initial_capacity = size_t(1) << 16;

jpeg_memory_destination* destination_of(j_compress_ptr cinfo) {
    return reinterpret_cast<jpeg_memory_destination*>(cinfo->dest);
}

void init_destination(j_compress_ptr cinfo) {
    jpeg_memory_destination* d = destination_of(cinfo);
    d->out->reset();
    d->out->data = static_cast<unsigned char*>(std::malloc(initial_capacity));
    if (d->out->data == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    d->capacity = initial_capacity;
    d->manager.next_output_byte = d->out->data;
    d->manager.free_in_buffer = d->capacity;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    // Called when the whole buffer is full, whatever free_in_buffer says.
    jpeg_memory_destination* d = destination_of(cinfo);
    // Doubling wraps only for a capacity above half of size_t; the check makes that a libjpeg
    // error instead of a smaller buffer.
    size_t grown = d->capacity * 2;
    if (grown < d->capacity) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    auto* bigger = static_cast<unsigned char*>(std::realloc(d->out->data, grown));
    if (bigger == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    d->out->data = bigger;
    // realloc keeps the bytes written so far, and writing resumes just after the old capacity, the
    // end of the old full buffer.
    d->manager.next_output_byte = bigger + d->capacity;
    d->manager.free_in_buffer = grown - d->capacity;
    d->capacity = grown;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    jpeg_memory_destination* d = destination_of(cinfo);
    // Bytes written are the capacity less what is still free, e.g. 131072 - 1000 = 130072.
    d->out->size = d->capacity - d->manager.free_in_buffer;
}

}  // namespace

// Only installs the callbacks; the buffer is allocated when the compressor calls init_destination.
void use_memory_destination(j_compress_ptr cinfo, jpeg_memory_destination& dest, encoded_jpeg& out) {
    out.reset();
    dest.manager.next_output_byte = nullptr;
    dest.manager.free_in_buffer = 0;
    dest.manager.init_destination = init_destination;
    dest.manager.empty_output_buffer = empty_output_buffer;
    dest.manager.term_destination = term_destination;
    dest.out = &out;
    dest.capacity = 0;
    cinfo->dest = &dest.manager;
}
