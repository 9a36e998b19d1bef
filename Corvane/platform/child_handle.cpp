#include "platform/child_handle.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace corvane::platform {

// Called directly: the C library headers of this release lack C linkage for the wrappers.
ChildHandle::ChildHandle(pid_t pid)
    : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

ChildHandle::~ChildHandle() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildHandle::running() const {
    if (pidfd_ < 0) return false;
    // A pidfd turns readable once its process has ended.
    pollfd fd{pidfd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

void ChildHandle::terminate() const {
    if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
}

}  // namespace corvane::platform
