// Run control and cancellation: queue again, halt, pause, stop, deletions and shut-down.
#include "db/store.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::worker {
namespace {

using test::Outcome;

// The runner's own loop is not started here, so tasks launch only through an explicit pass unless
// a test starts it. That lets a test fix which tasks run and which stay queued.
class RunControl : public test::RunnerTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the settings and rows below need its open database.
        // The long timeouts keep an endless run going until the test itself ends it.
        RunnerTest::SetUp();
        set("image_timeout", "100000");
        set("video_timeout", "100000");
        project = add_project("P");
        acc = add_account("A", 4, 4);
    }

    // Launches the task and waits until Muse is working on it.
    std::string running_task(const std::string& prompt) {
        // The script has to be in place before the pass, since the launched run may send its
        // prompt right away.
        muse.script_prompt(prompt, {test::never_ends()});
        const auto id = add_task(project, "image", prompt);
        pass();
        // Both signs are needed: the session id must be stored in the row and the fake must be
        // working. A stop that came earlier could find nothing to cancel on Muse.
        EXPECT_TRUE(wait_until([&] {
            return !task(id).text_or_empty("session_id").empty() && muse.running_now() > 0;
        }));
        return id;
    }

    // Runs end on the loop thread after stop has returned, so tests wait here before they check
    // final rows or cancels.
    bool no_runs() {
        return wait_until([this] { return runner.active_count() == 0; });
    }

    std::string project;
    std::string acc;
};

TEST_F(RunControl, AStopDuringTheWaitStillStopsMuse) {
    const auto id = running_task("long");
    // Read before the stop, which clears session_id and moves its value to last_session.
    const std::string sid = task(id).text("session_id");
    EXPECT_EQ(runner.stop(std::vector<std::string>{id}), 1u);
    ASSERT_TRUE(no_runs());
    const auto row = task(id);
    EXPECT_EQ(row.text("status"), "stopped");
    EXPECT_EQ(row.integer("progress"), 0);
    EXPECT_EQ(row.text("message"), "Đã dừng");
    EXPECT_TRUE(row.at("session_id").is_null());
    EXPECT_EQ(row.text("last_session"), sid);
    EXPECT_EQ(row.text("account_id"), acc);
    // Exactly one cancel is expected, sent through the account that held the run.
    EXPECT_EQ(muse.cancels(), (std::vector<std::pair<std::string, std::string>>{{acc, sid}}));
}

TEST_F(RunControl, AStopBeforeSendingCancelsNothingOnMuse) {
    const auto id = add_task(project, "image", "x");
    // Dispatch and stop share one turn of the loop, so the launched run cannot send its prompt in
    // between. Two separate calls would leave it time to reach Muse.
    const std::size_t stopped = on_loop([&] {
        runner._dispatch();
        return runner.stop(std::vector<std::string>{id});
    });
    EXPECT_EQ(stopped, 1u);
    ASSERT_TRUE(no_runs());
    EXPECT_EQ(task(id).text("status"), "stopped");
    EXPECT_TRUE(muse.submits().empty());
    EXPECT_TRUE(muse.cancels().empty());
}

TEST_F(RunControl, DeletingARunningTaskOrProjectStopsItsConversation) {
    const auto lone = running_task("task");
    // Kept now because the row is deleted before the cancels are compared.
    const std::string lone_sid = task(lone).text("session_id");
    db::x("DELETE FROM tasks WHERE id=?", {lone});
    // The row is already gone, so the account and session to cancel must come from what the runner
    // holds in memory.
    EXPECT_EQ(runner.stop(std::vector<std::string>{lone}), 1u);

    const auto in_project = running_task("project");
    const std::string project_sid = task(in_project).text("session_id");
    // The project's tasks go with it, as the count of zero below confirms.
    db::x("DELETE FROM projects WHERE id=?", {project});
    EXPECT_EQ(runner.stop(std::vector<std::string>{in_project}), 1u);

    ASSERT_TRUE(no_runs());
    EXPECT_EQ(muse.cancels(), (std::vector<std::pair<std::string, std::string>>{
                                  {acc, lone_sid}, {acc, project_sid}}));
    // The ending runs must not bring their deleted rows back.
    EXPECT_EQ(db::one("SELECT COUNT(*) n FROM tasks")->integer("n"), 0);
    EXPECT_TRUE(on_loop([this] { return runner.active().meta().empty(); }));
}

