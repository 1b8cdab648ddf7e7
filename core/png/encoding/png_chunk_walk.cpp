// The bounds-checked chunk walk that every reader of PNG chunks in the application shares.
#include "png/encoding/png_chunk_walk.h"

#include "byte_order.h"

namespace {

constexpr size_t signature_size = 8;
constexpr size_t chunk_frame_size = 12;  // length, type and CRC around the data

}  // namespace

png_chunk_walker::png_chunk_walker(const uint8_t* png, size_t size)
    : png_(png), size_(png ? size : 0), position_(signature_size) {}

bool png_chunk_walker::next(png_chunk& chunk) {
    if (status_ != chunk_walk_status::ok || size_ <= 16 || position_ + 8 >= size_) return false;
    const uint8_t* start = png_ + position_;
    const uint32_t length = read_be32(start);
    for (int i = 0; i < 4; ++i) {
        if (start[4 + i] == 0) {
            status_ = chunk_walk_status::bad_type;
            return false;
        }
        chunk.type[i] = static_cast<char>(start[4 + i]);
    }
    chunk.type[4] = '\0';
    // position_ < size_ here, so the subtraction cannot wrap; the length is 32-bit and cannot
    // overflow the comparison in 64 bits.
    if (uint64_t(length) + chunk_frame_size > uint64_t(size_ - position_)) {
        status_ = chunk_walk_status::past_end;
        return false;
    }
    chunk.offset = position_;
    chunk.length = length;
    chunk.data = start + 8;
    position_ += chunk_frame_size + length;
    return true;
}
