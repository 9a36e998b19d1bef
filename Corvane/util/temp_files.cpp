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

void remove_temp_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (is_temp_name(it->path().filename().string()) &&
            fs::is_regular_file(it->symlink_status(ignored))) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace corvane::util::files