TEST_F(RunControl, ShutDownLeavesRunsForTheNextStart) {
    // Shut-down is tested against a started loop, whose end is checked further down.
    on_loop([this] { runner.start(); });
    const auto id = running_task("kept");
    // Blocks until the shut-down coroutine has finished, so the checks below see its final state.
    await(runner.shutdown());
    ASSERT_TRUE(no_runs());
    // The row stays "running" and keeps its session id, and nothing is cancelled on Muse, so the
    // conversation can be picked up again.
    EXPECT_EQ(task(id).text("status"), "running");
    EXPECT_FALSE(task(id).text_or_empty("session_id").empty());
    EXPECT_TRUE(muse.cancels().empty());
    const auto calls = muse.calls(acc);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "shutdown"), 0);

    // Nothing new starts while the program closes.
    const auto queued = add_task(project, "image", "late");
    // Neither this wake-up nor the direct pass after it may launch the late task.
    runner.queue_changed();
    pass();
    EXPECT_TRUE(
        wait_until([this] { return on_loop([this] { return runner.loop_task()->done(); }); }));
    EXPECT_EQ(task(queued).text("status"), "queued");
}

TEST_F(RunControl, HaltStopsTheQueueAndLetsRunsFinish) {
    muse.script_prompt("a", {test::files({test::png_file()}, 200)});
    muse.script_prompt("b", {test::files({test::png_file()}, 200)});
    const auto a = add_task(project, "image", "a");
    const auto b = add_task(project, "image", "b");
    // Launches a and b only. The three tasks added afterwards stay queued, because no loop is
    // running to pick them up.
    pass();
    const auto queued = {add_task(project, "image", "q1"), add_task(project, "image", "q2"),
                         add_task(project, "video", "q3")};
    runner.queue_changed();
    // The first number counts queued tasks that were stopped, the second the runs left to finish.
    EXPECT_EQ(runner.halt(), (std::pair<std::int64_t, std::size_t>{3, 2}));
    EXPECT_FALSE(runner.dispatching());
    for (const auto& id : queued) {
        EXPECT_EQ(task(id).text("status"), "stopped");
        EXPECT_EQ(task(id).text("message"), "Đã dừng — chưa gửi");
    }
    EXPECT_EQ(
        log_count(
            "[HỆ THỐNG] Đã dừng: 3 prompt chưa gửi sẽ không chạy, 2 tác vụ đang chạy sẽ chạy nốt."),
        1);
    ASSERT_TRUE(no_runs());
    EXPECT_EQ(task(a).text("status"), "done");
    EXPECT_EQ(task(b).text("status"), "done");
}

TEST_F(RunControl, StopWithoutIdsIdlesTheQueueAndCancelsEveryRun) {
    const auto running = running_task("r");
    const auto q1 = add_task(project, "image", "q1");
    const auto q2 = add_task(project, "image", "q2");
    runner.queue_changed();
    // Only the cancelled run is counted. The two queued tasks go back to idle, with no message,
    // instead of being marked stopped.
    EXPECT_EQ(runner.stop(), 1u);
    EXPECT_FALSE(runner.dispatching());
    ASSERT_TRUE(no_runs());
    EXPECT_EQ(task(running).text("status"), "stopped");
    for (const auto& id : {q1, q2}) {
        EXPECT_EQ(task(id).text("status"), "idle");
        EXPECT_EQ(task(id).text("message"), "");
    }
}

