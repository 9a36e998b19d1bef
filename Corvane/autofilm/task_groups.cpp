/*
 * Queues a film's tasks as one group and then polls the database until the group has an outcome.
 * Each reading counts the finished tasks, and then a user's stop ends the film, failed tasks are
 * rerun while they have reruns left, a failure without any left ends the film, and a complete
 * group is returned. If none of these ends the wait, the job gets a description of what is pending
 * and the coroutine sleeps before it reads again. Nothing is kept between readings but the rerun
 * counts, so the task rows are the only source of truth.
 */
#include "autofilm/task_groups.hpp"

#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "util/clock.hpp"
#include "util/join.hpp"
#include "util/utf8.hpp"
#include "worker/planning.hpp"
#include "worker/task_service.hpp"

#include <map>

namespace corvane::autofilm {
namespace {

namespace json = boost::json;

// Seconds between two readings of a group.
constexpr double kReadingPause = 10;

// The group's rows by id; ids without a row are missing.
std::map<std::string, db::TaskRow> read_group(const std::vector<std::string>& ids) {
    std::map<std::string, db::TaskRow> rows;
    // An empty list would produce "IN ()", so it is answered without a query.
    if (ids.empty()) return rows;
    for (const auto& row : db::q("SELECT * FROM tasks WHERE id IN (" + db::marks(ids.size()) + ")",
                                 db::Args(ids.begin(), ids.end()))) {
        db::TaskRow task = db::task_row(row);
        // Copied out first, because the row is moved away in the call that uses the id as its key.
        const std::string id = task.text("id");
        rows.emplace(id, std::move(task));
    }
    return rows;
}

// Failed on its own: rerun while reruns are left.
bool failed(const db::TaskRow& task) {
    return task.text("status") == db::task_state::error;
}

// Stopped or halted by the user, or put back by the Stop button: the user stops the film.
bool stopped_by_user(const db::TaskRow& task) {
    const std::string& status = task.text("status");
    return status == db::task_state::stopped || status == db::task_state::idle;
}

std::string counted(std::size_t n, const std::string& what) {
    return std::to_string(n) + " " + what;
}

// The group's tasks that are not done yet, and why the queue may not hand them out.
json::object waiting_for(const FilmHost& host, const std::string& label,
                         const std::vector<std::string>& ids,
                         const std::map<std::string, db::TaskRow>& rows) {
    json::array tasks;
    std::map<std::string, std::size_t> by_status;
    for (const auto& id : ids) {
        const auto row = rows.find(id);
        // A row can be missing here when the task was deleted between the check and the second
        // reading after a rerun; it is left to the next reading.
        if (row == rows.end() || row->second.text("status") == db::task_state::done) continue;
        const db::TaskRow& task = row->second;
        ++by_status[task.text("status")];
        tasks.push_back(json::object{{"id", id},
                                     {"seq", task.integer("seq")},
                                     {"status", task.text("status")},
                                     {"message", task.text_or_empty("message")}});
    }
    std::vector<std::string> parts;
    // Looking up a status that did not occur inserts a zero, which drops that part from the text.
    if (const auto n = by_status[std::string(db::task_state::running)]) {
        parts.push_back(counted(n, "đang chạy"));
    }
    const auto queued = by_status[std::string(db::task_state::queued)];
    if (queued) parts.push_back(counted(queued, "chờ tài khoản"));
    if (const auto n = by_status[std::string(db::task_state::error)]) {
        parts.push_back(counted(n, "lỗi"));
    }
    // Being paused or without an account only matters to tasks that still have to be handed out,
    // so both stay false when nothing is queued, and the account query is skipped then.
    const bool paused = queued > 0 && !host.dispatching();
    const bool no_account =
        queued > 0 && !db::one("SELECT id FROM accounts WHERE enabled=1 LIMIT 1");
    // With one task running and two queued, the counts read "1 đang chạy" and "2 chờ tài khoản"
    // after a total of 3.
    std::string text = "Đang chờ " + counted(tasks.size(), label) + ": " + util::join(parts, ", ");
    if (paused) text += " — hàng chờ đang tạm dừng";
    if (no_account) text += " — chưa có tài khoản nào đang dùng";
    return {{"label", label},
            {"text", text},
            {"paused", paused},
            {"no_account", no_account},
            {"tasks", std::move(tasks)}};
}

}  // namespace

std::vector<std::string> _insert(FilmHost& host, const std::string& project_id,
                                 std::string_view kind, const std::string& ratio,
                                 const std::vector<GroupItem>& items) {
    const double now = util::clock::now();
    std::vector<std::string> ids;
    // The numbers are read and taken in one transaction, or tasks added meanwhile to the
    // project would get the same ones.
    db::transaction([&] {
        // If the next free number is 5, three items get 5, 6 and 7, in item order.
        const std::int64_t first = worker::next_seq(project_id);
        for (std::size_t i = 0; i < items.size(); ++i) {
            ids.push_back(db::new_id());
            db::x(
                "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, "
                "message, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                {ids.back(), project_id, first + static_cast<std::int64_t>(i), std::string(kind),
                 items[i].prompt, ratio, worker::refs_json(items[i].refs), db::task_state::queued,
                 "Chờ chạy", now, now});
        }
    });
    // Started after the transaction, so the queue finds the complete group.
    host.start_queue();
    return ids;
}

