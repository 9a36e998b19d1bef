#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace corvane::test {

// No file this process writes may grow past `bytes` for the life of the object: a write
// beyond fails (EFBIG) as one on a full disk does.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);  // the failed write is the test, not the end of it
        ::getrlimit(RLIMIT_FSIZE, &before_);
        rlimit capped = before_;
        capped.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) throw std::runtime_error("setrlimit failed");
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    ~FileSizeCap() { ::setrlimit(RLIMIT_FSIZE, &before_); }

private:
    rlimit before_{};
};

}  // namespace corvane::test
