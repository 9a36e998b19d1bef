/*
 * Wraps POSIX file calls so that descriptors close themselves, interrupted reads and writes are
 * retried, and most failures become a filesystem_error made from errno. New files are written
 * under a temporary name and then given their final one in a single step: TempFile owns the name
 * and deletes the file unless it was moved, while NewFile adds an open descriptor and a flush to
 * disk before the move. Moves that must not overwrite go through rename_no_replace, which falls
 * back to rename_if_free. The path checks at the end keep file removal inside a root folder.
 */
#include "util/files.hpp"

#include "util/temp_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::util::files {
namespace {

void copy_content(const Fd& in, const Fd& out, const fs::path& to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        // Only a read of zero bytes means the end; a short read just goes round again.
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno("read", to);
        }
        write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)), to);
    }
}

FileStatus status_from(const struct stat& info) {
    FileStatus status;
    status.regular = S_ISREG(info.st_mode);
    status.folder = S_ISDIR(info.st_mode);
    status.link = S_ISLNK(info.st_mode);
    status.mode = info.st_mode & 07777;
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.modified_s = info.st_mtim.tv_sec;
    // Widened before multiplying: 1.8 billion seconds become 1.8e18 nanoseconds, well within the
    // 9.2e18 that 64 bits hold.
    status.modified_ns =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return status;
}

// A new file of a unique temporary name "<folder>/.corvane-XXXXXX<suffix>", open for writing.
Fd create_temp(const fs::path& folder, std::string_view suffix, std::string& name) {
    name = (folder / (std::string(TEMP_PREFIX) + "XXXXXX")).string() + std::string(suffix);
    // Replaces the six X in place, so the caller gets the real name back; the suffix length tells
    // where they end. The file starts with mode 0600.
    Fd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd.valid()) throw_errno("create", folder);
    return fd;
}

}  // namespace

// The source is left at -1, so its destructor closes nothing.
Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

void Fd::close(const fs::path& path) {
    // Reports a write error that shows only at closing, which the destructor cannot do. The member
    // becomes -1 first, so the number is not closed a second time when it may already belong to
    // another file.
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno("close", path);
}

// Failure gives an invalid Fd with errno still set, leaving the caller to decide. O_CLOEXEC keeps
// the descriptor out of programs started by exec.
Fd open_fd(const fs::path& path, int flags, unsigned mode) {
    return Fd(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

void write_all(const Fd& fd, std::string_view data, const fs::path& path) {
    for (std::size_t done = 0; done < data.size();) {
        // May take fewer bytes than offered, so the loop continues from where it stopped.
        const ssize_t put = ::write(fd.get(), data.data() + done, data.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno("write", path);
        }
        done += static_cast<std::size_t>(put);
    }
}

std::string read_at(const Fd& fd, std::uint64_t offset, std::size_t size) {
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd.get(), data.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, so a result shorter than asked can mean
        // either.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

std::optional<FileStatus> status_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return status_from(info);
}

// Describes a link itself, where status_of follows it, so a dangling link still counts as present.
// On failure errno stays set, and rename_if_free depends on that.
std::optional<FileStatus> link_status_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return status_from(info);
}

std::int64_t modified_ns(const fs::path& path) {
    const auto status = status_of(path);
    if (!status) throw_errno("stat", path);
    return status->modified_ns;
}

bool is_executable(const fs::path& path) {
    const auto status = status_of(path);
    // The test for a regular file is needed because X_OK also succeeds on folders that may be
    // entered.
    return status && status->regular && ::access(path.c_str(), X_OK) == 0;
}

void make_private_folder(const fs::path& folder) {
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
    // Created with 0700 from the start, so a new folder is never briefly open to others; one that
    // already exists is narrowed below. Parents made above get the default permissions.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create the folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
}

bool make_private_file(const fs::path& file) {
    // No O_TRUNC, so existing content stays. The mode counts only for a new file, hence the fchmod
    // that follows.
    const Fd fd = open_fd(file, O_RDWR | O_CREAT, 0600);
    if (!fd.valid()) return false;
    ::fchmod(fd.get(), 0600);
    return true;
}

fs::path make_temp_folder(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / prefix).string().append("XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp", parent);
    return pattern;
}

