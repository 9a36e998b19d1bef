// Run control: queue again, halt, pause and stop. Called from worker threads and the loop.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"

namespace corvane::worker {

using db::marks;

std::int64_t Runner::run(const std::vector<std::string>& task_ids,
                         const std::optional<std::string>& project_id,
                         const std::vector<std::string>& statuses,
                         const std::optional<std::string>& kind) {
    std::int64_t changed = 0;
    if (!task_ids.empty()) {
        db::Args args(task_ids.begin(), task_ids.end());
        changed = db::x(
            "UPDATE tasks SET status='queued', progress=0, message='Chờ chạy', attempts=0 "
            "WHERE id IN (" +
                marks(task_ids.size()) +
                ") AND status NOT IN ('running','queued') AND origin='muse'",
            args);
    } else if (project_id) {
        db::Args args{*project_id};
        args.insert(args.end(), statuses.begin(), statuses.end());
        if (kind) args.emplace_back(*kind);
        changed = db::x(
            "UPDATE tasks SET status='queued', progress=0, message='Chờ chạy', attempts=0 "
            "WHERE project_id=? AND status IN (" +
                marks(statuses.size()) + ") AND origin='muse'" + (kind ? " AND kind=?" : ""),
            args);
    }
    dispatching = true;
    return changed;
}

std::pair<std::int64_t, std::size_t> Runner::halt() {
    dispatching = false;
    // The count is what the statement changed, so the line never names tasks it left alone.
    const std::int64_t pending = db::x(
        "UPDATE tasks SET status='stopped', message='Đã dừng — chưa gửi' WHERE status='queued'");
    const std::size_t running = active_count();
    db::log("[HỆ THỐNG] Đã dừng: " + std::to_string(pending) + " prompt chưa gửi sẽ không chạy, " +
            std::to_string(running) + " tác vụ đang chạy sẽ chạy nốt.");
    return {pending, running};
}

void Runner::pause() {
    dispatching = false;
    db::log("[HỆ THỐNG] Tạm dừng: không giao tác vụ mới, tác vụ đang chạy vẫn chạy nốt.");
}

std::size_t Runner::stop(const std::optional<std::vector<std::string>>& task_ids) {
    if (!task_ids) {
        dispatching = false;
        db::x("UPDATE tasks SET status='idle', message='' WHERE status='queued'");
    } else if (!task_ids->empty()) {
        db::x(
            "UPDATE tasks SET status='stopped', message='Đã dừng' WHERE status='queued' AND id IN "
            "(" +
                marks(task_ids->size()) + ")",
            db::Args(task_ids->begin(), task_ids->end()));
    }
    // A launch and its entry in `active` happen in one step on the loop, so a task is either
    // stopped in the queue above or found here.
    return util::run_on_loop(loop_, [&] {
        std::size_t cancelled = 0;
        const auto cancel = [&](const std::string& task_id) {
            const auto run = active.find(task_id);
            if (run == active.end()) return;
            run->second.cancel();
            ++cancelled;
        };
        if (task_ids) {
            for (const auto& id : *task_ids)
                cancel(id);
        } else {
            std::vector<std::string> all;
            for (const auto& [id, run] : active)
                all.push_back(id);
            for (const auto& id : all)
                cancel(id);
        }
        return cancelled;
    });
}

}  // namespace corvane::worker
