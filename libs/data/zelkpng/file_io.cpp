// Whole files to and from byte buffers. A read that gets fewer bytes than the file holds is a
// failure (never a zero-filled tail), and every write step is checked.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "zelkpng_internal.h"

namespace zelkpng {
namespace {

struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file) std::fclose(file);
    }
};

// Size of an open file in bytes, or -1.
int64_t file_size(std::FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    int64_t end = ftello(file);
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;
    return end;
}

bool write_all(const std::string& file_name, const uint8_t* prefix, size_t prefix_size,
               const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(file_name.c_str(), "wb");
    if (!file) return false;
    bool ok = (prefix_size == 0 || std::fwrite(prefix, 1, prefix_size, file) == prefix_size) &&
              (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    ok = std::fflush(file) == 0 && ok;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

bool read_file_bytes(std::vector<uint8_t>& out, const std::string& file_name) {
    out.clear();
    FileCloser f{std::fopen(file_name.c_str(), "rb")};
    if (!f.file) return false;
    const int64_t size = file_size(f.file);
    if (size < 0) return false;
    // A small first piece proves that the size can be read (a directory, for one, opens and
    // reports a huge size) before the whole size is reserved.
    constexpr size_t kFirstPiece = size_t(1) << 20, kPiece = size_t(1) << 26;
    try {
        while (out.size() < uint64_t(size)) {
            const size_t done = out.size();
            const size_t limit = done == 0 ? kFirstPiece : kPiece;
            const size_t n = uint64_t(size) - done < limit ? size_t(uint64_t(size) - done) : limit;
            if (done == kFirstPiece) out.reserve(size_t(size));
            out.resize(done + n);
            if (std::fread(out.data() + done, 1, n, f.file) != n) {
                out.clear();
                return false;
            }
        }
    } catch (...) {
        out.clear();
        return false;
    }
    return true;
}

bool write_file_bytes(const std::vector<uint8_t>& bytes, const std::string& file_name) {
    return write_all(file_name, nullptr, 0, bytes);
}

bool write_png_with_signature(const std::vector<uint8_t>& bytes, const std::string& file_name) {
    return write_all(file_name, kPngSignature, sizeof kPngSignature, bytes);
}

uint32_t load_file_stdio(uint8_t** out, size_t* size, const char* file_name) {
    *out = nullptr;
    *size = 0;
    int64_t length;
    {
        FileCloser f{std::fopen(file_name, "rb")};
        if (!f.file) return kFileError;
        length = file_size(f.file);
    }
    if (length < 0 || length >= 2147483647) return kFileError;
    *size = size_t(length);
    *out = static_cast<uint8_t*>(std::malloc(length ? size_t(length) : 1));
    if (!*out) return kOutOfMemory;
    FileCloser f{std::fopen(file_name, "rb")};
    if (!f.file) return kFileError;
    if (std::fread(*out, 1, *size, f.file) != *size) return kFileError;
    return kOk;
}

}  // namespace zelkpng
