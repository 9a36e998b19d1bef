#pragma once

// Temporary names: what TempFile and NewFile call their files until they are committed or
// removed, and the removal of those that a run ended too abruptly to remove itself.

#include <filesystem>
#include <string_view>

namespace corvane::util::files {

// Every temporary name begins so: hidden, and marked as the program's own.
inline constexpr std::string_view TEMP_PREFIX = ".corvane-";

// True for TEMP_PREFIX followed by a unique part of at least six letters, digits or "-", and
// then nothing or a suffix that begins with "." (".tmp.jpg").
bool is_temp_name(std::string_view name);

// Removes the regular files of temporary names directly inside `folder`; links, folders and
// every other name stay. Failures are ignored. Only while nothing of this program writes
// there: at start, for what a killed or crashed run left.
void remove_temp_files(const std::filesystem::path& folder);
// The same for folders of temporary names directly inside `folder`, with all they hold (a
// folder copied across file systems is made under such a name); links inside are removed,
// never followed.
void remove_temp_folders(const std::filesystem::path& folder);

}  // namespace corvane::util::files
