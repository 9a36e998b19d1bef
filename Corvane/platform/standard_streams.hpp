#pragma once

// The process's own standard output and standard error.

#include "util/files.hpp"

#include <filesystem>
#include <string_view>

namespace corvane::platform {

// Whether both standard output and standard error are open (a start from a desktop entry or
// with `>&- 2>&-` may have neither).
bool standard_streams_open();

// A copy of standard error as it is now, kept close-on-exec; none when it is closed.
util::files::Fd copy_of_standard_error();

// Appends `first` to `file` (created with mode 0600), then makes that file the process's
// standard output and standard error, inherited by its children. Both streams become
// line-buffered, so each line of the program reaches the file whole, in one write. Throws
// fs::filesystem_error when the file cannot be opened or written.
void send_standard_streams_to(const std::filesystem::path& file, std::string_view first);

}  // namespace corvane::platform
