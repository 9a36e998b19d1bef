#pragma once

#include "util/files.hpp"

#include <filesystem>
#include <optional>

namespace corvane::platform {

// An exclusive lock on a file, held by this process for as long as the object lives (the
// system lets go of it when the process ends, however it ends). Child processes never inherit
// it.
class FileLock {
public:
    // The lock on `file`, made when missing; none while another process holds it. Throws
    // fs::filesystem_error when the file cannot be opened or locked.
    static std::optional<FileLock> try_take(const std::filesystem::path& file);

private:
    explicit FileLock(util::files::Fd fd) : fd_(std::move(fd)) {}

    util::files::Fd fd_;
};

}  // namespace corvane::platform
