#pragma once

// The one home of the program's low-level file work: outside platform/, POSIX file calls are
// made here only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::util::files {

namespace fs = std::filesystem;

// The extension of a file name as Python's os.path.splitext finds it: from the last dot, the
// dot included; a name whose dots all stand at its beginning has none ("..png" has none).
std::string extension_of(std::string_view file_name);

std::string lower_ascii(std::string_view text);

// The `n`th choice of a file name that must not take an existing one's place: `name` itself
// for 1, else "<base>_<n><extension>", split as extension_of splits the last component ("/"
// and "\\" both end a component).
std::string numbered_name(std::string_view name, int n);

// Throws fs::filesystem_error for `path` with the current errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path);

// An owned file descriptor (a file or a socket), closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes it now, so that a failing close (a write that failed late) is seen: throws
    // fs::filesystem_error for `path`.
    void close(const fs::path& path);
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens `path` with the open(2) `flags` (close-on-exec added) and, for a new file, `mode`. An
// invalid Fd when that fails, with errno telling why.
Fd open_fd(const fs::path& path, int flags, unsigned mode = 0644);

// Writes all of `data` to `fd`, over short writes and interruptions; throws
// fs::filesystem_error for `path`.
void write_all(const Fd& fd, std::string_view data, const fs::path& path);

// Up to `size` bytes of `fd` from `offset`, without moving its position (any thread may read
// one descriptor so); fewer only at the end of the file or on a read error.
std::string read_at(const Fd& fd, std::uint64_t offset, std::size_t size);

// What stat(2) tells of a file.
struct FileStatus {
    bool regular = false;
    bool folder = false;
    bool link = false;  // only when links are not followed
    unsigned mode = 0;  // the permission bits
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;   // whole seconds since the epoch
    std::int64_t modified_ns = 0;  // the same time to the nanosecond
};
// Following links; nullopt, with errno telling why, when there is nothing to read.
std::optional<FileStatus> status_of(const fs::path& path);
// The same for `path` itself: a link is not followed.
std::optional<FileStatus> link_status_of(const fs::path& path);

// The modification time of `path` (links followed) in nanoseconds since the epoch; throws
// fs::filesystem_error.
std::int64_t modified_ns(const fs::path& path);

// True for a regular file (links followed) that this process may run.
bool is_executable(const fs::path& path);

// Makes `folder` (and the folders above it) when missing; only its owner may enter it, also
// when an earlier version made it open to all. Throws fs::filesystem_error.
void make_private_folder(const fs::path& folder);
// Makes `file` when missing, empty; only its owner may read and write it, also when an earlier
// version made it open to all. False when it cannot be opened.
bool make_private_file(const fs::path& file);

// Makes a new folder "<prefix>XXXXXX" inside `parent`, named uniquely; throws
// fs::filesystem_error.
fs::path make_temp_folder(const fs::path& parent, std::string_view prefix);

// The whole content of the regular file `file`; throws fs::filesystem_error when it cannot be
// read (a folder counts as unreadable).
std::string read_whole(const fs::path& file);
// Writes `content` as the whole of `file`, created or truncated; throws fs::filesystem_error.
void write_whole(const fs::path& file, std::string_view content);

// A new file of a temporary name inside a folder, holding given bytes, so that a failed write
// never leaves a partial file under a real name. Removed unless committed.
class TempFile {
public:
    // Throws fs::filesystem_error when the file cannot be made or written. Its name ends with
    // `suffix` (a tool may choose its output format by it).
    TempFile(const fs::path& folder, std::string_view data, std::string_view suffix = "");
    // Takes over a file already written under a temporary name.
    explicit TempFile(fs::path written) : path_(std::move(written)) {}
    TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const fs::path& path() const { return path_; }
    // Renames the file to `target` unless something is there already: then false.
    bool move_to(const fs::path& target);
    // Renames the file to `target`, replacing what is there.
    void replace(const fs::path& target);

private:
    fs::path path_;
};

// A new file that takes the place of a target only if nothing is there: written under a
// temporary name in `folder`, which lies beside the target (on its file system), then flushed
// to disk and renamed by commit(), which never replaces a file. Until committed it is removed
// when it goes out of scope, also when the writing fails.
class NewFile {
public:
    // An empty file, open for write(); its name ends with `suffix` (a tool that writes path()
    // itself may choose its output format by it). Throws fs::filesystem_error.
    explicit NewFile(const fs::path& folder, std::string_view suffix = "");
    // Takes over a file already written under a temporary name beside its target.
    static NewFile taking_over(fs::path written);

    const fs::path& path() const { return temp_.path(); }
    // Appends `data`; throws fs::filesystem_error.
    void write(std::string_view data);
    // Appends the content of the file `from`; throws fs::filesystem_error.
    void copy_from(const fs::path& from);
    // Flushes the file to disk and renames it to `target` unless something is there already:
    // then false, and the file stays for another name. Other failures throw.
    bool commit(const fs::path& target);

private:
    explicit NewFile(TempFile temp) : temp_(std::move(temp)) {}

    TempFile temp_;
    Fd fd_;
};

// Copies the content of `from` into a new file `to`, through a NewFile beside it: a crash or
// a failure never leaves a partial file under `to`. Never replaces: false when `to` exists
// already. Other failures throw.
bool copy_exclusive(const fs::path& from, const fs::path& to);

// Renames `from` to `to` unless something already exists at `to`: then false, and nothing
// changes. Other failures throw. Both must be on one file system.
bool rename_no_replace(const fs::path& from, const fs::path& to);
// The same where the file system cannot refuse to replace in the rename itself (network and
// user-space file systems): a file through a hard link, which fails on an existing name; a
// folder, which takes no hard link, after a check that nothing is at `to`.
bool rename_if_free(const fs::path& from, const fs::path& to);

// Writes to disk everything written so far on the file system that holds `path`: the files'
// content and the folders' entries. Throws fs::filesystem_error.
void flush_file_system(const fs::path& path);

// Copies the content of `from` over `to` through a new file beside `to`, renamed into place
// only once whole: a failure leaves `to` as it was and no partial file behind.
void copy_replacing(const fs::path& from, const fs::path& to);

// The path that outside text (a request, a stored row, Muse) gives, or nullopt when the text
// holds a NUL: the system ends a path there, so the file opened would be another than the one
// the text names and whose kind its end tells. Every path from outside goes through here.
std::optional<fs::path> outside_path(std::string_view text);
// True when the outside text names a regular file, links followed.
bool names_regular_file(std::string_view text);

// `path` with links, "." and ".." resolved, when it lies inside `root` (resolved the same
// way), compared component by component: "/a/bc" is not inside "/a/b", and `root` itself is
// not inside. nullopt otherwise, or when either cannot be resolved.
std::optional<fs::path> resolve_inside(const fs::path& path, const fs::path& root);
// True when resolve_inside finds `path` inside `root`.
bool is_inside(const fs::path& path, const fs::path& root);

// Removes `path` only when it is a regular file (not a link) inside `root`; every failure is
// ignored. True when a file was removed.
bool remove_file_inside(const fs::path& path, const fs::path& root);

}  // namespace corvane::util::files
