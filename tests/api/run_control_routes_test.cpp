// Run control over HTTP: the task action with its reruns, running a project by a filter, and
// the halt, pause and stop buttons, with runs in progress on the fake Muse.
#include "db/store.hpp"
#include "task_api_fixture.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

namespace json = boost::json;
using test::kConversation;
using test::kEarlier;

// Tests set up tasks in given states, send the control requests and read the outcome from the task
// rows, the log and the fake Muse. SetUp adds a project but no account, so queued tasks stay
// queued and can be inspected until a test adds one, as two_runs() does.
class RunControlRoutes : public test::TaskApiTest {
protected:
    void SetUp() override {
        TaskApiTest::SetUp();
        project = add_project("P", 2.0);
    }

    // Only the body is returned, so tests that care about the status code post the request
    // themselves.
    json::value action(const std::vector<std::string>& ids, const std::string& what,
                       bool fresh = false) const {
        return post("/api/tasks/action",
                    {{"ids", json::value_from(ids)}, {"action", what}, {"fresh", fresh}})
            .json();
    }

    // The log keeps growing during a test, so callers compare this count before and after a
    // request instead of expecting a fixed number.
    std::int64_t warning_count() const {
        const auto lines = log_lines();
        return std::count(
            lines.begin(), lines.end(),
            "⚠ Chưa có tài khoản nào đang dùng. Vào tab Tài khoản để thêm và đăng nhập.");
    }

    bool is_null(const std::string& id, const char* column) const {
        return task(id).at(column).is_null();
    }

    // Two runs that Muse works on until they are stopped, filling the account's two threads.
    std::pair<std::string, std::string> two_runs() {
        acc = add_account("A");
        // The script is in place before any task can start, with one endless answer for each of
        // the two runs.
        muse.script_prompt("busy", {test::never_ends(), test::never_ends()});
        const auto first = add_task(project, "busy", {{"status", "queued"}});
        const auto second = add_task(project, "busy", {{"status", "queued"}});
        // Dispatching starts only after both tasks are queued. The waits then cover both views,
        // the task rows and Muse's own count, so that callers find two runs really in progress.
        set_dispatching(true);
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one.
        EXPECT_TRUE(wait_running(first));
        EXPECT_TRUE(wait_running(second));
        EXPECT_TRUE(wait_until([this] { return muse.running_now() == 2; }));
        return {first, second};
    }

    std::string project;
    std::string acc;
};

TEST_F(RunControlRoutes, BodiesThatDoNotFit) {
    // Each body breaks one rule, such as a missing field, a list of numbers, a null or text in
    // place of a flag, so a failure points at that rule.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/api/tasks/action", "{}"},
        {"/api/tasks/action", R"({"ids":"a","action":"run"})"},
        {"/api/tasks/action", R"({"ids":[1],"action":"run"})"},
        {"/api/tasks/action", R"({"ids":[],"action":null})"},
        {"/api/tasks/action", R"({"ids":[],"action":"run","fresh":"yes"})"},
        {"/api/run", "{}"},
        {"/api/run", R"({"project_id":1})"},
        {"/api/run", R"({"project_id":"p","kind":5})"},
        {"/api/run", R"({"project_id":"p","what":null})"},
    };
    for (const auto& [target, body] : cases) {
        const auto reply = post_raw(target, body);
        EXPECT_EQ(reply.status, 422) << target << " " << body;
        // A body of the wrong shape gets a list of details with 422, while a well-formed request
        // with an unknown action, below, gets 400 and a single text.
        EXPECT_TRUE(reply.json().at("detail").is_array()) << body;
    }
    const auto bogus = post("/api/tasks/action", {{"ids", {"x"}}, {"action", "pause"}});
    EXPECT_EQ(bogus.status, 400);
    EXPECT_EQ(bogus.body, R"({"detail":"Hành động không hợp lệ"})");
    // None of the refused requests may have started dispatching.
    EXPECT_FALSE(dispatching());
}

