// The dispatcher pass: order, account mode, thread, total and parallel limits, quota and
// follow-up tasks. Runs never end here, so every launch stays visible.
#include "db/store.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::worker {
namespace {

// Fixture for single dispatcher passes. A never-ending result still fails once its wait times out,
// so both timeouts are raised far beyond a test's length. A launched task therefore stays in
// runner.active() until the test stops it.
class Dispatch : public test::RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        muse.set_default(test::never_ends());
        set("image_timeout", "100000");
        set("video_timeout", "100000");
        project = add_project("P");
    }

    // The account each task went to ("" when it was not launched), in the given order.
    std::vector<std::string> accounts_of(const std::vector<std::string>& tasks) {
        // The maps are read in one call on the loop, so all the answers belong to the same moment.
        return on_loop([&] {
            std::vector<std::string> out;
            for (const auto& id : tasks) {
                // A task has an entry here only while it is active, and the first half of that
                // entry is the account id. A task that was stopped or has ended reads as "" too.
                const auto meta = runner.active().meta().find(id);
                out.push_back(meta == runner.active().meta().end() ? "" : meta->second.first);
            }
            return out;
        });
    }

    // Prompts restart at 0 on each call ("image0", "image1"), so tests tell tasks apart by the
    // returned ids and not by prompt.
    std::vector<std::string> add_tasks(const std::string& kind, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(add_task(project, kind, kind + std::to_string(i)));
        return ids;
    }

    std::string project;
};

// With rotate, the counter goes 0, 1, 2 over accounts A and B, which gives acc1, acc2, acc1 and
// leaves it at 3. With sequential, acc1 takes tasks until its image threads are full, the third
// goes to acc2, and the counter does not move.
TEST_F(Dispatch, RotateTakesTurnsAndSequentialFillsTheFirstAccount) {
    struct Case {
        std::string mode;
        std::vector<std::string> accounts;
        std::uint64_t rr;
    };
    const std::vector<Case> cases{
        {"rotate", {"acc1", "acc2", "acc1"}, 3},
        {"sequential", {"acc1", "acc1", "acc2"}, 0},
    };
    add_account("A");
    add_account("B");
    for (const auto& c : cases) {
        set("account_mode", c.mode);
        // The rotate case leaves the counter at 3. Without this reset the sequential case would
        // not find the 0 it expects.
        on_loop([this] { runner._set_rr(0); });
        const auto tasks = add_tasks("image", 3);
        pass();
        EXPECT_EQ(accounts_of(tasks), c.accounts) << c.mode;
        EXPECT_EQ(on_loop([this] { return runner.rr(); }), c.rr) << c.mode;
        runner.stop();
        // Runs leave the active map some time after stop() is called. One still there would hold a
        // thread and shift the accounts of the next case.
        ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
    }
}

// The limits are two image threads and two video threads. One video and one remix fill the video
// side, so the third such task waits. The images queued behind it still launch, up to their own
// limit.
TEST_F(Dispatch, ThreadLimitsCountVideoAndRemixTogether) {
    add_account("A", 2, 2);
    const auto video = add_task(project, "video", "v");
    const auto remix = add_task(project, "remix", "r");
    const auto more_video = add_task(project, "video", "v2");
    const auto images = add_tasks("image", 3);
    pass();
    EXPECT_EQ(accounts_of({video, remix, more_video}),
              (std::vector<std::string>{"acc1", "acc1", ""}));
    EXPECT_EQ(accounts_of(images), (std::vector<std::string>{"acc1", "acc1", ""}));
    // The load asked for "remix" counts its whole group: one remix plus one video makes 2.
    EXPECT_EQ(on_loop([this] { return runner._load("remix", "acc1"); }), 2);
    EXPECT_EQ(on_loop([this] { return runner._load("image", "acc1"); }), 2);
}

TEST_F(Dispatch, ZeroThreadsNeverGetsThatKind) {
    add_account("A", 0, 1);
    const auto image = add_task(project, "image", "i");
    const auto video = add_task(project, "video", "v");
    pass();
    EXPECT_EQ(accounts_of({image, video}), (std::vector<std::string>{"", "acc1"}));
}

