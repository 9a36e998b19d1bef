#pragma once

// The work folder of a merge job: made beside the output file, holding the normalised parts,
// their list and the joined file until it is moved into place; removed when the job ends.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::merger {

// The folder's name: this, then six letters or digits that make it unique.
inline constexpr std::string_view WORK_FOLDER_PREFIX = "pivra_ghep_";
inline constexpr std::string_view LIST_FILE = "list.txt";

// The normalised part of the input at `index`: "0000.mp4", "0011.mp4", ...
std::string part_name(std::size_t index);

// Removes the work folders directly inside `folder` that a killed or crashed run left: real
// folders named WORK_FOLDER_PREFIX and six letters or digits, holding nothing but parts, the
// list and temporary files. A folder holding anything else is not one. Failures are ignored.
// Only while no merge runs: at start.
void remove_abandoned_work_folders(const std::filesystem::path& folder);

}  // namespace corvane::merger
