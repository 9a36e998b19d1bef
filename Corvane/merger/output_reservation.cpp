/*
 * Keeps a process-wide set of promised paths: reserving adds one, and the handle's destructor
 * takes it out under the same lock. A holder should keep the handle until its file is on disk, as
 * from then on the existence test guards the name.
 */
#include "merger/output_reservation.hpp"

#include "util/files.hpp"

#include <mutex>
#include <set>

namespace corvane::merger {
namespace {

namespace fs = std::filesystem;

struct Reserved {
    std::mutex mutex;
    std::set<fs::path> paths;
};

Reserved& reserved() {
    static Reserved* table = new Reserved;  // never destroyed: jobs may end at any moment
    return *table;
}

}  // namespace

OutputReservation::~OutputReservation() {
    std::lock_guard lock(reserved().mutex);
    reserved().paths.erase(path_);
}

std::shared_ptr<OutputReservation> reserve_output(const fs::path& path) {
    std::lock_guard lock(reserved().mutex);
    std::error_code ec;
    // symlink_status doesn't follow links, so a link whose target is gone still counts as taken.
    if (reserved().paths.contains(path) || fs::exists(fs::symlink_status(path, ec))) return {};
    reserved().paths.insert(path);
    return std::make_shared<OutputReservation>(path);
}

std::shared_ptr<OutputReservation> reserve_free(const fs::path& folder, std::string_view name) {
    for (int n = 1;; ++n) {
        if (auto held = reserve_output(folder / util::files::numbered_name(name, n))) return held;
    }
}

}  // namespace corvane::merger
