// PNG chunks in memory (PNG standard, 5.3): accessors for a chunk's fields and CRC, and the
// appenders that write chunks or copy whole chunks onto a growing buffer.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "checksums.h"
#include "zelkpng_internal.h"

namespace zelkpng {
namespace {

inline void write_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// CRC-32 of the type and the data (4 + n bytes).
uint32_t chunk_crc(const uint8_t* chunk) {
    return checksum::crc32_update(checksum::crc32_update(0, nullptr, 0), chunk + 4, chunk_data_length(chunk) + 4);
}

// Makes room for `extra` more bytes: 77 when the size would overflow, 83 when memory runs out.
// The buffer grows geometrically; its contents and size are untouched on failure.
uint32_t reserve_more(ByteBuffer& buffer, uint64_t extra) {
    if (extra > SIZE_MAX - buffer.size) return kSizeOverflow;
    size_t needed = buffer.size + size_t(extra);
    if (needed <= buffer.capacity) return kOk;
    size_t capacity = buffer.capacity > SIZE_MAX / 2 ? needed : buffer.capacity * 2;
    if (capacity < needed) capacity = needed;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(buffer.data, capacity));
    if (!grown) {
        grown = static_cast<uint8_t*>(std::realloc(buffer.data, needed));
        if (!grown) return kOutOfMemory;
        capacity = needed;
    }
    buffer.data = grown;
    buffer.capacity = capacity;
    return kOk;
}

}  // namespace

uint32_t chunk_data_length(const uint8_t* chunk) { return read_be32(chunk); }

void chunk_type_text(char type[5], const uint8_t* chunk) {
    std::memcpy(type, chunk + 4, 4);
    type[4] = 0;
}

bool chunk_type_is(const uint8_t* chunk, const char* type) {
    return std::strlen(type) == 4 && std::memcmp(chunk + 4, type, 4) == 0;
}

bool chunk_is_ancillary(const uint8_t* chunk) { return (chunk[4] & 32) != 0; }

uint8_t* chunk_payload(uint8_t* chunk) { return chunk + 8; }
const uint8_t* chunk_payload(const uint8_t* chunk) { return chunk + 8; }

bool chunk_crc_mismatch(const uint8_t* chunk) {
    return chunk_crc(chunk) != read_be32(chunk + 8 + chunk_data_length(chunk));
}

void chunk_crc_write(uint8_t* chunk) { write_be32(chunk + 8 + chunk_data_length(chunk), chunk_crc(chunk)); }

uint8_t* chunk_after(uint8_t* chunk) { return chunk + size_t(chunk_data_length(chunk)) + 12; }
const uint8_t* chunk_after_const(const uint8_t* chunk) { return chunk + size_t(chunk_data_length(chunk)) + 12; }

void byte_buffer_release(ByteBuffer& buffer) {
    std::free(buffer.data);
    buffer = ByteBuffer();
}

uint32_t chunk_write(ByteBuffer& buffer, uint32_t length, const char* type, const uint8_t* data) {
    // Chunk lengths of 2^31 and more are invalid in PNG; refuse to write one.
    if (length > kMaxChunkLength) return kSizeOverflow;
    uint32_t code = reserve_more(buffer, uint64_t(length) + 12);
    if (code != kOk) return code;
    uint8_t* chunk = buffer.data + buffer.size;
    write_be32(chunk, length);
    std::memcpy(chunk + 4, type, 4);
    if (length) std::memcpy(chunk + 8, data, length);
    chunk_crc_write(chunk);
    buffer.size += size_t(length) + 12;
    return kOk;
}

uint32_t chunk_append_copy(uint8_t** data, size_t* size, const uint8_t* chunk) {
    uint64_t total = uint64_t(chunk_data_length(chunk)) + 12;
    if (total > SIZE_MAX - *size) return kSizeOverflow;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(*data, *size + size_t(total)));
    if (!grown) return kOutOfMemory;
    std::memcpy(grown + *size, chunk, size_t(total));
    *data = grown;
    *size += size_t(total);
    return kOk;
}

uint32_t append_chunk_run(ByteBuffer& buffer, const uint8_t* run, size_t run_size) {
    size_t position = 0;
    while (position < run_size) {
        const uint8_t* chunk = run + position;
        // A run holds whole chunks; one that would reach past its end is not copied.
        if (run_size - position < 12) return kSizeOverflow;
        uint64_t total = uint64_t(chunk_data_length(chunk)) + 12;
        if (total > run_size - position) return kSizeOverflow;
        uint32_t code = reserve_more(buffer, total);
        if (code != kOk) return code;
        std::memcpy(buffer.data + buffer.size, chunk, size_t(total));
        buffer.size += size_t(total);
        position += size_t(total);
    }
    return kOk;
}

}  // namespace zelkpng
