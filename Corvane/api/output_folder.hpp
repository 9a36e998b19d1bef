#pragma once

// The output folder as the routes see it: paths that a page sends are judged by where they
// lead once resolved, and only what lies strictly inside the folder is served or changed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

namespace fs = std::filesystem;

// The output folder made absolute, with links, "." and ".." resolved.
fs::path resolved_output_root();

// `rel` joined to the resolved `root` and resolved the same way, when the result lies inside
// `root` at any depth; nullopt otherwise. An absolute `rel` is judged by where it points. The
// folder itself, a sibling whose name merely begins with the folder's, and a link that leads
// out all fail.
std::optional<fs::path> inside_output(const fs::path& root, std::string_view rel);

// The same, and the result must be a regular file.
std::optional<fs::path> output_file(const fs::path& root, std::string_view rel);

}  // namespace corvane::api
