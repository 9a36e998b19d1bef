// One task's run: readiness, sending or following, waiting with go-ahead replies, saving the
// files, and what becomes of the task when something fails.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "engine/muse/errors.hpp"
#include "stats/stats.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"
#include "util/join.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "worker/account_gone.hpp"
#include "worker/outcome.hpp"
#include "worker/proxy.hpp"
#include "worker/setting_numbers.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

namespace corvane::worker {

using engine::muse::NoMediaReply;
using engine::muse::NotLoggedIn;

namespace {

constexpr std::string_view kForAnotherAccount = "Chờ tài khoản khác";

std::string as_json_list(const std::vector<std::string>& items, const util::JsonStyle& style) {
    boost::json::array list;
    for (const auto& item : items)
        list.emplace_back(item);
    return util::json_text(list, style);
}

// Null or empty text gives an empty list, and elements that are not strings are skipped. Malformed
// JSON or a value that is not an array throws, which fails the run that is reading it.
std::vector<std::string> json_list(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text || text->empty()) return out;
    const boost::json::value list = boost::json::parse(*text);
    for (const auto& item : list.as_array()) {
        if (item.is_string()) out.emplace_back(item.as_string());
    }
    return out;
}

std::string seq_of(const db::TaskRow& t) {
    return std::to_string(t.integer("seq"));
}

// "Được, hãy làm" between two double quotes, then the count.
std::string nudge_note(int nudges) {
    return "\"Được, hãy làm\" (lần " + std::to_string(nudges) + "/" + std::to_string(NUDGES) + ")";
}

// Best effort: the task must not stay "running" once its run has ended.
void write_last_resort(const std::string& task_id, std::exception_ptr failure) {
    const std::string text = failure_text(failure);
    try {
        // The condition on the status limits the write to a row still marked running, so a state
        // that was set meanwhile, such as stopped or queued, is kept.
        db::x(
            "UPDATE tasks SET status=?, progress=0, message=? WHERE id=? AND status=?",
            {db::task_state::error, util::utf8::cut(text, 500), task_id, db::task_state::running});
    } catch (const std::exception& e) {
        util::diag::logger("worker")->error("task {}: {}; could not record it: {}", task_id, text,
                                            e.what());
    }
}

// A cancelled run's task stops; when its account is being deleted it goes back to the queue
// instead, which the deletion frees for any other account. Built outside the coroutine. See
// docs/DEVELOPING.md, coroutine pitfalls.
db::Fields after_cancel(bool account_leaving) {
    if (account_leaving) {
        return {{"status", db::task_state::queued},
                {"progress", 0},
                {"message", kForAnotherAccount},
                {"session_id", nullptr}};
    }
    // Clearing session_id matters if the task is started again: run_steps would otherwise follow
    // the stopped conversation instead of sending the prompt.
    return {{"status", db::task_state::stopped},
            {"progress", 0},
            {"message", "Đã dừng"},
            {"session_id", nullptr}};
}

}  // namespace

struct Runner::RunContext {
    explicit RunContext(std::string task_id) : task_id(std::move(task_id)) {}

    std::string task_id;
    std::optional<db::TaskRow> t;
    std::string name;
    std::string kind_vi;
    AccountClient c;
    std::string sid;
    // The conversation a continuation task sends into; empty for other tasks.
    std::string cont;
    // Media paths that wait_result is told to pass over, because they were in the conversation
    // before the prompt or the latest go-ahead was sent.
    std::vector<std::string> skip;
    // Go-ahead replies sent by this run. It is not stored in the row, so a later run counts from 0
    // again.
    int nudges = 0;

    // Every activity-log line of the run begins with the account's name.
    void log(const std::string& text) const { db::log("[" + name + "] " + text); }
    void set(db::Fields fields) const { db::update("tasks", task_id, std::move(fields)); }
};

