/*
 * Turns run, stop and delete requests into updates of the tasks table and calls on the task
 * runner. Both ways of starting tasks, by a list of ids and by a project filter, first clear the
 * stored conversation in the rows and only then call the runner's run, so that it meets the
 * cleaned rows. Halt, pause and stop go straight to the runner. The handlers keep a reference to
 * the runner, which must outlive the router.
 */
#include "api/run_control_routes.hpp"

#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "worker/kinds.hpp"

#include <optional>

namespace corvane::api {

struct RunIn {
    Required<std::string> project_id;
    std::string what = "all";         // "errors", "failed", anything else: all
    std::optional<std::string> kind;  // one of KINDS, else every kind
    // Passed to forget_conversation: when true, continuation tasks lose their account and
    // conversation as well.
    bool fresh = false;
};
BOOST_DESCRIBE_STRUCT(RunIn, (), (project_id, what, kind, fresh))

namespace {

namespace json = boost::json;

// Gives an UPDATE without a WHERE clause; the caller must append one, or every task is rewritten.
// session_id is cleared either way, and `fresh` only decides what happens to continuation tasks.
std::string forget_conversation(bool fresh) {
    return "UPDATE tasks SET session_id=NULL, " + std::string(fresh ? _FRESH_SQL : _KEEP_CONT_SQL);
}

// Run and retry alike: the listed Muse tasks that are not running forget their last
// conversation and are queued afresh, queued ones included.
std::int64_t rerun(worker::Runner& runner, const std::vector<std::string>& ids, bool fresh) {
    // An empty list would make an empty IN (), so the SQL is skipped and the runner decides the
    // count.
    if (ids.empty()) return runner.run(ids);
    const db::Args args(ids.begin(), ids.end());
    const std::string listed = " WHERE id IN (" + db::marks(ids.size()) + ")";
    // Only a merged video asked for alone is refused. In a longer list it raises no error, and the
    // updates below pass over it through origin='muse'.
    if (ids.size() == 1 &&
        db::one("SELECT 1 FROM tasks" + listed + " AND origin='merge' LIMIT 1", args)) {
        throw HttpError(400, "Video ghép không chạy lại được — chọn lại các video rồi bấm Ghép");
    }
    db::Args not_running = args;
    // Arguments follow the order of the question marks: the ids of the IN list come first, then
    // the status.
    not_running.emplace_back(db::task_state::running);
    db::x(forget_conversation(fresh) + listed + " AND status != ? AND origin='muse'", not_running);
    // Here the SET value precedes the list, so for two ids the order is idle, id, id, queued.
    db::Args queued{db::task_state::idle};
    queued.insert(queued.end(), args.begin(), args.end());
    queued.emplace_back(db::task_state::queued);
    std::int64_t n = 0;
    // One step for readers: a queued task never shows as idle on its way back into the queue,
    // which a film would take for the user's stop.
    db::transaction([&] {
        db::x("UPDATE tasks SET status=?" + listed + " AND status=? AND origin='muse'", queued);
        n = runner.run(ids);
    });
    return n;
}

std::vector<std::string> statuses_for(const std::string& what) {
    const std::string error(db::task_state::error);
    const std::string stopped(db::task_state::stopped);
    if (what == "errors") return {error};
    if (what == "failed") return {error, stopped};
    // Any other word, "all" included, lands here. Queued and running tasks are in none of the
    // three answers.
    return {std::string(db::task_state::idle), stopped, error};
}

// The project's tasks of the statuses `what` names, of one kind when it names one.
json::object run(worker::Runner& runner, const RunIn& r) {
    std::optional<std::string> kind;
    if (r.kind && worker::is_kind(*r.kind)) kind = r.kind;
    // The reset covers failed and stopped tasks whatever `what` says; idle ones keep their
    // session_id. The kind goes last because its condition is appended last.
    db::Args args{*r.project_id, db::task_state::error, db::task_state::stopped};
    if (kind) args.emplace_back(*kind);
    db::x(forget_conversation(r.fresh) +
              " WHERE project_id=? AND status IN (?,?) AND origin='muse'" +
              (kind ? " AND kind=?" : ""),
          args);
    const auto n = runner.run({}, *r.project_id, statuses_for(r.what), kind);
    // A missing account does not refuse the request: the runner has already been called, and the
    // log tells the user why nothing moves.
    if (!db::one("SELECT id FROM accounts WHERE enabled=1 LIMIT 1")) {
        db::log("⚠ Chưa có tài khoản nào đang dùng. Vào tab Tài khoản để thêm và đăng nhập.");
    }
    return ok({{"n", n}});
}

}  // namespace

json::object task_action(worker::Runner& runner, const ActionIn& a) {
    const auto& ids = *a.ids;
    if (*a.action == "run" || *a.action == "retry") return ok({{"n", rerun(runner, ids, a.fresh)}});
    if (*a.action == "stop") return ok({{"n", runner.stop(ids)}});
    if (*a.action == "delete") {
        // Stopped before the rows go, so that the runner is told about the tasks while they still
        // exist.
        runner.stop(ids);
        if (!ids.empty()) {
            db::x("DELETE FROM tasks WHERE id IN (" + db::marks(ids.size()) + ")",
                  db::Args(ids.begin(), ids.end()));
        }
        return ok();
    }
    throw HttpError(400, "Hành động không hợp lệ");
}

void add_run_control_routes(Router& router, worker::Runner& runner) {
    router.add("POST", "/api/tasks/action", PlainHandler([&runner](Request& request) {
                   return json_reply(task_action(runner, read_body<ActionIn>(request)));
               }));
    router.add("POST", "/api/run", PlainHandler([&runner](Request& request) {
                   return json_reply(run(runner, read_body<RunIn>(request)));
               }));
    router.add("POST", "/api/halt", PlainHandler([&runner](Request&) {
                   const auto [pending, running] = runner.halt();
                   return json_reply(ok({{"pending", pending}, {"running", running}}));
               }));
    router.add("POST", "/api/pause", PlainHandler([&runner](Request&) {
                   runner.pause();
                   return json_reply(ok());
               }));
    router.add("POST", "/api/stop", PlainHandler([&runner](Request&) {
                   // Called without ids, unlike the "stop" action, which names its tasks.
                   return json_reply(ok({{"n", runner.stop()}}));
               }));
}

}  // namespace corvane::api
