#pragma once

// Reading reference files and naming them as attachments.

#include <string>

namespace corvane::engine::muse {

// The whole file. Throws std::filesystem::filesystem_error naming the file when it cannot be
// read.
std::string read_bytes(const std::string& path);

// The file name without folders.
std::string file_name_of(const std::string& path);
// The file name without its extension (as extension_of finds it).
std::string stem_of(const std::string& path);

}  // namespace corvane::engine::muse