void Runner::_launch(const db::Row& t, const db::Row& acc) {
    const std::string& task_id = t.text("id");
    const std::string& account_id = acc.text("id");
    // Only a task still queued starts: a stop or halt that came meanwhile wins.
    const auto launched = db::x(
        "UPDATE tasks SET status=?, account_id=?, progress=5, message=?, updated_at=? "
        "WHERE id=? AND status=?",
        {db::task_state::running, account_id, "Đang gửi tới Muse", util::clock::now(), task_id,
         db::task_state::queued});
    // No row changed means the task had left the queued state, so no run is spawned and active_ is
    // not touched.
    if (launched == 0) return;
    // The coroutine and the callback each hold their own copy of the id, since task_id here only
    // refers into the caller's row, which need not outlive the run.
    auto run = spawn_then(loop_.get_executor(), _run(task_id, acc),
                          [this, task_id] { active_.leave(task_id); });
    active_.enter(task_id, account_id, t.text("kind"), std::move(run));
}

// Runs the steps and settles the task when they throw. An ordinary failure goes to on_failure and
// ends here, as the row records it. A cancellation goes to on_cancelled and is then rethrown to
// whoever waits for the run. During shut-down it is rethrown at once and the row stays untouched.
asio::awaitable<void> Runner::_run(std::string task_id, db::Row acc) {
    RunContext run(task_id);
    const auto failure = co_await util::caught(run_steps(run, acc));
    if (!failure) co_return;
    // The coroutine's own cancellation state decides, not the type of the exception, so an error
    // of another kind that surfaces while the run is being cancelled is still handled as a stop.
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    // The shut-down keeps the row "running": the next start resumes the conversation.
    if (cancelled && shutting_down_) std::rethrow_exception(failure);
    // Shielded from here on: Muse is told to stop although this run is cancelled.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const auto last_resort = co_await util::caught([&]() -> asio::awaitable<void> {
        if (cancelled) {
            co_await on_cancelled(run, acc);
        } else {
            on_failure(run, acc, failure);
        }
    }());
    // Reached when the handling itself threw, for example because the task row could not be read
    // or max_retries is not a number. The text recorded is that of the second failure, not the
    // first.
    if (last_resort) write_last_resort(task_id, last_resort);
    if (cancelled) std::rethrow_exception(failure);
}

