#pragma once

#include <sys/types.h>

namespace corvane::platform {

// A child started by us, held through a pidfd so a recycled pid can never be signalled.
class ChildHandle {
public:
    // Takes hold of a child that spawn_detached just started. When it has already ended the
    // handle is empty, and running() is false.
    explicit ChildHandle(pid_t pid);
    ChildHandle(ChildHandle&& other) noexcept;
    ChildHandle& operator=(ChildHandle&& other) noexcept;
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;
    ~ChildHandle();

    pid_t pid() const { return pid_; }
    bool running() const;
    // Asks it to end (SIGTERM); does not wait. Failures are ignored.
    void terminate() const;

private:
    pid_t pid_;
    int pidfd_;
};

}  // namespace corvane::platform
