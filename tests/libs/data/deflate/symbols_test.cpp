// The deflate engines link beside the system zlib (libpng uses it), so none of their symbols may
// take a name that zlib exports. Compares each engine archive's defined symbols with the dynamic
// symbol table of the zlib that this test program itself has loaded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

std::set<std::string> run_lines(const std::string& command) {
    std::set<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) lines.insert(s);
    }
    pclose(p);
    return lines;
}

// The zlib shared object mapped into this process (the test links system zlib).
std::string loaded_zlib() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("/libz.so") != std::string::npos) return line.substr(slash);
    }
    return "";
}

// Unqualified name of a demangled symbol: "ns::f(int)" -> "f".
std::string base_name(std::string s) {
    size_t paren = s.find('(');
    if (paren != std::string::npos) s = s.substr(0, paren);
    size_t colons = s.rfind("::");
    if (colons != std::string::npos) s = s.substr(colons + 2);
    return s;
}

}  // namespace

TEST(Symbols, NoZlibPublicNameInDeflateLibrary) {
    (void)zlibVersion();  // make sure zlib is loaded
    std::string zlib = loaded_zlib();
    ASSERT_FALSE(zlib.empty());
    std::set<std::string> zlib_names = run_lines("nm -D --defined-only '" + zlib + "' | awk '{print $3}'");
    ASSERT_GT(zlib_names.size(), 50u);
    ASSERT_TRUE(zlib_names.count("deflate") && zlib_names.count("crc32"));

    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    const auto folder = exe.parent_path().parent_path() / "libs/data/deflate";
    for (const char* engine : {"checksums", "zstream", "level", "optimal"}) {
        const auto archive = folder / (std::string("libtavik_") + engine + ".a");
        ASSERT_TRUE(std::filesystem::exists(archive)) << archive;
        std::set<std::string> ours =
            run_lines("nm -C -g --defined-only '" + archive.string() + "' | sed -n 's/^[0-9a-f]* [A-Za-z] //p'");
        ASSERT_FALSE(ours.empty()) << archive;
        for (const std::string& sym : ours) {
            EXPECT_EQ(zlib_names.count(sym), 0u) << sym;
            EXPECT_EQ(zlib_names.count(base_name(sym)), 0u) << sym;
        }
    }
}
