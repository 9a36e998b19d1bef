#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::bundle {

// The interface files by their names under "static/" ("main.js", "lib/api.js"): the one list
// (Corvane/interface_files.txt) from which the packaged build embeds them and the local API
// serves them.
std::span<const std::string_view> interface_files();

// True when this build carries the interface files (also when the table is empty).
bool available();

// The build stamp of the embedded files, or nullopt without them.
std::optional<std::string> STAMP();

// The Corvane folder, where a build without embedded files reads them.
std::filesystem::path HERE();

// Where a build without embedded files finds them: "static" and "engine/page_helper.js".
std::map<std::string, std::filesystem::path> SOURCES();

// A file's bytes, or nullopt when there is no such file. With the embedded table, only its
// entries exist; without it, names under "static/" (which must stay inside that folder) and
// the SOURCES entries are read from disk on every call.
std::optional<std::string> get(std::string_view name);

// The file's content as text; throws when it is not valid UTF-8.
std::optional<std::string> text(std::string_view name);

}  // namespace corvane::bundle