TEST_F(RunControl, StopWithIdsTouchesOnlyThose) {
    const auto running = running_task("r");
    const auto queued = add_task(project, "image", "q");
    const auto other = add_task(project, "image", "o");
    runner.queue_changed();
    // Three ids go in, but the result is 1: the queued task is marked stopped without being
    // counted, and the unknown id is ignored. Dispatching stays on for the remaining task.
    EXPECT_EQ(runner.stop(std::vector<std::string>{queued, running, "missing"}), 1u);
    EXPECT_TRUE(runner.dispatching());
    ASSERT_TRUE(no_runs());
    EXPECT_EQ(task(queued).text("status"), "stopped");
    EXPECT_EQ(task(queued).text("message"), "Đã dừng");
    EXPECT_EQ(task(other).text("status"), "queued");
    // An empty list means no tasks, while leaving the argument out means all of them.
    EXPECT_EQ(runner.stop(std::vector<std::string>{}), 0u);
    EXPECT_EQ(task(other).text("status"), "queued");
}

TEST_F(RunControl, PauseChangesNoTask) {
    const auto id = add_task(project, "image", "x");
    runner.queue_changed();
    runner.pause();
    EXPECT_FALSE(runner.dispatching());
    EXPECT_EQ(task(id).text("status"), "queued");
    EXPECT_EQ(log_lines().back(),
              "[HỆ THỐNG] Tạm dừng: không giao tác vụ mới, tác vụ đang chạy vẫn chạy nốt.");
    // Turning dispatching on again is enough for the waiting task to run.
    EXPECT_TRUE(run_queue());
    EXPECT_EQ(task(id).text("status"), "done");
}

TEST_F(RunControl, RunQueuesAgainOnlyWhatMayRunAgain) {
    struct Case {
        std::string status;
        std::int64_t changed;
    };
    const std::vector<Case> cases{{"running", 0}, {"queued", 0},  {"done", 1},
                                  {"error", 1},   {"stopped", 1}, {"idle", 1}};
    for (const auto& c : cases) {
        // Two attempts are stored beforehand so that the reset to 0 can be seen.
        const auto id = add_task(project, "image", "x", {{"status", c.status}, {"attempts", 2}});
        // Dispatching is switched off first, so finding it on afterwards shows that run turned it
        // on, even where no task changed.
        runner.pause();
        EXPECT_EQ(runner.run({id}), c.changed) << c.status;
        EXPECT_TRUE(runner.dispatching());
        if (c.changed == 1) {
            EXPECT_EQ(task(id).text("status"), "queued");
            EXPECT_EQ(task(id).text("message"), "Chờ chạy");
            EXPECT_EQ(task(id).integer("attempts"), 0);
        }
    }
    runner.pause();
    // No ids and no project select nothing, yet dispatching still comes on.
    EXPECT_EQ(runner.run({}), 0);
    EXPECT_TRUE(runner.dispatching());
}

TEST_F(RunControl, RunAProjectByStatusAndKind) {
    db::x("DELETE FROM tasks");
    const auto video = add_task(project, "video", "v", {{"status", "idle"}});
    const auto remix = add_task(project, "remix", "r", {{"status", "idle"}});
    const auto errored = add_task(project, "video", "e", {{"status", "error"}});
    // With no ids, the project and filters choose the tasks. The remix has a matching status but
    // is held back by its kind.
    EXPECT_EQ(runner.run({}, project, {"idle", "stopped"}, "video"), 1);
    EXPECT_EQ(task(video).text("status"), "queued");
    EXPECT_EQ(task(remix).text("status"), "idle");
    EXPECT_EQ(runner.run({}, project, {"error"}), 1);
    EXPECT_EQ(task(errored).text("status"), "queued");
    // Without a status filter the result is still 1, since the other two tasks are already queued
    // and only the remix can change.
    EXPECT_EQ(runner.run({}, project), 1);
    EXPECT_EQ(task(remix).text("status"), "queued");
}

}  // namespace
}  // namespace corvane::worker
