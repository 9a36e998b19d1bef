// The runner's steps in the server's start-up and shut-down hooks.
#include "api/lifecycle.hpp"
#include "db/store.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::worker {
namespace {

// Drives the API's start-up and shut-down hooks against the fixture's runner and checks the log,
// the task and the runner's flags. The runner is installed after the base set-up and taken out
// before the base tear-down, so the hooks find it only while the fixture is whole.
class RunnerHooks : public test::RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        install_runner(&runner);
    }
    void TearDown() override {
        install_runner(nullptr);
        RunnerTest::TearDown();
    }
};

TEST_F(RunnerHooks, StartUpResumesQueuedTasksBeforeTheReadyLine) {
    add_account("A");
    const auto id = add_task(add_project("P"), "image", "x");
    await(api::_startup());
    EXPECT_EQ(log_lines().at(0), "[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
    EXPECT_EQ(log_lines().at(1), api::ready_line());
    ASSERT_TRUE(wait_until([&] { return task(id).text("status") == "done"; }));
    ASSERT_TRUE(wait_until([this] { return !runner.dispatching; }));

    await(api::_shutdown());
    EXPECT_TRUE(runner.shutting_down);
    // The loop's task is looked at on the loop itself and polled, as it may end after the hook has
    // returned.
    EXPECT_TRUE(
        wait_until([this] { return on_loop([this] { return runner.loop_task->done(); }); }));
}

TEST_F(RunnerHooks, WithoutQueuedTasksDispatchingStaysOff) {
    await(api::_startup());
    EXPECT_FALSE(runner.dispatching);
    EXPECT_EQ(log_lines(), std::vector<std::string>{api::ready_line()});
}

}  // namespace
}  // namespace corvane::worker
