// A bounds-checked walk over the chunks of PNG data held in memory (PNG standard, 5.3: 4-byte
// big-endian data length, 4-byte type, data, 4-byte CRC). Every step is checked against the end
// of the data before a byte of the chunk is read, so malformed input stops the walk instead of
// reading past the buffer. CRCs are not checked.
#pragma once

#include <cstddef>
#include <cstdint>

// One chunk of the walk. `data` points at `length` bytes inside the walked buffer.
struct png_chunk {
    size_t offset;        // of the chunk's length field, from the start of the data
    uint32_t length;      // data bytes
    char type[5];         // the four type letters and a NUL
    const uint8_t* data;
};

enum class chunk_walk_status {
    ok,        // the walk reached the end of the data
    bad_type,  // a chunk type holds a NUL byte, so it is not four letters long
    past_end,  // a chunk's data and CRC reach past the end of the data
};

// Walks from byte 8 (after the signature). Data of 16 bytes or fewer has no chunk to walk. The
// walk ends without fault where fewer than 9 bytes remain (no room for a chunk header and data).
//
//     png_chunk_walker walk(bytes, size);
//     png_chunk chunk;
//     while (walk.next(chunk)) { ... }
//     if (walk.status() != chunk_walk_status::ok) { ... }
class png_chunk_walker {
public:
    png_chunk_walker(const uint8_t* png, size_t size);

    // Moves to the next chunk and describes it; false at the end of the walk or at a fault.
    bool next(png_chunk& chunk);
    chunk_walk_status status() const { return status_; }

private:
    const uint8_t* png_;
    size_t size_;
    size_t position_;
    chunk_walk_status status_ = chunk_walk_status::ok;
};
