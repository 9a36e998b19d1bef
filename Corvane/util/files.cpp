#include "util/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::util::files {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno("write", path);
        }
        done += static_cast<std::size_t>(put);
    }
}

void copy_content(int in, int out, const fs::path& to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno("read", to);
        }
        write_all(out, buffer, static_cast<std::size_t>(got), to);
    }
}

}  // namespace

void throw_errno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::string read_whole(const fs::path& file) {
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("open", file);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_errno("stat", file);
    if (!S_ISREG(info.st_mode)) {
        throw fs::filesystem_error("read", file, std::make_error_code(std::errc::invalid_argument));
    }
    // One byte to spare, so that reading the end of the file needs no larger copy.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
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
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw_errno("open", file);
    write_all(fd.get(), content.data(), content.size(), file);
    if (::close(fd.release()) != 0) throw_errno("close", file);
}

std::string extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "";
    if (file_name.find_first_not_of('.') > dot) return "";  // only leading dots
    return std::string(file_name.substr(dot));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool copy_exclusive(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_errno("open", from);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        if (errno == EEXIST) return false;
        throw_errno("create", to);
    }
    try {
        copy_content(in.get(), out.get(), to);
        if (::close(out.release()) != 0) throw_errno("close", to);
    } catch (...) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
    return true;
}

TempFile::TempFile(const fs::path& folder, std::string_view data, std::string_view suffix) {
    std::string pattern = (folder / ".corvane-XXXXXX").string() + std::string(suffix);
    Fd fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (fd.get() < 0) throw_errno("create", folder);
    try {
        write_all(fd.get(), data.data(), data.size(), pattern);
        if (::fchmod(fd.get(), 0644) != 0) throw_errno("chmod", pattern);
        if (::close(fd.release()) != 0) throw_errno("close", pattern);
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
    if (!rename_no_replace(path_, target)) return false;
    path_.clear();
    return true;
}

void TempFile::replace(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw_errno("rename", target);
    path_.clear();
}

void copy_replacing(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_errno("open", from);
    TempFile temp(to.parent_path().empty() ? fs::path(".") : to.parent_path(), "");
    Fd out(::open(temp.path().c_str(), O_WRONLY | O_CLOEXEC));
    if (out.get() < 0) throw_errno("open", temp.path());
    copy_content(in.get(), out.get(), temp.path());
    if (::close(out.release()) != 0) throw_errno("close", temp.path());
    temp.replace(to);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throw_errno("rename", to);
    // File systems without an exclusive rename: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw_errno("link", to);
    }
    ::unlink(from.c_str());
    return true;
}

std::optional<fs::path> resolve_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    const fs::path resolved_root = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    const auto components = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p) {
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    const auto inner = components(resolved);
    const auto outer = components(resolved_root);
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
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || !is_inside(path, root)) {
        return false;
    }
    return fs::remove(path, ec);
}

}  // namespace corvane::util::files
