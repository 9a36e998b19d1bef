// The runner's steps in the server's start-up and shut-down hooks.
#include "api/lifecycle.hpp"
#include "autofilm/running_films.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::worker {
namespace {

// Each test drives a hook to its end with await and then reads the log lines. background_ is the
// object shared between start-up and shut-down, so it belongs to the fixture and outlives the test
// body.
class RunnerHooks : public test::RunnerTest {
protected:
    // The hooks' blocking work runs on the loop itself here; it is short.
    boost::asio::any_io_executor loop_executor() { return loop_.get_executor(); }

    api::Background background_;

    // The background work stops before the base tear-down, since await still needs the fixture's
    // loop. This also runs after a test that already called _shutdown and after one that never
    // started anything, so stopping has to be harmless in both cases.
    void TearDown() override {
        await(api::stop_background(background_));
        RunnerTest::TearDown();
    }
};

TEST_F(RunnerHooks, StartUpResumesQueuedTasksBeforeTheReadyLine) {
    add_account("A");
    const auto id = add_task(add_project("P"), "image", "x");
    await(api::_startup(runner, loop_executor(), background_));
    // Only the first two lines are compared, because the resumed task may log more behind them.
    EXPECT_EQ(log_lines().at(0), "[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
    EXPECT_EQ(log_lines().at(1), api::ready_line());
    ASSERT_TRUE(wait_until([&] { return task(id).text("status") == "done"; }));
    // The task's status turns to done before the dispatcher goes idle, so this takes a wait of its
    // own.
    ASSERT_TRUE(wait_until([this] { return !runner.dispatching(); }));

    await(api::_shutdown(runner, background_));
    EXPECT_TRUE(runner.shutting_down());
    // loop_task() is read on the loop's thread, where the runner works.
    EXPECT_TRUE(
        wait_until([this] { return on_loop([this] { return runner.loop_task()->done(); }); }));
}

TEST_F(RunnerHooks, WithoutQueuedTasksDispatchingStaysOff) {
    await(api::_startup(runner, loop_executor(), background_));
    EXPECT_FALSE(runner.dispatching());
    // The whole log is compared, so a line about resumed tasks would fail here.
    EXPECT_EQ(log_lines(), std::vector<std::string>{api::ready_line()});
}

TEST_F(RunnerHooks, StartUpNamesTheProjectsOfTheFilmsLeftRunningOnce) {
    // Three marks give two lines: a named project gets its name in the message, the empty name
    // gets the script-writing message, and the unmarked film gets none.
    autofilm::running_films::mark("18c0d0a0b00", "Phim - Mưa");
    autofilm::running_films::mark("18c0d0a0b01", "");
    autofilm::running_films::mark("18c0d0a0b02", "Phim - Nắng");
    autofilm::running_films::unmark("18c0d0a0b02");  // that one ended
    await(api::_startup(runner, loop_executor(), background_));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "[Làm phim] Phim đang làm dở lúc app tắt không được làm tiếp — dự án \"Phim - "
                  "Mưa\": các cảnh làm xong sẽ không được ghép thành phim.",
                  "[Làm phim] Phim đang viết kịch bản lúc app tắt không được làm tiếp.",
                  api::ready_line()}));
    // The file is gone after the report, so the next start does not repeat it.
    EXPECT_FALSE(std::filesystem::exists(autofilm::running_films::file()));
}

// The updater is made once per process from the constants of that moment; ctest runs every
// test in a process of its own.
TEST_F(RunnerHooks, AnUnreachableUpdateServerGivesOneLine) {
    // These settings have to be loaded before the first check creates the updater.
    paths::Inputs packaged;
    packaged.frozen = true;
    packaged.base = p().BASE;
    paths::load(packaged);
    ::setenv("PIVRA_UPDATE_URL", "https://127.0.0.1:9/", 1);
    await(api::_update_check_once(loop_executor()));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is fixed; the connection error's own text follows it.
    EXPECT_TRUE(lines[0].starts_with("[CẬP NHẬT] Chưa kiểm tra được bản mới: ")) << lines[0];
}

TEST_F(RunnerHooks, ARunFromSourceChecksSilently) {
    // The paths are not marked frozen here, and that alone keeps the check from logging.
    await(api::_update_check_once(loop_executor()));
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace corvane::worker