// `ids` and `label` are taken by value because they must survive the suspensions; `host` and `j`
// are references and have to outlive the wait. The ids must be distinct, since a duplicate would
// make the row count fall short and look like a deleted task. An empty group finishes at once with
// progress "0/0".
boost::asio::awaitable<std::vector<db::TaskRow>> _wait(FilmHost& host, AutoFilmJob& j,
                                                       std::vector<std::string> ids,
                                                       std::string label) {
    std::map<std::string, int> reruns;
    for (;;) {
        auto rows = read_group(ids);
        // Cleared before any exit below, so a film that has left the wait does not keep showing an
        // old reason.
        j.waiting = nullptr;
        if (rows.size() < ids.size()) {
            throw api::HttpError(400, "Một số tác vụ " + label + " đã bị xoá — dừng làm phim");
        }
        std::vector<std::string> failures;
        std::vector<std::string> again;
        std::size_t stopped = 0;
        std::size_t done = 0;
        for (const auto& id : ids) {
            const db::TaskRow& task = rows.at(id);
            if (stopped_by_user(task)) ++stopped;
            if (failed(task)) {
                failures.push_back(id);
                // With MAX_RETRY at 2 a task runs at most three times: the first run and two
                // reruns. The count belongs to the task, so one bad task does not use up the
                // reruns of others.
                if (reruns[id] < MAX_RETRY) again.push_back(id);
            }
            if (task.text("status") == db::task_state::done) ++done;
        }
        j.progress = std::to_string(done) + "/" + std::to_string(ids.size());
        // Rerunning what the user stopped would undo the stop, and the film would wait on.
        if (stopped > 0) {
            throw FilmStopped("Đã dừng làm phim: " + counted(stopped, label) + " đã bị dừng");
        }
        // This comes before the final failure: while one failed task can still be rerun the film
        // goes on, even if another has used up its reruns. The error is raised at a later reading,
        // when no failed task has any left.
        if (!again.empty()) {
            for (const auto& id : again)
                ++reruns[id];
            db::log("[Làm phim] Tạo lại " + std::to_string(again.size()) + " " + label + " bị lỗi");
            host.rerun(again);
            // Read again so that the waiting text shows the states after the rerun instead of the
            // old errors.
            rows = read_group(ids);
        } else if (!failures.empty()) {
            throw api::HttpError(
                400, std::to_string(failures.size()) + " " + label + " lỗi sau " +
                         std::to_string(MAX_RETRY) + " lần thử: " +
                         util::utf8::cut(rows.at(failures.front()).text_or_empty("message"), 160));
        } else if (done == ids.size()) {
            std::vector<db::TaskRow> ordered;
            // The map is sorted by id, so the order of `ids` is restored here; callers can match
            // results to their items by position.
            for (const auto& id : ids)
                ordered.push_back(std::move(rows.at(id)));
            co_return ordered;
        }
        j.waiting = waiting_for(host, label, ids, rows);
        co_await util::clock::sleep(kReadingPause);
    }
}

}  // namespace corvane::autofilm
