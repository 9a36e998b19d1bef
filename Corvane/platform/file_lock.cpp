#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

std::optional<FileLock> FileLock::try_take(const std::filesystem::path& file) {
    util::files::Fd fd = util::files::open_fd(file, O_RDWR | O_CREAT, 0600);
    if (!fd.valid()) util::files::throw_errno("open", file);
    // A process started without its standard streams would get one of their numbers here, and
    // the log taking that stream over would close the file and end the lock with it.
    if (fd.get() <= STDERR_FILENO) {
        const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) util::files::throw_errno("fcntl", file);
        fd = util::files::Fd(moved);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        util::files::throw_errno("flock", file);
    }
    return FileLock(std::move(fd));
}

}  // namespace corvane::platform
