#include "platform/standard_streams.hpp"

#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace corvane::platform {
namespace {

// Longer lines than this reach the file in more than one write.
constexpr std::size_t kLineBuffer = 64 * 1024;

bool descriptor_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Makes `fd` the descriptor `target`, kept open in children.
void take_over(int fd, int target) {
    if (fd != target && ::dup2(fd, target) < 0) {
        throw std::system_error(errno, std::generic_category(), "dup2");
    }
    ::fcntl(target, F_SETFD, 0);
}

}  // namespace

bool standard_streams_open() {
    return descriptor_open(STDOUT_FILENO) && descriptor_open(STDERR_FILENO);
}

util::files::Fd copy_of_standard_error() {
    return util::files::Fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

void send_standard_streams_to(const std::filesystem::path& file, std::string_view first) {
    util::files::Fd log = util::files::open_fd(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!log.valid()) util::files::throw_errno("open", file);
    util::files::write_all(log, first, file);
    std::fflush(stdout);
    std::fflush(stderr);
    take_over(log.get(), STDOUT_FILENO);
    take_over(log.get(), STDERR_FILENO);
    // With a standard stream closed at start, the file got that stream's number: it stays.
    if (log.get() <= STDERR_FILENO) log.release();
    std::clearerr(stdout);
    std::clearerr(stderr);
    std::setvbuf(stdout, nullptr, _IOLBF, kLineBuffer);
    std::setvbuf(stderr, nullptr, _IOLBF, kLineBuffer);
    std::cout.clear();
    std::cerr.clear();
}

}  // namespace corvane::platform