void throw_errno(const char* what, const fs::path& path) {
    // Reads errno, so call this straight after the failed call, before anything else can change
    // it.
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::string read_whole(const fs::path& file) {
    const Fd fd = open_fd(file, O_RDONLY);
    if (!fd.valid()) throw_errno("open", file);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_errno("stat", file);
    // Checked on the open descriptor, so the test and the reads concern the same file. A folder
    // can be opened for reading and is refused here.
    if (!S_ISREG(info.st_mode)) {
        throw fs::filesystem_error("read", file, std::make_error_code(std::errc::invalid_argument));
    }
    // One byte to spare, so that reading the end of the file needs no larger copy.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        // A read into a full buffer would ask for zero bytes and return 0, which the loop would
        // take for the end.
        if (done == bytes.size()) bytes.resize(done + (1 << 16));  // the file grew meanwhile
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno("read", file);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

void write_whole(const fs::path& file, std::string_view content) {
    // Writes in place: the old content is gone once this succeeds, before any new byte is written.
    Fd fd = open_fd(file, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd.valid()) throw_errno("open", file);
    write_all(fd, content, file);
    fd.close(file);
}

std::string extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "";
    // ".profile" has its first other character at 1, after the dot at 0, so it has no extension;
    // "a.tar.gz" gives ".gz".
    if (file_name.find_first_not_of('.') > dot) return "";  // only leading dots
    return std::string(file_name.substr(dot));
}

std::string numbered_name(std::string_view name, int n) {
    if (n == 1) return std::string(name);
    const auto slash = name.find_last_of("/\\");
    const auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Only the last component is searched, so a dot in a folder name does not count: "a.d/readme"
    // with 2 becomes "a.d/readme_2", and "a/photo.jpg" with 3 becomes "a/photo_3.jpg".
    const std::string ext = extension_of(last);
    std::string out(name.substr(0, name.size() - ext.size()));
    return out.append("_").append(std::to_string(n)).append(ext);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Independent of the locale; bytes of multi-byte UTF-8 characters pass unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool copy_exclusive(const fs::path& from, const fs::path& to) {
    if (link_status_of(to)) return false;  // taken: no copy made for nothing
    // The temporary file goes in the target's folder because renames and hard links work only
    // within one file system. A bare file name has an empty parent, hence ".". The commit checks
    // again whether the name is free.
    NewFile copy(to.parent_path().empty() ? fs::path(".") : to.parent_path());
    copy.copy_from(from);
    return copy.commit(to);
}

TempFile::TempFile(const fs::path& folder, std::string_view data, std::string_view suffix) {
    std::string pattern;
    Fd fd = create_temp(folder, suffix, pattern);
    // A constructor that throws gets no destructor call, so the file must be removed here.
    try {
        write_all(fd, data, pattern);
        if (::fchmod(fd.get(), 0644) != 0) throw_errno("chmod", pattern);
        fd.close(pattern);
    } catch (...) {
        ::unlink(pattern.c_str());
        throw;
    }
    path_ = pattern;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool TempFile::move_to(const fs::path& target) {
    // If the name is taken, the temporary file stays owned, and the caller may try another name.
    if (!rename_no_replace(path_, target)) return false;
    path_.clear();
    return true;
}

void TempFile::replace(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw_errno("rename", target);
    path_.clear();
}

void copy_replacing(const fs::path& from, const fs::path& to) {
    const Fd in = open_fd(from, O_RDONLY);
    if (!in.valid()) throw_errno("open", from);
    // The copy gets the mode TempFile sets, 0644, not that of the source.
    TempFile temp(to.parent_path().empty() ? fs::path(".") : to.parent_path(), "");
    Fd out = open_fd(temp.path(), O_WRONLY);
    if (!out.valid()) throw_errno("open", temp.path());
    copy_content(in, out, temp.path());
    // Closed before the rename, so a late write error leaves the old target untouched.
    out.close(temp.path());
    temp.replace(to);
}

NewFile::NewFile(const fs::path& folder, std::string_view suffix)
    : temp_(folder, "", suffix), fd_(open_fd(temp_.path(), O_WRONLY)) {
    if (!fd_.valid()) throw_errno("open", temp_.path());
}

NewFile NewFile::taking_over(fs::path written) {
    return NewFile(TempFile(std::move(written)));
}

void NewFile::write(std::string_view data) {
    write_all(fd_, data, path());
}

void NewFile::copy_from(const fs::path& from) {
    const Fd in = open_fd(from, O_RDONLY);
    if (!in.valid()) throw_errno("open", from);
    copy_content(in, fd_, path());
}

bool NewFile::commit(const fs::path& target) {
    if (fd_.valid()) fd_.close(path());
    // Opened anew: a tool may have written the file under this name itself.
    const Fd written = open_fd(path(), O_RDONLY);
    if (!written.valid()) throw_errno("open", path());
    // The content must reach the disk before the final name appears, or a crash could leave that
    // name on an incomplete file.
    if (::fsync(written.get()) != 0) throw_errno("fsync", path());
    return temp_.move_to(target);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) return false;
    // EINVAL comes from a file system without support for the flag, ENOSYS from a kernel without
    // the call; both lead to the fallback.
    if (errno != EINVAL && errno != ENOSYS) throw_errno("rename", to);
    return rename_if_free(from, to);
}

bool rename_if_free(const fs::path& from, const fs::path& to) {
    const auto from_status = link_status_of(from);
    if (!from_status) throw_errno("rename", from);
    // Folders cannot be hard-linked, so for them the name is looked up first and then renamed.
    if (from_status->folder) {
        if (link_status_of(to)) return false;
        // This errno was set by the lstat inside link_status_of, so no other call may come
        // between. Only ENOENT means the name is free.
        if (errno != ENOENT) throw_errno("rename", to);
        if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("rename", to);
        return true;
    }
    // Linking fails if the name exists, so testing and claiming it are one step. The file has both
    // names until the unlink below.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw_errno("link", to);
    }
    ::unlink(from.c_str());
    return true;
}

void flush_file_system(const fs::path& path) {
    const Fd fd = open_fd(path, O_RDONLY);
    if (!fd.valid()) throw_errno("open", path);
    // Flushes the whole file system that holds the path, not just this file.
    if (::syncfs(fd.get()) != 0) throw_errno("syncfs", path);
}

std::optional<fs::path> outside_path(std::string_view text) {
    // System calls stop at a zero byte, so the path used would be shorter than the text that was
    // checked.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return fs::path(text);
}

bool names_regular_file(std::string_view text) {
    const auto path = outside_path(text);
    std::error_code ec;
    return path && fs::is_regular_file(*path, ec);
}

std::optional<fs::path> resolve_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    // Resolves links and ".." in the part that exists and accepts a missing rest, so a file not
    // yet created can be tested too.
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    const fs::path resolved_root = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    const auto components = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p) {
            // A trailing slash yields an empty last part, which would make "/data/" differ from
            // "/data".
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    const auto inner = components(resolved);
    const auto outer = components(resolved_root);
    // Compared part by part, so "/data/files2" is not inside "/data/files". The root itself does
    // not count as inside.
    if (inner.size() <= outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) {
        return std::nullopt;
    }
    return resolved;
}

bool is_inside(const fs::path& path, const fs::path& root) {
    return resolve_inside(path, root).has_value();
}

bool remove_file_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    // symlink_status does not follow a link at the end of the path, so such a link is refused even
    // if it leads to a regular file inside the root.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || !is_inside(path, root)) {
        return false;
    }
    return fs::remove(path, ec);
}

}  // namespace corvane::util::files
