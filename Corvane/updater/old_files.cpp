#include "updater/old_files.hpp"

#include "paths.hpp"
#include "updater/constants.hpp"
#include "updater/manifest.hpp"
#include "util/files.hpp"

#include <algorithm>
#include <functional>
#include <set>

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

// One folder of a walk: its path, its path relative to the walk's root ("." for the root)
// and the names of its files and sub-folders. A visitor may drop sub-folders from the walk.
struct Folder {
    fs::path path;
    std::string rel_root;
    std::vector<std::string> files;
    std::vector<std::string> subfolders;
};

// Top-down walk that never follows a link to a folder; a folder that cannot be listed is
// passed over.
void walk(const fs::path& path, const std::string& rel_root,
          const std::function<void(Folder&)>& visit) {
    Folder folder{path, rel_root, {}, {}};
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (it->is_symlink(type_ec)) {
            if (!it->is_directory(type_ec)) folder.files.push_back(name);
        } else if (it->is_directory(type_ec)) {
            folder.subfolders.push_back(name);
        } else {
            folder.files.push_back(name);
        }
    }
    if (ec) return;
    visit(folder);
    for (const auto& sub : folder.subfolders) {
        walk(path / sub, rel_root == "." ? sub : rel_root + "/" + sub, visit);
    }
}

bool is_code_file(const std::string& lower_name) {
    return std::any_of(CODE_EXT.begin(), CODE_EXT.end(),
                       [&](std::string_view ending) { return lower_name.ends_with(ending); });
}

bool is_kept_dir(const std::string& name) {
    const std::string lower = util::files::lower_ascii(name);
    return std::find(KEEP_DIRS.begin(), KEEP_DIRS.end(), lower) != KEEP_DIRS.end();
}

// Manifest paths as the walk writes relative paths: "/" between names, lower case.
std::set<std::string> path_keys(const std::vector<std::string>& manifest_paths) {
    std::set<std::string> keys;
    for (std::string path : manifest_paths) {
        std::replace(path.begin(), path.end(), '\\', '/');
        keys.insert(util::files::lower_ascii(relative_path(path).generic_string()));
    }
    return keys;
}

void retire(const fs::path& file) {
    const fs::path aside = file.string() + std::string(OLD_SUFFIX);
    std::error_code ec;
    fs::remove(aside, ec);
    if (!ec) fs::rename(file, aside, ec);
}

}  // namespace

void retire_stale(const fs::path& base, const std::vector<std::string>& all_paths,
                  const std::vector<std::string>& installed_paths) {
    if (all_paths.empty()) return;
    const auto keep = path_keys(all_paths);
    const auto installed = path_keys(installed_paths);
    walk(base, ".", [&](Folder& folder) {
        if (folder.rel_root == ".") std::erase_if(folder.subfolders, is_kept_dir);
        for (const auto& name : folder.files) {
            const std::string lower_name = util::files::lower_ascii(name);
            if (name.ends_with(OLD_SUFFIX) || !is_code_file(lower_name)) continue;
            const std::string rel = util::files::lower_ascii(
                folder.rel_root == "." ? name : folder.rel_root + "/" + name);
            // Only files the installed build shipped: never another program's library.
            if (keep.contains(rel) || !installed.contains(rel)) continue;
            retire(folder.path / name);
        }
    });
}

void cleanup_old() {
    const auto& p = paths::get();
    if (!p.FROZEN) return;
    walk(p.BASE, ".", [](Folder& folder) {
        if (is_kept_dir(folder.path.filename().string())) return;
        for (const auto& name : folder.files) {
            if (!name.ends_with(OLD_SUFFIX)) continue;
            std::error_code ignored;
            fs::remove(folder.path / name, ignored);
        }
    });
}

}  // namespace corvane::updater
