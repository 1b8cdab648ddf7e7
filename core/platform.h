// The platform layer: every operating-system service tavik uses (console title, process
// priority, file status and times, the preview folder, temporary files and the one safe way of
// writing over a file). Nothing else in the tree talks to the OS below the C and C++ libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Process set-up done once at start-up, before any worker starts: a write past the file-size
// limit then fails that one write (EFBIG) instead of ending the process.
void platform_startup();

// Floating-point control of the calling thread (x86 MXCSR; no effect elsewhere). The program's
// start-up sets flush-to-zero and denormals-are-zero on the starting thread only; a new thread
// inherits the control word of the thread that starts it, so every worker sets the default
// mode first.
void set_flush_to_zero_mode();
void set_default_float_mode();

// The C runtime's rand() sequence (x = x * 214013 + 2531011, value (x >> 16) & 0x7FFF), kept
// per thread so that what one file draws depends neither on other threads nor on the files its
// worker handled before. A routine that draws seeds it at its start.
void thread_srand(uint32_t seed);
// The next value of the calling thread's sequence, 0..32767.
int thread_rand();

// Shows `title` as the terminal title when standard error is a terminal; otherwise does nothing.
void set_console_title(const char* title);

// Background priority for "-process=0": nice 19 and the idle I/O class, or nice 10 when that is
// refused. Threads started afterwards inherit it.
void lower_process_priority();

// Size in bytes, -1 when the file's status cannot be taken.
int64_t file_size(const char* path);
// True when the file's status can be taken.
bool file_exists(const char* path);
// True when the process may write the file (access W_OK).
bool file_writable(const char* path);

// The device and inode number of a file: two paths with the same identity name one file.
struct file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const file_identity&) const = default;
};
// The identity of the file `path` names, symbolic links followed; false when its status cannot
// be taken.
bool identify_file(const char* path, file_identity& id);

// A modification time at full precision; seconds == -1 means "unknown".
struct file_time {
    int64_t seconds = -1;
    int64_t nanoseconds = 0;
    bool known() const { return seconds != -1; }
};
// Modification time of a file, unknown when its status cannot be taken.
file_time file_mtime(const char* path);
// Sets the access time to now and the modification time to `mtime`; failures are ignored.
void set_file_times(const char* path, const file_time& mtime);

// Folder for preview and temporary files: $LOCALAPPDATA when set, else $XDG_CACHE_HOME/tavik,
// else $HOME/.cache/tavik (created with mode 0700, and used only when it is a directory owned by
// this user). "" when no folder can be had; callers then fail the step with result 1.
std::string preview_folder();
// preview_folder() + "/" + name, or "" when there is no folder.
std::string preview_path(const char* name);
// Held while a road writes its pair of preview files (a result and its display copy), so that
// the display copy in the folder always belongs to the result beside it.
std::mutex& preview_files_mutex();

// A private temporary file (mode 0600, name made by mkstemp, so no other process can plant
// it); removed when the object goes. Its name begins with temp_file_prefix and, when it serves
// one input file, names that file ("tavik-temp-photo.jpg-Xy12Ab.jpg"), so that one left behind
// by a killed run shows what it is.
inline constexpr char temp_file_prefix[] = "tavik-temp-";
class temp_file {
public:
    temp_file() = default;
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    // Creates an empty file with a fresh name in `folder`, ending in `suffix` (e.g. ".png");
    // `belongs_to` is the path of the input file it serves, if any.
    bool create(const std::string& folder, const char* suffix = "", const char* belongs_to = nullptr);
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    // Deletes the file now.
    void remove();

private:
    std::string path_;
};

// Reads the whole file at `path` into `out`. False when it cannot be opened, when its size (in
// 64 bits) is not `expected_size`, when memory runs out, or when fewer bytes are read than the
// file holds: a short read is a failure, never a zero-filled tail.
bool read_file_exactly(const char* path, uint64_t expected_size, std::vector<uint8_t>& out);

// Deletes a file; false when it could not be deleted.
bool remove_file(const char* path);

// Writes `size` bytes over the file at `path` without ever leaving it half written: the bytes go
// to a temporary file in the same directory, every write and the close are checked, the file is
// synced, gets the old file's permission bits (and owner and group where the process may) and is
// renamed over the old one. A symbolic link is followed, so the link stays and its target is
// replaced. A path that does not exist yet is created (mode 0600). On failure the old file is
// untouched, the temporary file removed, and false is returned.
//
// The temporary file is named ".NAME" + replacement_marker + six random characters beside the
// file NAME it replaces. A run killed before the rename can leave one behind (complete or not)
// while NAME itself is intact; its extension is never one that a run takes up.
inline constexpr char replacement_marker[] = ".tavik-new-";
bool replace_file(const char* path, const uint8_t* data, std::size_t size);
inline bool replace_file(const char* path, const std::vector<uint8_t>& bytes) {
    return replace_file(path, bytes.data(), bytes.size());
}
inline bool replace_file(const char* path, const std::string& bytes) {
    return replace_file(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Test seam: makes every later replace_file fail at one step, as a full disk (a write that
// stops part-way), a failing device (fsync) or a refused rename would; none restores the normal
// behaviour.
enum class replace_fault { none, short_write, failed_sync, failed_rename };
void inject_replace_fault(replace_fault fault);
