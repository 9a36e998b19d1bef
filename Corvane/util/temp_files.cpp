#include "util/temp_files.hpp"

#include <algorithm>
#include <system_error>

namespace corvane::util::files {
namespace {

namespace fs = std::filesystem;

// mkostemps gives six; longer unique parts are written by callers that name a file first.
constexpr std::size_t kShortestUnique = 6;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_temp_name(std::string_view name) {
    if (!name.starts_with(TEMP_PREFIX)) return false;
    name.remove_prefix(TEMP_PREFIX.size());
    const auto unique_end = std::find_if(name.begin(), name.end(),
                                         [](char c) { return !is_ascii_alnum(c) && c != '-'; });
    const auto unique = static_cast<std::size_t>(unique_end - name.begin());
    if (unique < kShortestUnique) return false;
    const std::string_view suffix = name.substr(unique);
    return suffix.empty() ||
           (suffix.front() == '.' && std::all_of(suffix.begin(), suffix.end(), [](char c) {
                return is_ascii_alnum(c) || c == '.';
            }));
}

namespace {

// Removes the entries of temporary names directly inside `folder` whose own status (links not
// followed) `kind` takes.
void remove_temp_entries(const fs::path& folder, bool (*kind)(fs::file_status)) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (is_temp_name(it->path().filename().string()) && kind(it->symlink_status(ignored))) {
            fs::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace

void remove_temp_files(const fs::path& folder) {
    remove_temp_entries(folder, [](fs::file_status s) { return fs::is_regular_file(s); });
}

void remove_temp_folders(const fs::path& folder) {
    remove_temp_entries(folder, [](fs::file_status s) { return fs::is_directory(s); });
}

}  // namespace corvane::util::files
