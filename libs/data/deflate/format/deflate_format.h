// Tables of the DEFLATE format itself (RFC 1951), shared below the three engines, which each
// read or write the format in their own way. Header only; private to the engines.
#pragma once

#include <array>
#include <cstdint>

namespace deflate_format {

// RFC 1951, 3.2.7: the order in which a dynamic block's header sends the code lengths of the
// code-length alphabet (HCLEN + 4 of them; the rest are 0).
inline constexpr std::array<uint8_t, 19> code_length_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                              11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace deflate_format
