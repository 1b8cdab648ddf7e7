// Small PNG builders for the codec's tests (see png_builders.h).
#include "png_builders.h"

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "test_support.h"
#include "zelkpng.h"

namespace zelkpng_test {
namespace {

// Appends v most significant byte first, the order PNG uses for lengths, CRCs and IHDR sizes; for
// example 0x00000D0A becomes 00 00 0D 0A.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

}  // namespace

std::vector<uint8_t> ihdr_data(uint32_t width, uint32_t height, uint8_t depth, uint8_t color_type,
                               uint8_t interlace) {
    std::vector<uint8_t> d;
    put_be32(d, width);
    put_be32(d, height);
    // The two zeros are the compression and filter method bytes, so the IHDR data is always 13
    // bytes: 4 for width, 4 for height and these 5.
    d.insert(d.end(), {depth, color_type, 0, 0, interlace});
    return d;
}

std::vector<uint8_t> make_png(const std::vector<Chunk>& chunks) {
    // The output starts with the signature and then holds only the listed chunks in order, so IHDR
    // and IEND appear only if the caller lists them.
    std::vector<uint8_t> out(std::begin(zelkpng::kPngSignature), std::end(zelkpng::kPngSignature));
    for (const Chunk& c : chunks) {
        put_be32(out, uint32_t(c.data.size()));
        // The CRC covers the type and data but not the length, so it starts here and spans 4 +
        // data size bytes, which assumes a four-character type.
        size_t type_at = out.size();
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        put_be32(out, uint32_t(crc32(0, out.data() + type_at, uInt(4 + c.data.size()))));
    }
    return out;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data, int level) {
    // compressBound gives the worst-case size; compress2 writes the real size back into size, and
    // the resize trims the spare room.
    uLongf size = compressBound(data.size());
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), data.size(), level);
    out.resize(size);
    return out;
}

std::vector<std::string> corpus_pngs(const std::string& folder) {
    std::vector<std::string> files;
    std::string root = tavik_test::corpus_dir();
    // With no corpus configured the list comes back empty rather than failing.
    if (root.empty()) return files;
    std::error_code ec;
    // The error_code overload makes a missing folder yield no entries instead of throwing.
    for (auto& entry : std::filesystem::recursive_directory_iterator(root + "/" + folder, ec))
        if (entry.path().extension() == ".png") files.push_back(entry.path().string());
    // Sorting gives the tests a fixed order whatever order the directory walk returns.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace zelkpng_test
