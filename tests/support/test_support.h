// Helpers shared by every test folder, the benchmark tool and the fuzz harnesses: where the
// corpus, the repo's own fixtures and the built binary are, the corpus index, scratch
// directories and whole-file reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik_test {

// Folder of the shared image corpus, or "" when it is absent (tests that sweep it then skip).
std::string corpus_dir();
// Folder of the repo's own small fixtures (tests/data).
std::string data_dir();
// Path of the built tavik executable (only in the test folders that link the application).
#ifdef TAVIK_BINARY
inline std::string tavik_binary() { return TAVIK_BINARY; }
#endif

// A fresh private directory, removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> read_all(const std::string& path);
void write_all(const std::string& path, const std::vector<uint8_t>& bytes);
bool copy_file(const std::string& from, const std::string& to);

// One row of the corpus's INDEX.tsv.
struct CorpusEntry {
    std::string path;  // relative to corpus_dir()
    uint64_t bytes = 0;
    std::string format;  // "png", "jpeg", "webp", ...
    bool malformed = false;
    std::string description;
};
// Every row of the corpus index, in its order; empty when the corpus is absent.
std::vector<CorpusEntry> corpus_index();

// Runs a command line through /bin/sh and returns its exit status (-1 if it did not exit).
int run_shell(const std::string& command);

// True when the tests run in the sanitizer build, where heavy sweeps use smaller inputs.
constexpr bool sanitized_build() {
#ifdef TAVIK_SANITIZED
    return true;
#else
    return false;
#endif
}

}  // namespace tavik_test