TEST_F(RunControlRoutes, ARerunKeepsOrFreesTheConversation) {
    struct Case {
        std::string action;
        bool fresh;
    };
    for (const auto& c : std::vector<Case>{{"run", false}, {"retry", false}, {"retry", true}}) {
        // This task continues an earlier conversation, which cont_session marks. Its account,
        // cont_session and cont_skip are kept or dropped together.
        const auto continued = add_task(project, "tiếp",
                                        {{"status", "error"},
                                         {"account_id", "acc9"},
                                         {"session_id", kEarlier},
                                         {"cont_session", kConversation},
                                         {"cont_skip", R"(["a|1"])"},
                                         {"attempts", 2},
                                         {"progress", 40}});
        // This task has an account and an earlier session but nothing to continue, so a rerun
        // frees its account even without fresh.
        const auto plain =
            add_task(project, "mới",
                     {{"status", "stopped"}, {"account_id", "acc9"}, {"session_id", kEarlier}});
        const auto reply = action({continued, plain}, c.action, c.fresh);
        EXPECT_EQ(reply, (json::object{{"ok", true}, {"n", 2}})) << c.action;
        for (const auto& id : {continued, plain}) {
            const auto row = task(id);
            EXPECT_EQ(row.text("status"), "queued");
            EXPECT_EQ(row.text("message"), "Chờ chạy");
            EXPECT_EQ(row.integer("attempts"), 0);
            EXPECT_EQ(row.integer("progress"), 0);
            // The session of the last run is dropped in every case; what a continued task keeps is
            // cont_session.
            EXPECT_TRUE(is_null(id, "session_id"));
            // Both sides are booleans, so kept fields are checked as strictly as dropped ones. For
            // the continued task with fresh false the right side is false and the field must still
            // have a value; for the plain task it must always be null.
            EXPECT_TRUE(is_null(id, "account_id") == (id == plain || c.fresh)) << c.fresh;
            EXPECT_TRUE(is_null(id, "cont_session") == (id == plain || c.fresh)) << c.fresh;
            EXPECT_TRUE(is_null(id, "cont_skip") == (id == plain || c.fresh)) << c.fresh;
        }
        EXPECT_TRUE(dispatching());
    }
}

