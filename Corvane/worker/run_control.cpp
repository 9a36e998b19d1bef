// Run control: queue again, halt, pause and stop. Called from worker threads and the loop.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"

namespace corvane::worker {

using db::marks;

std::int64_t Runner::run(const std::vector<std::string>& task_ids,
                         const std::optional<std::string>& project_id,
                         const std::vector<std::string>& statuses,
                         const std::optional<std::string>& kind) {
    const std::string queue =
        "UPDATE tasks SET status=?, progress=0, message='Chờ chạy', attempts=0 WHERE ";
    std::int64_t changed = 0;
    if (!task_ids.empty()) {
        db::Args args{db::task_state::queued};
        args.insert(args.end(), task_ids.begin(), task_ids.end());
        args.insert(args.end(), {db::task_state::running, db::task_state::queued});
        changed = db::x(queue + "id IN (" + marks(task_ids.size()) +
                            ") AND status NOT IN (?,?) AND origin='muse'",
                        args);
    } else if (project_id) {
        db::Args args{db::task_state::queued, *project_id};
        args.insert(args.end(), statuses.begin(), statuses.end());
        if (kind) args.emplace_back(*kind);
        changed = db::x(queue + "project_id=? AND status IN (" + marks(statuses.size()) +
                            ") AND origin='muse'" + (kind ? " AND kind=?" : ""),
                        args);
    }
    queue_changed();
    return changed;
}

std::pair<std::int64_t, std::size_t> Runner::halt() {
    dispatching_ = false;
    // The count is what the statement changed, so the line never names tasks it left alone.
    const std::int64_t pending =
        db::x("UPDATE tasks SET status=?, message='Đã dừng — chưa gửi' WHERE status=?",
              {db::task_state::stopped, db::task_state::queued});
    const std::size_t running = active_count();
    db::log("[HỆ THỐNG] Đã dừng: " + std::to_string(pending) + " prompt chưa gửi sẽ không chạy, " +
            std::to_string(running) + " tác vụ đang chạy sẽ chạy nốt.");
    return {pending, running};
}

void Runner::pause() {
    dispatching_ = false;
    db::log("[HỆ THỐNG] Tạm dừng: không giao tác vụ mới, tác vụ đang chạy vẫn chạy nốt.");
}

std::size_t Runner::stop(const std::optional<std::vector<std::string>>& task_ids) {
    if (!task_ids) {
        dispatching_ = false;
        db::x("UPDATE tasks SET status=?, message='' WHERE status=?",
              {db::task_state::idle, db::task_state::queued});
    } else if (!task_ids->empty()) {
        db::Args args{db::task_state::stopped, db::task_state::queued};
        args.insert(args.end(), task_ids->begin(), task_ids->end());
        db::x("UPDATE tasks SET status=?, message='Đã dừng' WHERE status=? AND id IN (" +
                  marks(task_ids->size()) + ")",
              args);
    }
    // A launch and its entry among the active runs happen in one step on the loop, so a task
    // is either stopped in the queue above or found here.
    return util::run_on_loop(loop_, [&] {
        if (!task_ids) return active_.cancel_all();
        std::size_t cancelled = 0;
        for (const auto& id : *task_ids) {
            if (active_.cancel(id)) ++cancelled;
        }
        return cancelled;
    });
}

}  // namespace corvane::worker
