#include "api/output_move.hpp"

#include "util/files.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace corvane::api {

namespace {

// Copies `from` to `to`, which must not exist: false when it does. A failure leaves nothing
// of the copy behind.
bool copy_entry(const fs::path& from, const fs::path& to) {
    const auto kind = fs::symlink_status(from).type();
    if (kind == fs::file_type::regular) return util::files::copy_exclusive(from, to);
    if (fs::exists(fs::symlink_status(to))) return false;
    if (kind == fs::file_type::symlink) {
        fs::copy_symlink(from, to);
        return true;
    }
    // The folder is made first, on its own, so a copy into a folder that appeared meanwhile
    // never happens.
    if (!fs::create_directory(to, from)) return false;
    try {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        throw;
    }
    return true;
}

// Whether `entry` is `folder` or one of the folders above it.
bool holds(const fs::path& entry, const fs::path& folder) {
    const auto [left, right] =
        std::mismatch(entry.begin(), entry.end(), folder.begin(), folder.end());
    return left == entry.end();
}

}  // namespace

bool move_entry(const fs::path& from, const fs::path& to) {
    try {
        return util::files::rename_no_replace(from, to);
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::cross_device_link) throw;
    }
    if (!copy_entry(from, to)) return false;
    fs::remove_all(from);
    return true;
}

void move_output_entries(const fs::path& old_root, const fs::path& new_root) {
    // Listed first: the folder changes while its entries leave.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(old_root))
        entries.push_back(entry.path());
    for (const auto& entry : entries) {
        // Moving the new folder, or a folder holding it, into itself would fail half-way.
        if (holds(entry, new_root)) continue;
        move_entry(entry, new_root / entry.filename());
    }
}

}  // namespace corvane::api
