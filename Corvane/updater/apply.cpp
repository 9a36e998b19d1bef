#include "updater/apply.hpp"

#include "platform/process.hpp"
#include "updater/constants.hpp"
#include "updater/digest.hpp"
#include "updater/download.hpp"
#include "updater/old_files.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace corvane::updater {
namespace {

namespace json = boost::json;

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kProgramMode = 0755;

// One staged file on its way into the application folder.
struct Placement {
    fs::path staged;
    fs::path target;
};

// What placing did to one target, for the roll-back.
struct Moved {
    const Placement* placement;
    std::optional<fs::path> previous;  // where the replaced file went; none for a new file
};

std::string read_text(const fs::path& file) {
    try {
        return util::files::read_whole(file);
    } catch (const fs::filesystem_error&) {
        throw Error("Không đọc được file " + file.string());
    }
}

[[noreturn]] void strange_path(const std::string& path) {
    throw Error("Đường dẫn lạ trong bản cập nhật: " + path);
}

// The `files` list of "manifest.json" in the stage.
std::vector<std::string> staged_paths(const fs::path& stage) {
    boost::system::error_code ec;
    const json::value staged = json::parse(read_text(stage / "manifest.json"), ec);
    const auto* files =
        (!ec && staged.is_object()) ? staged.get_object().if_contains("files") : nullptr;
    const bool listed = files != nullptr && files->is_array() &&
                        std::all_of(files->get_array().begin(), files->get_array().end(),
                                    [](const json::value& path) { return path.is_string(); });
    if (!listed) throw Error("Bản cập nhật đã tải không đúng định dạng — hãy tải lại");
    std::vector<std::string> paths;
    for (const auto& path : files->get_array())
        paths.emplace_back(path.get_string());
    return paths;
}

// Every existing piece of the target's path below `base` must be a real folder or file,
// never a link, so no placement can land outside the application folder.
void check_no_links(const fs::path& base, const ManifestFile& file) {
    fs::path current = base;
    for (const auto& piece : relative_path(file.path)) {
        current /= piece;
        const auto status = util::files::link_status_of(current);
        if (!status) return;
        if (status->link) strange_path(file.path);
    }
}

// The staged files, each checked again against the signed manifest.
std::vector<Placement> verified_placements(const Config& config, const UpdateManifest& manifest) {
    std::vector<Placement> placements;
    for (const auto& path : staged_paths(config.stage())) {
        const auto entry =
            std::find_if(manifest.files.begin(), manifest.files.end(),
                         [&](const ManifestFile& file) { return file.path == path; });
        if (entry == manifest.files.end()) strange_path(path);
        const fs::path relative = relative_path(path);
        Placement placement{config.stage() / relative, config.base / relative};
        const auto status = util::files::link_status_of(placement.staged);
        if (!status || !status->regular || status->size != entry->size ||
            sha256_file(placement.staged) != entry->sha256) {
            throw Error("File tải về bị hỏng: " + path);
        }
        check_no_links(config.base, *entry);
        placements.push_back(placement);
    }
    return placements;
}

// A rename, or a copy and a delete between two file systems.
void move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec == std::errc::cross_device_link) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::status(from).permissions());
        fs::remove(from);
    } else if (ec) {
        throw fs::filesystem_error("rename", from, to, ec);
    }
}

void put_back(const Moved& moved) {
    const Placement& placement = *moved.placement;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(placement.staged, ec))) {
        // The staged copy never arrived: whatever stands at the target is a partial copy.
        fs::remove(placement.target, ec);
    } else {
        fs::create_directories(placement.staged.parent_path(), ec);
        if (!ec) {
            try {
                move_file(placement.target, placement.staged);
            } catch (const std::exception&) {
                return;
            }
        }
    }
    if (moved.previous) fs::rename(*moved.previous, placement.target, ec);
}

void roll_back(const std::vector<Moved>& moved) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        put_back(*it);
}

void require_executable(const fs::path& program) {
    const auto status = util::files::link_status_of(program);
    if (!status || !status->regular || (status->mode & S_IXUSR) == 0) {
        throw Error("Bản cập nhật không có chương trình chạy được: " + program.string());
    }
}

// Moves each staged file into place; on any failure everything goes back as it was.
void place(const std::vector<Placement>& placements, const fs::path& program) {
    std::vector<Moved> moved;
    try {
        for (const auto& placement : placements) {
            fs::create_directories(placement.target.parent_path());
            mode_t mode = placement.target == program ? kProgramMode : kNewFileMode;
            std::optional<fs::path> previous;
            if (const auto status = util::files::link_status_of(placement.target)) {
                previous = placement.target.string() + std::string(OLD_SUFFIX);
                fs::remove(*previous);
                mode = status->mode;
                fs::rename(placement.target, *previous);
            }
            moved.push_back({&placement, previous});
            fs::permissions(placement.staged, static_cast<fs::perms>(mode));
            move_file(placement.staged, placement.target);
        }
        require_executable(program);
    } catch (...) {
        roll_back(moved);
        throw;
    }
}

std::vector<std::string> paths_of(const UpdateManifest& manifest) {
    std::vector<std::string> paths;
    for (const auto& file : manifest.files)
        paths.push_back(file.path);
    return paths;
}

// The paths of the build installed now, as its signed manifest lists them; none when there
// is no such manifest or it does not verify.
std::vector<std::string> installed_paths(const Config& config) {
    try {
        return paths_of(read_manifest(read_text(config.installed_manifest()), config.public_key));
    } catch (const std::exception&) {
        return {};
    }
}

// Bookkeeping only: without it the next update retires nothing, so it never stops this one.
void keep_as_installed(const Config& config) {
    const fs::path kept = config.installed_manifest();
    const fs::path fresh = kept.string() + ".tmp";
    std::error_code ec;
    fs::copy_file(config.stage() / SIGNED_MANIFEST, fresh, fs::copy_options::overwrite_existing,
                  ec);
    if (!ec) fs::rename(fresh, kept, ec);
}

void restart(const Config& config, const fs::path& program) {
    platform::Command command;
    command.argv = {program.string(), "--after-update"};
    command.cwd = config.base;
    try {
        platform::spawn_detached(command);
    } catch (const std::exception& failure) {
        throw Error("Không mở lại được app: " + std::string(failure.what()));
    }
}

}  // namespace

void apply_and_restart(const Config& config) {
    const UpdateManifest manifest =
        read_manifest(read_text(config.stage() / SIGNED_MANIFEST), config.public_key);
    const auto placements = verified_placements(config, manifest);
    const fs::path program = config.base / config.executable.filename();
    place(placements, program);
    retire_stale(config.base, paths_of(manifest), installed_paths(config));
    keep_as_installed(config);
    std::error_code ignored;
    fs::remove_all(config.stage(), ignored);
    restart(config, program);
}

}  // namespace corvane::updater
