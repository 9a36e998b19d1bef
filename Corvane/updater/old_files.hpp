#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::updater {

// Moves aside (OLD_SUFFIX appended) every code file under `base` that the build installed
// before listed (`installed_paths`, from its signed manifest) and the new build does not
// (`all_paths`). The top-level data and output folders are never entered and links are
// never followed; a file the file system refuses to move stays. Nothing happens when
// `all_paths` is empty.
void retire_stale(const std::filesystem::path& base, const std::vector<std::string>& all_paths,
                  const std::vector<std::string>& installed_paths);

// Packaged program only: deletes every file under the application folder whose name ends
// with OLD_SUFFIX, except files lying directly in a folder named data or outputs. Called
// once per start; failures are passed over.
void cleanup_old();

}  // namespace corvane::updater
