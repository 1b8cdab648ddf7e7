// The piecewise memory source.
#include "jpg/jpeg_memory_source.h"

#include <algorithm>

#include <jerror.h>

namespace {

piecewise_memory_source* source_of(j_decompress_ptr cinfo) {
    return reinterpret_cast<piecewise_memory_source*>(cinfo->src);
}

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
    static const JOCTET fake_eoi[2] = {0xFF, JPEG_EOI};
    piecewise_memory_source* s = source_of(cinfo);
    if (s->offset >= s->size) {
        // Past the end: the same warning and inserted EOI as libjpeg's own sources.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s->manager.next_input_byte = fake_eoi;
        s->manager.bytes_in_buffer = 2;
        return TRUE;
    }
    size_t n = std::min(s->piece, s->size - s->offset);
    s->manager.next_input_byte = s->data + s->offset;
    s->manager.bytes_in_buffer = n;
    s->offset += n;
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    piecewise_memory_source* s = source_of(cinfo);
    if (count <= 0) return;
    size_t n = size_t(count);
    if (n <= s->manager.bytes_in_buffer) {
        s->manager.next_input_byte += n;
        s->manager.bytes_in_buffer -= n;
        return;
    }
    // Beyond the current piece: continue after the skipped bytes (or at the end, where the next
    // fill reports the missing data).
    n -= s->manager.bytes_in_buffer;
    s->offset = n < s->size - s->offset ? s->offset + n : s->size;
    s->manager.bytes_in_buffer = 0;
}

}  // namespace

void use_memory_source(j_decompress_ptr cinfo, piecewise_memory_source& source,
                       const unsigned char* data, size_t size, size_t piece) {
    source.manager.init_source = source_init;
    source.manager.fill_input_buffer = source_fill;
    source.manager.skip_input_data = source_skip;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = source_term;
    source.manager.next_input_byte = nullptr;
    source.manager.bytes_in_buffer = 0;
    source.data = data;
    source.size = size;
    source.offset = 0;
    source.piece = piece;
    cinfo->src = &source.manager;
}
