// Implementation of the shared test helpers.
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace tavik_test {

std::string corpus_dir() {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable folder give "" instead of throwing.
    if (std::filesystem::is_directory(TAVIK_CORPUS_DIR, ec)) return TAVIK_CORPUS_DIR;
    return "";
}

std::string data_dir() { return TAVIK_TEST_DATA_DIR; }

ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory, so `tmpl` then holds the
    // real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // Every call here takes an error_code, so the destructor does not throw, even while a test is
    // unwinding.
    std::error_code ec;
    // Restore write permission on anything a test made read-only so that removal works.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // istreambuf_iterator takes every byte as is; an empty file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Checking the stream after the write covers both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

std::vector<CorpusEntry> corpus_index() {
    std::vector<CorpusEntry> rows;
    const std::string corpus = corpus_dir();
    if (corpus.empty()) return rows;
    // A missing index file yields no lines, so the result is empty.
    std::ifstream index(corpus + "/INDEX.tsv");
    std::string line;
    bool header = true;
    while (std::getline(index, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        CorpusEntry e;
        std::string bytes, malformed;
        // The columns are path, byte count, format, malformed flag, a hash that is read and
        // dropped, and the description, which takes the rest of the line.
        std::getline(fields, e.path, '\t');
        std::getline(fields, bytes, '\t');
        std::getline(fields, e.format, '\t');
        std::getline(fields, malformed, '\t');
        std::string sha;
        std::getline(fields, sha, '\t');
        std::getline(fields, e.description);
        if (e.path.empty()) continue;
        e.bytes = std::strtoull(bytes.c_str(), nullptr, 10);
        // Any value other than "no", including an empty one, counts as malformed. A non-numeric
        // byte count becomes 0.
        e.malformed = malformed != "no";
        rows.push_back(std::move(e));
    }
    return rows;
}

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    // std::system returns -1 when no shell could be started. A command killed by a signal has no
    // exit status. Both cases give -1.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace tavik_test
