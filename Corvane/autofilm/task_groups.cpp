#include "autofilm/task_groups.hpp"

#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "worker/planning.hpp"
#include "worker/task_service.hpp"

#include <map>

namespace corvane::autofilm {
namespace {

// Seconds between two readings of a group.
constexpr double kReadingPause = 10;

// The group's rows by id; ids without a row are missing.
std::map<std::string, db::TaskRow> read_group(const std::vector<std::string>& ids) {
    std::map<std::string, db::TaskRow> rows;
    if (ids.empty()) return rows;
    for (const auto& row : db::q("SELECT * FROM tasks WHERE id IN (" + db::marks(ids.size()) + ")",
                                 db::Args(ids.begin(), ids.end()))) {
        db::TaskRow task = db::task_row(row);
        const std::string id = task.text("id");
        rows.emplace(id, std::move(task));
    }
    return rows;
}

bool failed(const db::TaskRow& task) {
    const std::string& status = task.text("status");
    return status == db::task_state::error || status == db::task_state::stopped;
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
    host.start_queue();
    return ids;
}

boost::asio::awaitable<std::vector<db::TaskRow>> _wait(FilmHost& host, AutoFilmJob& j,
                                                       std::vector<std::string> ids,
                                                       std::string label) {
    std::map<std::string, int> reruns;
    for (;;) {
        auto rows = read_group(ids);
        if (rows.size() < ids.size()) {
            throw api::HttpError(400, "Một số tác vụ " + label + " đã bị xoá — dừng làm phim");
        }
        std::vector<std::string> failures;
        std::vector<std::string> again;
        std::size_t done = 0;
        for (const auto& id : ids) {
            const db::TaskRow& task = rows.at(id);
            if (failed(task)) {
                failures.push_back(id);
                if (reruns[id] < MAX_RETRY) again.push_back(id);
            }
            if (task.text("status") == db::task_state::done) ++done;
        }
        j.progress = std::to_string(done) + "/" + std::to_string(ids.size());
        if (!again.empty()) {
            for (const auto& id : again)
                ++reruns[id];
            db::log("[Làm phim] Tạo lại " + std::to_string(again.size()) + " " + label + " bị lỗi");
            host.rerun(again);
        } else if (!failures.empty()) {
            throw api::HttpError(
                400, std::to_string(failures.size()) + " " + label + " lỗi sau " +
                         std::to_string(MAX_RETRY) + " lần thử: " +
                         util::utf8::cut(rows.at(failures.front()).text_or_empty("message"), 160));
        } else if (done == ids.size()) {
            std::vector<db::TaskRow> ordered;
            for (const auto& id : ids)
                ordered.push_back(std::move(rows.at(id)));
            co_return ordered;
        }
        co_await util::clock::sleep(kReadingPause);
    }
}

}  // namespace corvane::autofilm
