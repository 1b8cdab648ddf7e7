// MD5 message digest (RFC 1321), used to verify reassembled extended XMP packets whose GUID is
// the upper-case hexadecimal MD5 of the extension.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace jpgenc {

using Md5Digest = std::array<uint8_t, 16>;

// The digest of `data`. The data must be shorter than 2^32 bytes (always checked, also in
// release builds): longer data gives false and leaves *digest untouched.
bool Md5(const std::string& data, Md5Digest* digest);
bool Md5(const uint8_t* data, size_t size, Md5Digest* digest);

// The digest as 32 upper-case hexadecimal digits ("%.2X" per byte); "" when Md5 refuses.
std::string Md5HexUpper(const std::string& data);

}  // namespace jpgenc
