#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::platform {

// The whole content of a small file under /proc, or "" when it cannot be read. A process may
// end while its files are read; that is no error here (the C++ streams would throw on it).
std::string read_proc_file(const std::filesystem::path& file);

// The names in a folder under /proc, as far as they can be read.
std::vector<std::string> list_proc_folder(const std::filesystem::path& folder);

}  // namespace corvane::platform