asio::awaitable<void> Runner::run_steps(RunContext& run, const db::Row& acc) {
    // Inside the failure handling, so a stop that comes before the first step still counts.
    co_await util::next_turn();
    // 1. Preparation.
    const auto row = db::one("SELECT * FROM tasks WHERE id=?", {run.task_id});
    // The task was deleted before its run began. Returning normally counts as success in _run, so
    // nothing is written.
    if (!row) co_return;
    run.t = db::task_row(*row);
    const db::TaskRow& t = *run.t;
    const std::string kind = t.text("kind");
    run.name = acc.text("name");
    run.kind_vi = kind == "image" ? "ảnh" : "video";
    run.c = client(acc.text("id"));

    // 2. Readiness.
    co_await run.c.page->ensure_ready(proxy_of(acc));
    // Passing ensure_ready without an exception is taken as proof that the account works, so an
    // older status and its message are cleared. The write is skipped when the row given to the run
    // already says "ok".
    if (acc.text_or_empty("status") != "ok") {
        db::update("accounts", acc.text("id"),
                   {{"status", "ok"}, {"status_msg", ""}, {"checked_at", util::clock::now()}});
    }

    // 3. Starting values.
    run.sid = t.text_or_empty("session_id");
    run.cont = t.text_or_empty("cont_session");
    run.skip = json_list(t.opt_text("cont_skip"));

    // session_id is still set when a shut-down or a lost login interrupted an earlier run after
    // sending. Sending again would order the same work twice.
    if (!run.sid.empty()) {
        // 4. An earlier run sent the prompt already: follow that conversation.
        run.set({{"progress", 30}, {"message", "Theo dõi tiếp " + run.kind_vi + " đang tạo dở"}});
        run.log("Theo dõi tiếp tác vụ #" + seq_of(t) + " (chat " + util::utf8::cut(run.sid, 8) +
                ")");
    } else {
        // 5. Sending.
        if (!run.cont.empty()) {
            // Listed before submit, so that files already in the conversation are not taken for
            // this prompt's result. The list is also stored, because a run that resumes later can
            // no longer tell old files from new ones.
            run.skip = co_await run.c.page->media_paths(run.cont);
            run.set({{"cont_skip", as_json_list(run.skip, util::kJsonAscii)}});
        }
        std::optional<std::string> into;
        if (!run.cont.empty()) into = run.cont;
        run.sid =
            co_await run.c.page->submit(kind, t.text("prompt"), t.text("ratio"), t.refs, into);
        // Written directly after submit, because resuming after a restart depends on session_id.
        // last_session and last_account keep naming the conversation when session_id is cleared
        // later.
        run.set({{"session_id", run.sid},
                 {"last_session", run.sid},
                 {"last_account", acc.text("id")},
                 {"progress", 20},
                 {"message", "Muse đang tạo " + run.kind_vi}});
        run.log("Tác vụ #" + seq_of(t) + ": đã gửi, chat " + util::utf8::cut(run.sid, 8));
    }

    // 6.-8. Waiting, with go-ahead replies.
    const auto media = co_await wait_with_nudges(run);

    // 9.-10. Downloading and saving, one file after another.
    run.set({{"progress", 92}, {"message", "Đang tải file về"}});
    std::vector<std::string> saved;
    // An exception from _store leaves the function before outputs is written, so a task is not
    // marked done with only part of its files.
    for (std::size_t i = 0; i < media.size(); ++i) {
        std::string entry = co_await _store(t, static_cast<int>(i), media[i], *run.c.page);
        saved.push_back(std::move(entry));
    }

    // 11. Done.
    run.set({{"status", db::task_state::done},
             {"progress", 100},
             {"message", "Hoàn tất"},
             {"outputs", as_json_list(saved, util::kJsonAscii)}});
    after_done(run, acc, saved);
}

// Waits for the media of the current conversation and answers Muse when it replies without any.
// Each round builds a new request, because the skip list and the continuing flag change after a
// go-ahead. Other failures of wait_result pass straight through to _run.
asio::awaitable<std::vector<MediaItem>> Runner::wait_with_nudges(RunContext& run) {
    const db::TaskRow& t = *run.t;
    const bool image = t.text("kind") == "image";
    // Read once per run, but every round is given the full value: with 600, a run that sends one
    // go-ahead has two waits of 600 seconds. A setting that is not a number throws here and fails
    // the task.
    const double timeout = real_setting(image ? "image_timeout" : "video_timeout");
    const auto created = t.row.opt_real("created_at");
    // Seconds become milliseconds: 1700000000.5 gives 1700000000500. A row without created_at
    // counts from now.
    const auto since_ms = static_cast<std::int64_t>(created.value_or(util::clock::now()) * 1000);
    const std::string task_id = run.task_id;
    for (;;) {
        WaitRequest request{
            .session_id = run.sid,
            .kind = image ? "image" : "video",
            .timeout = timeout,
            .on_progress =
                [task_id](int p) {
                    db::update("tasks", task_id, {{"progress", p}});
                },
            .skip_paths = run.skip,
            .continuing = !run.cont.empty() || run.nudges > 0,
            .since_ms = since_ms,
        };
        // C++ does not allow co_await inside a catch handler, so the handler only sets this flag
        // and the reply is sent after the try block.
        bool asked_back = false;
        std::vector<MediaItem> media;
        try {
            media = co_await run.c.page->wait_result(std::move(request));
        } catch (const NoMediaReply& reply) {
            // Rethrown, the reply becomes an ordinary failure of the task. If NUDGES were 2, the
            // third reply without media would end the wait.
            if (run.nudges >= NUDGES || reply.hopeless) throw;
            asked_back = true;
        }
        if (!asked_back) co_return media;

        // Muse asked back instead of making the file: say go ahead, at most NUDGES times.
        ++run.nudges;
        // Taken again before the go-ahead is sent: whatever is in the conversation now is old, and
        // whatever appears afterwards is the answer. Listing after say could hide a file that was
        // made quickly.
        run.skip = co_await run.c.page->media_paths(run.sid);
        run.set({{"cont_skip", as_json_list(run.skip, util::kJsonAscii)}});
        co_await run.c.page->say(run.sid,
                                 image ? "Được, hãy tạo ảnh đi." : "Được, hãy làm video đi.");
        run.set(
            {{"progress", 20}, {"message", "Muse hỏi lại — đã trả lời " + nudge_note(run.nudges)}});
        run.log("Tác vụ #" + seq_of(t) + ": Muse chưa làm " + run.kind_vi +
                " mà hỏi lại → đã trả lời " + nudge_note(run.nudges));
    }
}

