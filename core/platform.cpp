// POSIX implementation of the platform layer: the console title, the process priority, file
// sizes and times, the floating-point mode of a thread, and the safe replacement that every
// write over an input goes through.
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define TAVIK_HAS_MXCSR 1
#endif

namespace {

// How much of a file's name the name of a temporary file made for it keeps.
constexpr std::size_t name_keep = 128;

// Linux I/O priority (ioprio_set(2)); glibc has no wrapper for it.
constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_idle = 3;
constexpr int ioprio_class_shift = 13;

std::atomic<replace_fault> injected_replace_fault{replace_fault::none};

bool fault_injected(replace_fault step) { return injected_replace_fault.load(std::memory_order_relaxed) == step; }

// Writes all of `size` bytes, retrying after interruptions; false on any error.
bool write_fully(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool is_own_private_directory(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// Makes `dir` with mode 0700 unless it exists.
void make_directory(const std::string& dir) { ::mkdir(dir.c_str(), 0700); }

std::string directory_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The last component of `path`, cut to `name_keep` bytes at a character boundary of UTF-8, so
// that a temporary name built from it stays far below the 255 bytes a name may have.
std::string base_name_cut(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > name_keep) {
        std::size_t cut = name_keep;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

// The mkstemp pattern of the file that replace_file writes beside `target`: hidden, named after
// the file it will replace and marked as tavik's unfinished replacement, e.g.
// ".photo.jpg.tavik-new-Xy12Ab". Its extension is never one that a later run takes up.
std::string replacement_name(const std::string& target) {
    return "." + base_name_cut(target) + replacement_marker + "XXXXXX";
}

// After a rename the directory entry itself must reach the disk too; failures only cost
// durability, not correctness, so they are ignored.
void sync_directory(const std::string& dir) noexcept {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void platform_startup() { std::signal(SIGXFSZ, SIG_IGN); }

#ifdef TAVIK_HAS_MXCSR
namespace {
constexpr unsigned mxcsr_default = 0x1F80;  // all exceptions masked, round to nearest
constexpr unsigned mxcsr_daz = 1u << 6;
constexpr unsigned mxcsr_ftz = 1u << 15;
}  // namespace

void set_flush_to_zero_mode() { _mm_setcsr(_mm_getcsr() | mxcsr_ftz | mxcsr_daz); }
void set_default_float_mode() { _mm_setcsr(mxcsr_default); }
#else
void set_flush_to_zero_mode() {}
void set_default_float_mode() {}
#endif

namespace {
thread_local uint32_t rand_state = 1;
}  // namespace

void thread_srand(uint32_t seed) { rand_state = seed; }

int thread_rand() {
    rand_state = rand_state * 214013u + 2531011u;
    return static_cast<int>((rand_state >> 16) & 0x7FFF);
}

void set_console_title(const char* title) {
    if (!::isatty(STDERR_FILENO)) return;
    std::string seq = "\x1b]0;";
    seq += title;
    seq += '\a';
    write_fully(STDERR_FILENO, reinterpret_cast<const uint8_t*>(seq.data()), seq.size());
}

void lower_process_priority() {
    if (::setpriority(PRIO_PROCESS, 0, 19) == 0) {
        ::syscall(SYS_ioprio_set, ioprio_who_process, 0, ioprio_class_idle << ioprio_class_shift);
    } else {
        ::setpriority(PRIO_PROCESS, 0, 10);
    }
}

int64_t file_size(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool file_exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

bool file_writable(const char* path) { return ::access(path, W_OK) == 0; }

bool identify_file(const char* path, file_identity& id) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

file_time file_mtime(const char* path) {
    struct stat st;
    file_time t;
    if (::stat(path, &st) != 0) return t;
    t.seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    t.nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return t;
}

void set_file_times(const char* path, const file_time& mtime) {
    if (!mtime.known()) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(mtime.seconds);
    times[1].tv_nsec = static_cast<long>(mtime.nanoseconds);
    ::utimensat(AT_FDCWD, path, times, 0);
}

std::string preview_folder() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) {
        struct stat st;
        if (::stat(local, &st) == 0 && S_ISDIR(st.st_mode)) return local;
        return "";
    }
    std::string cache;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        cache = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return "";
        cache = std::string(home) + "/.cache";
    }
    make_directory(cache);
    std::string folder = cache + "/tavik";
    make_directory(folder);
    if (!is_own_private_directory(folder)) return "";
    return folder;
}

std::string preview_path(const char* name) {
    std::string folder = preview_folder();
    if (folder.empty()) return "";
    return folder + "/" + name;
}

std::mutex& preview_files_mutex() {
    static std::mutex lock;
    return lock;
}

temp_file::~temp_file() { remove(); }

bool temp_file::create(const std::string& folder, const char* suffix, const char* belongs_to) {
    remove();
    if (folder.empty()) return false;
    std::string name = folder + "/" + temp_file_prefix;
    if (belongs_to != nullptr && *belongs_to != '\0') name += base_name_cut(belongs_to) + "-";
    name += "XXXXXX";
    name += suffix;
    int fd = ::mkostemps(name.data(), static_cast<int>(std::strlen(suffix)), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    path_ = name;
    return true;
}

void temp_file::remove() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    path_.clear();
}

bool read_file_exactly(const char* path, uint64_t expected_size, std::vector<uint8_t>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const off_t size = ok ? ::ftello(f) : -1;
    ok = ok && size >= 0 && uint64_t(size) == expected_size && expected_size <= SIZE_MAX &&
         std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        try {
            out.resize(size_t(expected_size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    ok = ok && std::fread(out.data(), 1, out.size(), f) == out.size();
    std::fclose(f);
    return ok;
}

bool remove_file(const char* path) { return ::unlink(path) == 0; }

void inject_replace_fault(replace_fault fault) { injected_replace_fault.store(fault); }

bool replace_file(const char* path, const uint8_t* data, std::size_t size) {
    // Follow a symbolic link to the file it names, so that the link stays a link.
    std::string target, directory, temp;
    struct stat old;
    bool exists = false;
    try {
        if (::lstat(path, &old) == 0) {
            char resolved[PATH_MAX];
            if (!::realpath(path, resolved)) return false;
            target = resolved;
            if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
            exists = true;
        } else if (errno == ENOENT) {
            target = path;
        } else {
            return false;
        }
        // Every name is made before the temporary file exists; nothing below allocates.
        directory = directory_of(target);
        temp = directory + "/" + replacement_name(target);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;

    bool ok = false;
    if (fault_injected(replace_fault::short_write)) {
        // As a full disk does: part of the data is written, then the write fails.
        write_fully(fd, data, size / 2);
        errno = ENOSPC;
    } else {
        ok = write_fully(fd, data, size);
    }
    if (ok && exists) {
        // Owner and group first: changing them may clear the set-id bits that fchmod restores.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
                // Keep at least the group where we may; never hand set-id bits to another owner.
                if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) old.st_mode &= ~S_ISGID;
                old.st_mode &= ~S_ISUID;
            }
        }
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    if (ok) ok = !fault_injected(replace_fault::failed_sync) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = !fault_injected(replace_fault::failed_rename) && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    sync_directory(directory);
    return true;
}