TEST_F(RunControlRoutes, WhatARerunTouches) {
    const auto merge = add_task(project, "ghép", {{"status", "done"}, {"origin", "merge"}});
    // When a merged video is all that was chosen, the request is refused with a reason, and
    // dispatching stays off.
    const auto refused = post("/api/tasks/action", {{"ids", {merge}}, {"action", "run"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              R"({"detail":"Video ghép không chạy lại được — chọn lại các video rồi bấm Ghép"})");
    EXPECT_FALSE(dispatching());

    const auto running =
        add_task(project, "chạy", {{"status", "running"}, {"session_id", kEarlier}});
    // A task that is already queued is reset as well: its progress, message and attempts must go
    // back to their starting values.
    const auto queued =
        add_task(project, "chờ",
                 {{"status", "queued"}, {"progress", 40}, {"message", "x"}, {"attempts", 2}});
    const auto done = add_task(project, "xong", {{"status", "done"}});
    const auto failed = add_task(project, "lỗi", {{"status", "error"}});
    // Among other tasks the merged video is skipped without an error, as are the running one and
    // the unknown id. Of six ids that leaves three, so n is 3.
    EXPECT_EQ(action({merge, running, queued, done, failed, "nothere"}, "retry"),
              (json::object{{"ok", true}, {"n", 3}}));
    EXPECT_EQ(task(merge).text("status"), "done");
    EXPECT_EQ(task(running).text("status"), "running");
    // The running task must keep its session, as its run is still using it.
    EXPECT_EQ(task(running).text("session_id"), kEarlier);
    for (const auto& id : {queued, done, failed}) {
        const auto row = task(id);
        EXPECT_EQ(row.text("status"), "queued");
        EXPECT_EQ(row.text("message"), "Chờ chạy");
        EXPECT_EQ(row.integer("progress"), 0);
        EXPECT_EQ(row.integer("attempts"), 0);
    }
}

TEST_F(RunControlRoutes, EmptyIdLists) {
    EXPECT_EQ(action({}, "run"), (json::object{{"ok", true}, {"n", 0}}));
    EXPECT_EQ(action({}, "stop"), (json::object{{"ok", true}, {"n", 0}}));
    // Deleting reports no count, unlike running and stopping.
    EXPECT_EQ(action({}, "delete"), (json::object{{"ok", true}}));
}

TEST_F(RunControlRoutes, StoppingAndDeletingChosenTasks) {
    const auto [first, second] = two_runs();
    const auto waiting = add_task(project, "chờ", {{"status", "queued"}});
    // Both conversations are noted now, because deleting the second task removes its row before
    // the cancels are compared.
    const auto first_conversation = task(first).text("session_id");
    const auto second_conversation = task(second).text("session_id");

    // n is 1 for two ids because it counts the run in progress and not the waiting task. The
    // waiting one is stopped by the time the reply arrives, while the run ends a little later and
    // has to be waited for.
    EXPECT_EQ(action({waiting, first}, "stop"), (json::object{{"ok", true}, {"n", 1}}));
    EXPECT_EQ(task(waiting).text("status"), "stopped");
    EXPECT_EQ(task(waiting).text("message"), "Đã dừng");
    ASSERT_TRUE(wait_until([&] { return task(first).text("status") == "stopped"; }));
    EXPECT_EQ(task(first).text("message"), "Đã dừng");
    // Stopping chosen tasks leaves dispatching on for the others.
    EXPECT_TRUE(dispatching());

    // The row of a running task is gone at once, while its run winds down afterwards; the wait
    // below is for that.
    EXPECT_EQ(action({second, waiting}, "delete"), (json::object{{"ok", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks WHERE id IN (?, ?)", {second, waiting}), 0);
    ASSERT_TRUE(wait_until([this] { return runner().active_count() == 0; }));
    // Each cancel names the account and the conversation, in the order in which the runs were
    // stopped.
    EXPECT_EQ(muse.cancels(), (std::vector<std::pair<std::string, std::string>>{
                                  {acc, first_conversation}, {acc, second_conversation}}));
}

TEST_F(RunControlRoutes, RunningAProjectByFilter) {
    const auto other = add_project("Q", 3.0);
    // This failed task belongs to another project and would match the filters; at the end it must
    // still be failed.
    const auto outside = add_task(other, "x", {{"status", "error"}});
    struct Case {
        json::object body;
        std::int64_t n;
        std::vector<std::string> queued;  // prompts
    };
    // "errors" takes failed tasks, "failed" adds stopped ones, and any other value works like
    // "all", which leaves out only finished tasks. A kind narrows the choice further. The prompts
    // are in alphabetical order to match the query below.
    const std::vector<Case> cases{
        {{{"what", "errors"}}, 2, {"error", "remix error"}},
        {{{"what", "failed"}}, 3, {"error", "remix error", "stopped"}},
        {{{"what", "all"}}, 5, {"error", "idle", "remix error", "stopped", "video idle"}},
        {{{"what", "anything"}, {"kind", "all"}},
         5,
         {"error", "idle", "remix error", "stopped", "video idle"}},
        {{{"what", "errors"}, {"kind", "remix"}}, 1, {"remix error"}},
        {{{"kind", "video"}}, 1, {"video idle"}},
    };
    for (const auto& c : cases) {
        // Each case starts from the same six tasks, since the run before it has changed their
        // states.
        db::x("DELETE FROM tasks WHERE project_id=?", {project});
        add_task(project, "idle", {{"session_id", kEarlier}});
        add_task(project, "stopped", {{"status", "stopped"}, {"session_id", kEarlier}});
        // The stopped and failed tasks carry a conversation so that its loss can be seen. The
        // cases for remix and video do not cover these two, so both conversations survive there,
        // and the expected count is 2 instead of 0.
        add_task(project, "error", {{"status", "error"}, {"session_id", kEarlier}});
        add_task(project, "done", {{"status", "done"}});
        add_task(project, "remix error", {{"status", "error"}, {"kind", "remix"}});
        add_task(project, "video idle", {{"kind", "video"}});
        auto body = c.body;
        body["project_id"] = project;
        const auto warnings = warning_count();
        EXPECT_EQ(post("/api/run", body).json(), (json::object{{"ok", true}, {"n", c.n}}));
        std::vector<std::string> queued;
        for (const auto& row :
             db::q("SELECT prompt FROM tasks WHERE status='queued' ORDER BY prompt"))
            queued.push_back(row.text("prompt"));
        EXPECT_EQ(queued, c.queued) << util::json_text(body, util::kJsonCompact);
        // Whatever `what` says, the failed and stopped ones forget their conversation.
        EXPECT_EQ(
            count("SELECT COUNT(*) n FROM tasks WHERE project_id=? AND session_id IS NOT NULL "
                  "AND prompt IN ('stopped', 'error')",
                  {project}),
            c.body.contains("kind") && c.body.at("kind") != "all" ? 2 : 0);
        // No account exists yet, so each run adds the warning exactly once.
        EXPECT_EQ(warning_count(), warnings + 1);
    }
    EXPECT_EQ(task(outside).text("status"), "error");

    // With an account in place the same request must stay silent.
    add_account("A");
    const auto warnings = warning_count();
    post("/api/run", {{"project_id", project}});
    EXPECT_EQ(warning_count(), warnings);
}

TEST_F(RunControlRoutes, HaltPauseAndStop) {
    // Both threads of the account are taken, so the three tasks added next cannot start and stay
    // waiting throughout.
    two_runs();
    std::vector<std::string> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(add_task(project, "chờ", {{"status", "queued"}}));
    EXPECT_EQ(client().get("/api/status").json().at("active"), 2);

    // Halting stops the waiting tasks for good and lets the two runs go on, so both are still
    // active below.
    EXPECT_EQ(client().post("/api/halt", "").body, R"({"ok":true,"pending":3,"running":2})");
    EXPECT_FALSE(dispatching());
    for (const auto& id : waiting) {
        EXPECT_EQ(task(id).text("status"), "stopped");
        EXPECT_EQ(task(id).text("message"), "Đã dừng — chưa gửi");
    }
    EXPECT_EQ(
        log_lines().back(),
        "[HỆ THỐNG] Đã dừng: 3 prompt chưa gửi sẽ không chạy, 2 tác vụ đang chạy sẽ chạy nốt.");
    EXPECT_EQ(runner().active_count(), 2u);

    // The three halted tasks are queued again; the two running ones are not counted.
    EXPECT_EQ(post("/api/run", {{"project_id", project}}).json().at("n"), 3);
    EXPECT_EQ(client().post("/api/pause", "").body, R"({"ok":true})");
    EXPECT_FALSE(dispatching());
    EXPECT_EQ(log_lines().back(),
              "[HỆ THỐNG] Tạm dừng: không giao tác vụ mới, tác vụ đang chạy vẫn chạy nốt.");
    // Unlike a halt, a pause leaves the waiting tasks in the queue.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks WHERE status='queued'"), 3);

    // Dispatching is turned on again so that the stop button has something to switch off.
    set_dispatching(true);
    // n counts the two runs being stopped. The waiting tasks go back to idle with an empty
    // message, where a halt would mark them stopped.
    EXPECT_EQ(client().post("/api/stop", "").body, R"({"ok":true,"n":2})");
    EXPECT_FALSE(dispatching());
    for (const auto& id : waiting) {
        EXPECT_EQ(task(id).text("status"), "idle");
        EXPECT_EQ(task(id).text("message"), "");
    }
    ASSERT_TRUE(wait_until([this] { return runner().active_count() == 0; }));
    // Only the two runs end as stopped, since the waiting tasks are idle by now.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks WHERE status='stopped'"), 2);
    // Two cancels in all: the halt and the pause sent none to Muse.
    EXPECT_EQ(muse.cancels().size(), 2u);
}

}  // namespace
}  // namespace corvane::api