void Runner::after_done(RunContext& run, const db::Row& acc,
                        const std::vector<std::string>& saved) {
    // The task is settled as done: nothing here may change that.
    const db::TaskRow& t = *run.t;
    // An exception that escaped from here would reach on_failure through _run, which would queue
    // the finished task again or mark it as failed.
    try {
        run.log("✅ Tác vụ #" + seq_of(t) + " xong " + run.kind_vi + ": " + util::join(saved, ", "));
        stats::record(t.text("kind"), static_cast<std::int64_t>(saved.size()));
        const std::string account_id = acc.text("id");
        const auto checked =
            db::one("SELECT quota_checked_at FROM accounts WHERE id=?", {account_id});
        // A missing account row or an empty time counts as 0, which makes the check due.
        const double last = checked ? checked->opt_real("quota_checked_at").value_or(0) : 0;
        // Spaces the checks of one account more than 120 seconds apart: last checked at 1000, a
        // task finishing at 1100 starts none, one finishing at 1121 does. The check is not
        // awaited, so the run ends without it.
        if (util::clock::now() - last > 120) spawn_op(account_id, check_quota(account_id, true));
    } catch (const std::exception& e) {
        util::diag::logger("worker")->error("task {} done, afterwards: {}", run.task_id, e.what());
    }
}

// Stops the conversation at Muse first and then settles the row. It may be entered at any stage of
// the run, even before the task was read, so it relies only on the task id and the account row
// being there.
asio::awaitable<void> Runner::on_cancelled(RunContext& run, const db::Row& acc) {
    const auto row = db::one("SELECT session_id FROM tasks WHERE id=?", {run.task_id});
    const std::string stored = row ? row->text_or_empty("session_id") : "";
    // A deleted task still has its conversation stopped, by the run's own id.
    const std::string sid = stored.empty() ? run.sid : stored;
    if (!sid.empty()) {
        // The run was cancelled before it took a client, yet the row can name a conversation from
        // an earlier run that still has to be stopped.
        if (!run.c.page) run.c = client(acc.text("id"));
        // The result is dropped, so the row is updated whether or not Muse could be told. The page
        // and the id are parameters rather than captures, which puts them in the coroutine's own
        // frame.
        co_await util::failure_of([](std::shared_ptr<engine::muse::MusePage> page,
                                     std::string sid) -> asio::awaitable<void> {
            co_await page->cancel(sid);
        }(run.c.page, sid));
    }
    if (!row) co_return;
    run.set(after_cancel(leaving(acc.text("id"))));
}

void Runner::on_failure(RunContext& run, const db::Row& acc, std::exception_ptr failure) {
    if (!run.t) std::rethrow_exception(failure);  // before the task was read: last resort
    // Checked first because a lost login is the account's trouble, not the task's: the task goes
    // back to the queue without using up an attempt.
    if (is_a<NotLoggedIn>(failure)) return on_login_lost(run, acc, failure_text(failure));
    // AnswerLost goes straight to the error state, whatever max_retries says.
    _fail(*run.t, run.name, failure_text(failure), !is_a<engine::muse::AnswerLost>(failure));
}

