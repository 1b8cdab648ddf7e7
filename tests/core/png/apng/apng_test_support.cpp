// Helpers of the animated-PNG tests (see apng_test_support.h).
#include "apng_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace apng_test {

namespace fs = std::filesystem;

// Both scripts are found relative to data_dir, one level up and then into the support and core
// trees.
std::string compositor_script() { return tavik_test::data_dir() + "/../support/apng_compose.py"; }
std::string fixture_script() { return tavik_test::data_dir() + "/../core/png/apng/make_fixtures.py"; }

// The shell merges stderr into stdout, so `output` holds both streams. The result is the exit
// status when the process exited normally and -1 otherwise, also -1 when popen fails, in which
// case `output` is left untouched.
int run_python(const std::string& arguments, std::string* output) {
    std::string command = "/usr/bin/python3 " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// The error_code overload makes a missing folder give an empty list instead of throwing. Sorting
// makes the order of the files stable from run to run.
std::vector<std::string> png_files(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".png") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// If the read comes up short, the missing bytes stay 0 and the stream is left failed, which
// read_dump detects.
uint32_t read_le32(std::istream& in) {
    uint8_t b[4] = {0, 0, 0, 0};
    in.read(reinterpret_cast<char*>(b), 4);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
}  // namespace

std::vector<std::string> conformance_fixtures() { return png_files(tavik_test::data_dir() + "/apng"); }

// The fixture script runs only when the folder holds no PNG yet, and its exit status is ignored. A
// failed build therefore shows up as an empty list, which callers check against a minimum count.
std::vector<std::string> built_fixtures(const std::string& kind, const std::string& folder) {
    if (png_files(folder).empty()) run_python(fixture_script() + " " + kind + " " + folder);
    return png_files(folder);
}

std::vector<std::string> corpus_animations() {
    std::vector<std::string> files;
    const std::string corpus = tavik_test::corpus_dir();
    for (const tavik_test::CorpusEntry& e : tavik_test::corpus_index())
        if (e.path.rfind("apng/", 0) == 0 && !e.malformed) files.push_back(corpus + "/" + e.path);
    return files;
}

namespace {
// The dump holds width, height, plays and a canvas count as little-endian 32-bit words. Each
// canvas follows as a delay numerator, a delay denominator and width × height × 4 RGBA bytes (a
// 2×2 canvas is 16 bytes). Success needs the stream still good and exactly that many canvases
// read.
bool read_dump(const std::string& dump, composed& out) {
    std::ifstream in(dump, std::ios::binary);
    out = composed();
    out.width = read_le32(in);
    out.height = read_le32(in);
    out.plays = read_le32(in);
    const uint32_t count = read_le32(in);
    for (uint32_t i = 0; i < count && in; ++i) {
        const uint32_t num = read_le32(in), den = read_le32(in);
        out.delays.emplace_back(num, den);
        // The size is computed in size_t, so width × height × 4 is not limited to 32 bits.
        std::vector<uint8_t> canvas(std::size_t(out.width) * out.height * 4);
        in.read(reinterpret_cast<char*>(canvas.data()), std::streamsize(canvas.size()));
        out.canvases.push_back(std::move(canvas));
    }
    return bool(in) && out.canvases.size() == count;
}
}  // namespace

// all[0] exists here because compose_all sizes `all` to the one path before it can return true.
bool compose(const std::string& path, composed& out) {
    std::vector<composed> all;
    if (!compose_all({path}, all)) return false;
    out = std::move(all[0]);
    return true;
}

// Each line of list.tsv pairs an input path with the dump file the compositor writes for it. The
// list path is single-quoted for the shell. On a failed read, `out` is left partly filled.
bool compose_all(const std::vector<std::string>& paths, std::vector<composed>& out) {
    tavik_test::ScratchDir scratch;
    std::ofstream list(scratch.file("list.tsv"));
    for (std::size_t i = 0; i < paths.size(); ++i) list << paths[i] << '\t' << scratch.file(std::to_string(i)) << '\n';
    list.close();
    if (run_python(compositor_script() + " dump-list '" + scratch.file("list.tsv") + "'") != 0) return false;
    out.assign(paths.size(), composed());
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!read_dump(scratch.file(std::to_string(i)), out[i])) return false;
    return true;
}

std::vector<uint8_t> normalised(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> out = rgba;
    // The i + 3 bound skips a trailing partial pixel instead of reading past the end.
    for (std::size_t i = 0; i + 3 < out.size(); i += 4)
        if (out[i + 3] == 0) out[i] = out[i + 1] = out[i + 2] = 0;
    return out;
}

// The colour type, palette and tRNS come from f0 for every frame, while the channel count comes
// from f. Following PNG, type 0 is grey, 2 is RGB, 3 is palette and 4 is grey with alpha. For the
// grey and RGB keys, only the low byte of each two-byte tRNS sample is compared against the 8-bit
// pixel. Palette indices at or beyond trns_count are opaque.
std::vector<uint8_t> frame_rgba(const frame_image& f, const frame_image& f0) {
    const std::size_t count = std::size_t(f.width) * f.height;
    std::vector<uint8_t> out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* p = f.pixels.data() + i * f.channels;
        uint8_t* o = out.data() + i * 4;
        switch (f0.color_type) {
            case 0:
                o[0] = o[1] = o[2] = p[0];
                o[3] = (f0.trns_count >= 2 && p[0] == f0.trns[1]) ? 0 : 255;
                break;
            case 2:
                std::memcpy(o, p, 3);
                o[3] = (f0.trns_count >= 6 && p[0] == f0.trns[1] && p[1] == f0.trns[3] && p[2] == f0.trns[5]) ? 0 : 255;
                break;
            case 3:
                std::memcpy(o, f0.palette + 3 * p[0], 3);
                o[3] = p[0] < f0.trns_count ? f0.trns[p[0]] : 255;
                break;
            case 4:
                o[0] = o[1] = o[2] = p[0];
                o[3] = p[1];
                break;
            default: std::memcpy(o, p, 4); break;
        }
    }
    return normalised(out);
}

// The two fractions are compared by cross-multiplying in 64 bits, so 1/10 equals 10/100 (1 × 100 =
// 10 × 10) without any reduction to lowest terms.
bool same_delay(uint32_t an, uint32_t ad, uint32_t bn, uint32_t bd) {
    return uint64_t(an) * (bd == 0 ? 100 : bd) == uint64_t(bn) * (ad == 0 ? 100 : ad);
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace apng_test