// A limit of "3" stops the pass at three launches. Both "" and "0" mean no total limit, so the
// account's five image threads decide.
TEST_F(Dispatch, TotalLimitEndsThePass) {
    add_account("A", 5, 5);
    for (const auto& [limit, launched] :
         std::vector<std::pair<std::string, std::size_t>>{{"3", 3}, {"", 5}, {"0", 5}}) {
        set("max_total_threads", limit);
        add_tasks("image", 5);
        pass();
        EXPECT_EQ(runner.active_count(), launched) << limit;
        // A second pass over unchanged limits must add nothing, which shows that runs already
        // active count towards them.
        pass();
        EXPECT_EQ(runner.active_count(), launched) << limit;
        runner.stop();
        ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
    }
}

TEST_F(Dispatch, ParallelAccountsLimitKeepsNewAccountsOut) {
    set("max_parallel_accounts", "1");
    add_account("A", 1, 1);
    add_account("B", 2, 2);
    const auto first = add_tasks("image", 1);
    pass();
    EXPECT_EQ(accounts_of(first), (std::vector<std::string>{"acc1"}));
    // B has free image threads, but starting it would make two accounts active where the limit is
    // one.
    const auto more = add_tasks("image", 1);
    const auto video = add_task(project, "video", "v");
    pass();
    // A is full for images and B may not start; A still takes the video.
    EXPECT_EQ(accounts_of(more), (std::vector<std::string>{""}));
    EXPECT_EQ(accounts_of({video}), (std::vector<std::string>{"acc1"}));
    // Stopping both runs leaves no account active, so the waiting image can be launched on the
    // next pass.
    runner.stop(first);
    runner.stop(std::vector<std::string>{video});
    ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
    pass();
    EXPECT_EQ(accounts_of(more), (std::vector<std::string>{"acc1"}));
}

// A is out of quota and B has a single image thread. The first image goes to B although A was
// added earlier. The second falls back to A when video_when_out is "1" and stays queued when it is
// "0".
TEST_F(Dispatch, ExhaustedAccountsComeLastOrNotAtAll) {
    add_account("A", 2, 2, {{"quota_pct", 100}});
    add_account("B", 1, 1);
    for (const auto& [when_out, second] :
         std::vector<std::pair<std::string, std::string>>{{"1", "acc1"}, {"0", ""}}) {
        set("video_when_out", when_out);
        const auto tasks = add_tasks("image", 2);
        pass();
        EXPECT_EQ(accounts_of(tasks), (std::vector<std::string>{"acc2", second})) << when_out;
        runner.stop();
        ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
        // The table is emptied so that the next setting is judged on its own two tasks.
        db::x("DELETE FROM tasks");
    }
}

// Tasks that no account may take are still waiting work: dispatching stays on, and the pass logs
// nothing about it.
TEST_F(Dispatch, EveryAccountExhaustedAndNoSlowVideoHandsOutNothing) {
    add_account("A", 2, 2, {{"quota_pct", 100}});
    set("video_when_out", "0");
    add_tasks("image", 2);
    runner.queue_changed();
    pass();
    EXPECT_EQ(runner.active_count(), 0u);
    EXPECT_TRUE(runner.dispatching());
    EXPECT_EQ(log_lines().size(), 0u);
}

// A task with both account_id and session_id is bound to that account. The plain task has an
// account_id but no session_id, so it may go to any account and lands on B.
TEST_F(Dispatch, FollowUpTasksWaitForTheirOwnAccount) {
    add_account("A", 1, 1, {{"quota_pct", 100}});
    add_account("B", 2, 2);
    set("video_when_out", "1");
    const auto busy =
        add_task(project, "image", "busy", {{"account_id", "acc1"}, {"session_id", "s0"}});
    const auto follow =
        add_task(project, "image", "f", {{"account_id", "acc1"}, {"session_id", "s1"}});
    const auto plain = add_task(project, "image", "p", {{"account_id", "acc1"}});
    pass();
    // The exhausted account still takes its follow-up; the second waits although B is free.
    EXPECT_EQ(accounts_of({busy, follow, plain}), (std::vector<std::string>{"acc1", "", "acc2"}));
    // Two tasks were launched but the counter moved once: a follow-up has no account to choose and
    // leaves the rotation alone.
    EXPECT_EQ(on_loop([this] { return runner.rr(); }), 1u);
}