void Runner::on_login_lost(RunContext& run, const db::Row& acc, const std::string& text) {
    const db::TaskRow& t = *run.t;
    db::update(
        "accounts", acc.text("id"),
        {{"status", "logged_out"}, {"status_msg", text}, {"checked_at", util::clock::now()}});
    // Both are checked because ensure_ready can report the lost login before run_steps has filled
    // run.cont; the row already has the value then.
    if (!run.cont.empty() || !t.text_or_empty("cont_session").empty()) {
        // A continuation task waits for its own account to log in again.
        if (fail_if_account_gone(t, run.name, t.integer("attempts"))) return;
        // account_id and session_id are left as they are, so the task stays with its account, and
        // a prompt that was already sent is followed rather than sent again.
        run.set({{"status", db::task_state::queued},
                 {"progress", 0},
                 {"message", "Chờ " + run.name + " đăng nhập lại"}});
    } else {
        // Any account may take it; its conversation stays with the old account, so the next
        // run sends anew (last_session and last_account still name it).
        run.set({{"status", db::task_state::queued},
                 {"progress", 0},
                 {"message", kForAnotherAccount},
                 {"account_id", nullptr},
                 {"session_id", nullptr}});
    }
    run.log("⚠ " + text + ". Tác vụ #" + seq_of(t) + " trả về hàng chờ.");
}

// Returns true only after it has settled the task as failed, and the caller must then write
// nothing more. Tasks without cont_session are left alone. A continuation task with no account_id
// counts as having lost its account.
bool Runner::fail_if_account_gone(const db::TaskRow& t, const std::string& name,
                                  std::int64_t attempts) {
    if (t.text_or_empty("cont_session").empty()) return false;
    const auto account_id = t.opt_text("account_id");
    if (account_id && db::one("SELECT id FROM accounts WHERE id=?", {*account_id})) return false;
    db::update("tasks", t.text("id"),
               {{"status", db::task_state::error},
                {"attempts", attempts},
                {"progress", 0},
                {"message", kAccountGone}});
    db::log("[" + name + "] ❌ Tác vụ #" + seq_of(t) + " lỗi: " + std::string(kAccountGone));
    return true;
}

void Runner::_fail(const db::TaskRow& t, const std::string& name, const std::string& msg,
                   bool may_retry) {
    const std::int64_t attempts = t.integer("attempts") + 1;
    // A continuation task cannot go on once its account is deleted.
    if (fail_if_account_gone(t, name, attempts)) return;
    // An empty setting means no retries. One that is not a number throws before anything is
    // written, and _run then records that error through write_last_resort.
    const std::int64_t retries = whole_setting("max_retries");
    const std::string task_id = t.text("id");
    // With max_retries at 2, the first and second failures give attempts 1 and 2 and queue the
    // task again; the third gives 3 and ends in error, so the task runs three times at most.
    if (may_retry && attempts <= retries) {
        // Clearing session_id makes the next run send the prompt anew instead of following the
        // conversation that failed. The row keeps a shortened message, the activity log the full
        // one.
        db::update("tasks", task_id,
                   {{"status", db::task_state::queued},
                    {"attempts", attempts},
                    {"progress", 0},
                    {"session_id", nullptr},
                    {"message", "Thử lại lần " + std::to_string(attempts) + ": " +
                                    util::utf8::cut(msg, 200)}});
        db::log("[" + name + "] Tác vụ #" + seq_of(t) + " lỗi, thử lại (" +
                std::to_string(attempts) + "/" + std::to_string(retries) + "): " + msg);
    } else {
        db::update("tasks", task_id,
                   {{"status", db::task_state::error},
                    {"attempts", attempts},
                    {"progress", 0},
                    {"message", util::utf8::cut(msg, 500)}});
        db::log("[" + name + "] ❌ Tác vụ #" + seq_of(t) + " lỗi: " + msg);
    }
}

}  // namespace corvane::worker
