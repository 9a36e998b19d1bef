/*
 * Names the parts of a merge and clears away work folders left by runs that never finished. Since
 * clearing deletes whole trees, a folder must pass three tests first: its name, being a real
 * directory, and its contents.
 */
#include "merger/work_folders.hpp"

#include "util/temp_files.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace corvane::merger {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUniqueLength = 6;  // as mkdtemp makes it

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter_or_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_work_folder_name(std::string_view name) {
    if (!name.starts_with(WORK_FOLDER_PREFIX)) return false;
    const std::string_view unique = name.substr(WORK_FOLDER_PREFIX.size());
    return unique.size() == kUniqueLength &&
           std::all_of(unique.begin(), unique.end(), is_letter_or_digit);
}

bool is_part_name(std::string_view name) {
    constexpr std::string_view kExtension = ".mp4";
    if (!name.ends_with(kExtension)) return false;
    const std::string_view number = name.substr(0, name.size() - kExtension.size());
    // At least four digits, not exactly four, because part_name() pads to four but grows beyond:
    // index 10000 gives "10000.mp4".
    return number.size() >= 4 && std::all_of(number.begin(), number.end(), is_digit);
}

// Holds only what a job writes into its work folder, and only as regular files.
bool holds_only_work(const fs::path& folder) {
    std::error_code ec;
    // A folder that can't be opened or read through ends the loop with ec set and is refused
    // below. An empty one passes, as a run may die before writing anything.
    for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        const bool ours =
            name == LIST_FILE || is_part_name(name) || util::files::is_temp_name(name);
        // Judged without following links, so a link under a fitting name also keeps the folder
        // from being removed.
        if (!ours || !fs::is_regular_file(it->symlink_status(ignored))) return false;
    }
    return !ec;
}

}  // namespace

std::string part_name(std::size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.mp4", index);
    return name;
}

void remove_abandoned_work_folders(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (is_work_folder_name(it->path().filename().string()) &&
            fs::is_directory(it->symlink_status(ignored)) && holds_only_work(it->path())) {
            fs::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace corvane::merger
