#include "merger/output_reservation.hpp"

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
    if (reserved().paths.contains(path) || fs::exists(fs::symlink_status(path, ec))) return {};
    reserved().paths.insert(path);
    return std::make_shared<OutputReservation>(path);
}

}  // namespace corvane::merger
