#pragma once

// Reading reference files and naming them as attachments.

#include <cstdint>
#include <string>

namespace corvane::engine::muse {

// The whole file. Throws std::filesystem::filesystem_error naming the file when it cannot be
// read.
std::string read_bytes(const std::string& path);

// The file's modification time in nanoseconds since the epoch. Throws as read_bytes does.
std::int64_t modified_ns(const std::string& path);
// The file name without folders.
std::string file_name_of(const std::string& path);
// The file name without its extension (as extension_of finds it).
std::string stem_of(const std::string& path);

}  // namespace corvane::engine::muse