// The account has four video threads, so only the shared cont_session can hold the second task
// back. The later pass checks that it keeps waiting while the first still runs.
TEST_F(Dispatch, OneConversationRunsOnceAtATime) {
    add_account("A", 4, 4);
    const auto first =
        add_task(project, "video", "c1", {{"account_id", "acc1"}, {"cont_session", "c"}});
    const auto second =
        add_task(project, "video", "c2", {{"account_id", "acc1"}, {"cont_session", "c"}});
    pass();
    EXPECT_EQ(accounts_of({first, second}), (std::vector<std::string>{"acc1", ""}));
    pass();
    EXPECT_EQ(accounts_of({second}), (std::vector<std::string>{""}));
}

// Disabled, logged out and checking accounts are passed over. The status "error" does not exclude
// an account, so the fourth one takes the task that was left waiting.
TEST_F(Dispatch, AccountsThatCannotWorkGetNothing) {
    add_account("Off", 2, 2, {{"enabled", 0}});
    add_account("Out", 2, 2, {{"status", "logged_out"}});
    add_account("Busy", 2, 2, {{"status", "checking"}});
    const auto tasks = add_tasks("image", 1);
    pass();
    EXPECT_EQ(accounts_of(tasks), (std::vector<std::string>{""}));
    add_account("Err", 2, 2, {{"status", "error"}});
    pass();
    EXPECT_EQ(accounts_of(tasks), (std::vector<std::string>{"acc4"}));
}

TEST_F(Dispatch, AnEmptyQueueTurnsDispatchingOffOnceNoRunIsLeft) {
    add_account("A");
    // This queued row has the origin 'merge'. The dispatcher must neither launch it nor count it
    // as waiting work, so it is still queued at the end, after dispatching has gone off.
    db::x(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, origin, created_at, "
        "updated_at) VALUES('m', ?, 99, 'video', 'merge', '9:16', 'queued', 'merge', 1, 1)",
        {project});
    const auto running = add_tasks("image", 1);
    runner.queue_changed();
    pass();
    ASSERT_EQ(runner.active_count(), 1u);
    // The queue is now empty but one run is active, so this pass must leave dispatching on and log
    // no end.
    pass();
    EXPECT_TRUE(runner.dispatching());
    EXPECT_EQ(log_count("Đã chạy hết hàng chờ."), 0);
    runner.stop(running);
    ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
    pass();
    EXPECT_FALSE(runner.dispatching());
    EXPECT_EQ(log_count("[HỆ THỐNG] Đã chạy hết hàng chờ."), 1);
    EXPECT_EQ(task("m").text("status"), "queued");
}

// Both rows are read while their tasks are queued, so the row handed over for the second task is
// out of date by the time of its launch. The launch has to go by the status in the database: the
// stopped task stays stopped and gets no active entry.
TEST_F(Dispatch, ALaunchMarksTheTaskRunningOnlyWhileItIsQueued) {
    add_account("A");
    const auto id = add_task(project, "image", "x");
    const auto stopped = add_task(project, "image", "y");
    const auto row = task(id);
    const auto late = task(stopped);
    db::x("UPDATE tasks SET status='stopped' WHERE id=?", {stopped});
    const auto launched = on_loop([&] {
        runner._launch(row, account("acc1"));
        runner._launch(late, account("acc1"));
        // Read before the run takes its first step.
        return task(id);
    });
    EXPECT_EQ(launched.text("status"), "running");
    EXPECT_EQ(launched.text("account_id"), "acc1");
    EXPECT_EQ(launched.integer("progress"), 5);
    EXPECT_EQ(launched.text("message"), "Đang gửi tới Muse");
    EXPECT_EQ(runner.active_count(), 1u);
    EXPECT_EQ(task(stopped).text("status"), "stopped");
}

// The limit is not a number, so each pass fails before it launches anything. Waiting for a second
// log line shows that the dispatcher survives the first failure and tries again. The runner is
// started here because the passes must come from its own loop.
TEST_F(Dispatch, ABadSettingIsLoggedEverySecondItLasts) {
    add_account("A");
    add_tasks("image", 1);
    set("max_total_threads", "nhiều");
    on_loop([this] { runner.start(); });
    runner.queue_changed();
    ASSERT_TRUE(wait_until([this] { return log_count("[HỆ THỐNG] Lỗi bộ điều phối: ") >= 2; }));
    EXPECT_EQ(runner.active_count(), 0u);
}

}  // namespace
}  // namespace corvane::worker
