#include "api/output_move.hpp"

#include "util/files.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace corvane::api {

namespace {

// Whether `entry` is `folder` or one of the folders above it.
bool holds(const fs::path& entry, const fs::path& folder) {
    const auto [left, right] =
        std::mismatch(entry.begin(), entry.end(), folder.begin(), folder.end());
    return left == entry.end();
}

bool must_stay(const fs::path& entry, const KeptFolders& kept) {
    const auto install = [&](const fs::path& folder) {
        return holds(entry, folder) || entry.parent_path() == folder;
    };
    const auto live = [&](const fs::path& folder) {
        return holds(entry, folder) || holds(folder, entry);
    };
    return std::any_of(kept.install.begin(), kept.install.end(), install) ||
           std::any_of(kept.live.begin(), kept.live.end(), live);
}

bool copy_entry(const fs::path& from, const fs::path& to);

// Copies what the folder `from` holds into the folder `to`, which is new and empty.
void copy_folder_content(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        if (!copy_entry(entry.path(), target)) {
            throw fs::filesystem_error("copy", entry.path(), target,
                                       std::make_error_code(std::errc::file_exists));
        }
    }
}

// Copies `from` to `to` unless something is there (then false). Files and folders are made
// under a temporary name beside `to` and take its name only once whole, so that a crash never
// leaves a cut file under a real name; a link is copied as a link. A failure leaves nothing
// of the copy behind.
bool copy_entry(const fs::path& from, const fs::path& to) {
    const auto status = fs::symlink_status(from);
    switch (status.type()) {
        case fs::file_type::regular:
            return util::files::copy_exclusive(from, to);
        case fs::file_type::symlink:
            try {
                fs::copy_symlink(from, to);
                return true;
            } catch (const fs::filesystem_error& error) {
                if (error.code() == std::errc::file_exists) return false;
                throw;
            }
        case fs::file_type::directory: {
            const fs::path temporary = util::files::make_temp_folder(to.parent_path(), ".corvane-");
            bool placed = false;
            try {
                copy_folder_content(from, temporary);
                fs::permissions(temporary, status.permissions());
                placed = util::files::rename_no_replace(temporary, to);
            } catch (...) {
                std::error_code ignored;
                fs::remove_all(temporary, ignored);
                throw;
            }
            if (!placed) fs::remove_all(temporary);
            return placed;
        }
        default:
            throw fs::filesystem_error("copy", from,
                                       std::make_error_code(std::errc::not_supported));
    }
}

enum class Way { renamed, copied };

struct Moved {
    fs::path from;
    fs::path to;
    Way way;
};

// Moves `from` to `to` unless something is there: a rename on one file system, else a copy
// whose source stays until the whole move is done.
std::optional<Way> move_entry(const fs::path& from, const fs::path& to) {
    try {
        if (!util::files::rename_no_replace(from, to)) return std::nullopt;
        return Way::renamed;
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::cross_device_link) throw;
    }
    if (!copy_entry(from, to)) return std::nullopt;
    return Way::copied;
}

// Undoes the moves, the last first: copies are removed, renamed entries go back. An entry
// whose old name was taken meanwhile stays in the new folder: nothing is written over.
void take_back(const std::vector<Moved>& done) {
    for (auto moved = done.rbegin(); moved != done.rend(); ++moved) {
        std::error_code ignored;
        if (moved->way == Way::copied) {
            fs::remove_all(moved->to, ignored);
            continue;
        }
        try {
            util::files::rename_no_replace(moved->to, moved->from);
        } catch (const fs::filesystem_error&) {
            // Left where it is, whole; the failure that led here is the one to report.
        }
    }
}

// `folder` as it is reached (the folder above it resolved) and as it resolves.
void add_both_forms(std::vector<fs::path>& forms, const fs::path& folder) {
    fs::path absolute = fs::absolute(folder).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    forms.push_back(fs::weakly_canonical(absolute.parent_path()) / absolute.filename());
    forms.push_back(fs::weakly_canonical(absolute));
}

}  // namespace

KeptFolders kept_folders(const fs::path& install, const std::vector<fs::path>& live) {
    KeptFolders kept;
    add_both_forms(kept.install, install);
    for (const auto& folder : live)
        add_both_forms(kept.live, folder);
    return kept;
}

MoveReport move_output_entries(const fs::path& old_root, const fs::path& new_root,
                               const KeptFolders& kept, const std::function<void()>& switch_over) {
    // Listed first: the folder changes while its entries leave.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(old_root))
        entries.push_back(entry.path());
    MoveReport report;
    std::vector<Moved> done;
    try {
        for (const auto& entry : entries) {
            const fs::path target = new_root / entry.filename();
            // Moving the new folder, or a folder holding it, into itself would fail half-way.
            std::optional<Way> way;
            if (!holds(entry, new_root) && !must_stay(entry, kept)) way = move_entry(entry, target);
            if (way) {
                done.push_back({entry, target, *way});
            } else {
                report.left.push_back(entry);
            }
        }
        // On disk before the folder in force names them, and before any source goes.
        if (!done.empty()) util::files::flush_file_system(new_root);
        switch_over();
    } catch (...) {
        take_back(done);
        throw;
    }
    report.moved = static_cast<int>(done.size());
    for (const auto& moved : done) {
        // The copy is whole and in force: a source that will not go is a spare copy, no loss.
        std::error_code ignored;
        if (moved.way == Way::copied) fs::remove_all(moved.from, ignored);
    }
    return report;
}

}  // namespace corvane::api
