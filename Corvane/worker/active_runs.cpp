/*
 * Keeps the task runs in progress and how many of each group an account carries. enter and leave
 * change the maps and the size together and must be paired, once per task. Cancelling only asks a
 * run to stop; its entry stays until leave is called.
 */
#include "worker/active_runs.hpp"

namespace corvane::worker {

// A kind other than "image" counts as video, an empty one included.
KindGroup kind_group(std::string_view kind) {
    return kind == "image" ? KindGroup::image : KindGroup::video;
}

void ActiveRuns::enter(const std::string& task_id, const std::string& account_id,
                       const std::string& kind, util::TaskHandle run) {
    meta_[task_id] = {account_id, kind};
    ++load_[account_id][static_cast<std::size_t>(kind_group(kind))];
    runs_[task_id] = std::move(run);
    size_ = runs_.size();
}

void ActiveRuns::leave(const std::string& task_id) {
    const auto meta = meta_.find(task_id);
    if (meta != meta_.end()) {
        const auto& [account_id, kind] = meta->second;
        auto& counts = load_[account_id];
        --counts[static_cast<std::size_t>(kind_group(kind))];
        if (counts[0] == 0 && counts[1] == 0) load_.erase(account_id);
        // Erased last, because account_id and kind refer into this entry.
        meta_.erase(meta);
    }
    runs_.erase(task_id);
    size_ = runs_.size();
}

int ActiveRuns::load(std::string_view kind, const std::string& account_id) const {
    const auto found = load_.find(account_id);
    if (found == load_.end()) return 0;
    return found->second[static_cast<std::size_t>(kind_group(kind))];
}

bool ActiveRuns::cancel(const std::string& task_id) const {
    const auto run = runs_.find(task_id);
    if (run == runs_.end()) return false;
    run->second.cancel();
    return true;
}

std::size_t ActiveRuns::cancel_all() const {
    // A copy: a cancelled run may leave the map before the loop goes on.
    const auto runs = runs_;
    for (const auto& [task_id, run] : runs)
        run.cancel();
    return runs.size();
}

std::vector<util::TaskHandle> ActiveRuns::cancel_account(const std::string& account_id) const {
    std::vector<util::TaskHandle> runs;
    // Handles are gathered first, because a cancelled run may leave and so change meta_ during the
    // walk.
    for (const auto& [task_id, meta] : meta_) {
        if (meta.first == account_id) runs.push_back(runs_.at(task_id));
    }
    for (const auto& run : runs)
        run.cancel();
    return runs;
}

}  // namespace corvane::worker
