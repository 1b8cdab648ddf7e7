// Adler-32 (RFC 1950) and CRC-32 (ISO 3309 / ITU-T V.42, as used by PNG and gzip), shared by the
// zlib-interface library, the optimal-parse engine and the PNG codec. Pure functions over
// constant tables: any thread may call them at any time.
#pragma once

#include <cstdint>

namespace checksum {

// Updates a running Adler-32 with `length` bytes at `data` and returns the new value. A null `data`
// returns 1, the start value. Chains: update(update(1, a), b) is the checksum of a followed by b.
uint32_t adler32_update(uint32_t adler, const uint8_t* data, uint32_t length);

// Updates a running CRC-32 (the final, already inverted value) with `length` bytes at `data`.
// A null `data` returns 0, the start value. Chains like adler32_update.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t length);

}  // namespace checksum
