// Operations on one account: quota, checks, refresh, owners of conversations, logins and the
// account's browser windows.
#include "db/store.hpp"
#include "runner_fixture.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace corvane::worker {
namespace {

using engine::muse::QuotaInfo;

// Every test starts with one account, A. Operations are coroutines of the runner, and the fake
// muse both scripts what the site answers and records the calls made to it, so tests can check the
// stored row, the log and the browser traffic.
class AccountOps : public test::RunnerTest {
protected:
    // The base fixture has to be ready before an account can be added to it.
    void SetUp() override {
        RunnerTest::SetUp();
        acc = add_account("A");
    }

    // Returns only when the operation has ended, so the row and the log can be read straight
    // after.
    void run_op(asio::awaitable<void> op) { await(std::move(op)); }

    // The task table is read on the loop, where the runner changes it, and not from the test's
    // thread.
    std::size_t ops_running(const std::string& id) {
        return on_loop([&] { return runner.account_tasks().running(id); });
    }

    std::string acc;
};

TEST_F(AccountOps, AQuotaCheckStoresTheReading) {
    // Starting as logged out shows that a successful reading also brings the status back to ok.
    db::update("accounts", acc, {{"status", "logged_out"}});
    muse.set_quota(acc, QuotaInfo{.pct = 42,
                                  .resetsAt = 1.8e9,
                                  .status = "ACTIVE",
                                  .tier = "Free",
                                  .subtitle = "còn 58%",
                                  .label = "x",
                                  .topupTotal = 8,
                                  .topupBalance = 3,
                                  .topupLabel = "3 token"});
    run_op(runner.check_quota(acc));
    const auto row = account(acc);
    EXPECT_EQ(row.integer("quota_pct"), 42);
    EXPECT_EQ(row.real("quota_reset"), 1.8e9);
    EXPECT_EQ(row.text("quota_tier"), "Free");
    // The stored label is the subtitle. The reading's own label, x, appears neither here nor in
    // the log line.
    EXPECT_EQ(row.text("quota_label"), "còn 58%");
    // Of 8 extra tokens 3 are left, so 5 are used: 62.5 percent, stored as 62.
    EXPECT_EQ(row.integer("topup_pct"), 62);
    EXPECT_EQ(row.text("status"), "ok");
    EXPECT_EQ(row.text("status_msg"), "Đã đăng nhập");
    EXPECT_TRUE(row.opt_real("checked_at").has_value());
    EXPECT_EQ(log_lines().back(),
              "[A] Hạn mức: Free · đã dùng 42% · còn 58% · token bổ sung: 3 token");
}

TEST_F(AccountOps, AFailedQuotaCheckKeepsTheLastReading) {
    db::update("accounts", acc, {{"quota_pct", 10}, {"status", "ok"}});
    struct Case {
        bool logged_out;
        bool quiet;
        std::string status;
        std::vector<std::string> lines;
    };
    // Being logged out changes the status and is logged even in a quiet check. Any other failure
    // leaves the status alone, and quiet decides whether it is logged.
    const std::vector<Case> cases{
        {true, true, "logged_out", {"[A] Chưa đăng nhập, không đọc được hạn mức."}},
        {false, true, "ok", {}},
        {false, false, "ok", {"[A] Lỗi đọc hạn mức: Trang Cài đặt của Muse không trả về hạn mức"}},
    };
    muse.fail_quota(acc, "Trang Cài đặt của Muse không trả về hạn mức");
    for (const auto& c : cases) {
        db::x("DELETE FROM logs");
        // The first case leaves the account logged out, so status and log are reset before each
        // case to keep the cases independent.
        db::update("accounts", acc, {{"status", "ok"}});
        muse.log_out(acc, c.logged_out);
        run_op(runner.check_quota(acc, c.quiet));
        EXPECT_EQ(account(acc).text("status"), c.status);
        EXPECT_EQ(account(acc).integer("quota_pct"), 10);
        EXPECT_EQ(log_lines(), c.lines);
    }
    // An unknown account ends the check without an error and without a single call to the site.
    run_op(runner.check_quota("nobody"));
    EXPECT_EQ(muse.calls("nobody").size(), 0u);
}

TEST_F(AccountOps, OperationsAreTrackedUntilTheyEnd) {
    muse.set_default(test::never_ends());
    // Zero polls means that the login never becomes ready, so both operations are still waiting
    // when they are stopped.
    muse.ready_after_polls(acc, 0);
    const auto [first, second] = on_loop([this] {
        return std::pair{runner.spawn_op(acc, runner.login(acc)),
                         runner.spawn_op(acc, runner.login(acc))};
    });
    EXPECT_EQ(ops_running(acc), 2u);
    EXPECT_EQ(runner.stop_ops(), 2u);
    // The count falls only once the stopped coroutines have unwound on the loop, hence the wait.
    EXPECT_TRUE(wait_until([&] { return ops_running(acc) == 0; }));
    EXPECT_EQ(account(acc).text("status"), "unknown");
    EXPECT_EQ(account(acc).text("status_msg"), "Đã dừng kiểm tra");
}

TEST_F(AccountOps, StopOpsResetsCheckingAccountsAndCountsOnlyUnfinishedLogins) {
    // This account says it is being checked, but no operation belongs to it. Stopping counts
    // nothing and still has to reset the status, or it would stay at checking.
    const auto other = add_account("B", 2, 2, {{"status", "checking"}});
    EXPECT_EQ(runner.stop_ops(), 0u);
    EXPECT_EQ(account(other).text("status"), "unknown");
    EXPECT_EQ(account(other).text("status_msg"), "Đã dừng kiểm tra");

    on_loop([this] { runner.spawn_login(acc); });  // logs in at the first poll
    // A finished login stays in the table, so it can be asked for here. The later stop must not
    // count it, which is why that one returns 1 and not 2.
    ASSERT_TRUE(wait_until(
        [this] { return on_loop([this] { return runner.account_tasks().login(acc).done(); }); }));
    muse.ready_after_polls(other, 0);
    on_loop([&] { runner.spawn_login(other); });
    ASSERT_TRUE(wait_until([&] { return account(other).text("status") == "checking"; }));
    EXPECT_EQ(runner.stop_ops(), 1u);
    EXPECT_EQ(account(other).text("status"), "unknown");
    ASSERT_TRUE(wait_until(
        [&] { return on_loop([&] { return runner.account_tasks().login(other).done(); }); }));
    // Read again after the login has really ended: its last steps must not write over the status
    // that the stop has set.
    EXPECT_EQ(account(other).text("status"), "unknown");
    EXPECT_EQ(account(acc).text("status"), "ok");
}

TEST_F(AccountOps, CheckingAnAccount) {
    struct Case {
        bool logged_out;
        std::string ready_error;
        std::string status;
        std::string msg;
        std::string line;
    };
    // Longer than the 300 characters kept in the status message. The log line carries all 400.
    const std::string long_error(400, 'e');
    const std::vector<Case> cases{
        {false, "", "ok", "Đã đăng nhập", "[A] Đã đăng nhập Muse."},
        {true, "", "logged_out", "Tài khoản chưa đăng nhập Muse", "[A] Chưa đăng nhập Muse."},
        {false, long_error, "error", long_error.substr(0, 300), "[A] Lỗi kiểm tra: " + long_error},
    };
    for (const auto& c : cases) {
        muse.log_out(acc, c.logged_out);
        muse.fail_ready(acc, c.ready_error);
        run_op(runner.check_account(acc));
        EXPECT_EQ(account(acc).text("status"), c.status);
        EXPECT_EQ(account(acc).text("status_msg"), c.msg);
        EXPECT_EQ(log_lines().back(), c.line);
    }
    run_op(runner.check_account("nobody"));
    run_op(runner.refresh_session("nobody"));
    // Three checks of A share one client, and the two calls for an unknown account make none.
    EXPECT_EQ(muse.clients_made(), 1);
}

TEST_F(AccountOps, RefreshingASession) {
    run_op(runner.refresh_session(acc));
    EXPECT_EQ(account(acc).text("status_msg"), "Phiên tốt (vừa làm mới)");
    EXPECT_EQ(log_lines().back(), "[A] Đã làm mới phiên Muse.");
    muse.log_out(acc);
    run_op(runner.refresh_session(acc));
    EXPECT_EQ(account(acc).text("status"), "logged_out");
    EXPECT_EQ(log_lines().back(), "[A] Phiên đã hết, cần đăng nhập lại.");
    const auto calls = muse.calls(acc);
    // Refreshing opens the browser hidden, so no window appears in front of the user.
    EXPECT_EQ(calls.front(), "open hidden");
}

TEST_F(AccountOps, OwnersOfConversationsInAccountOrder) {
    const auto b = add_account("B");
    const auto c = add_account("C");
    const auto off = add_account("Off", 2, 2, {{"enabled", 0}});
    muse.add_conversation(acc, "s1", {});
    muse.add_conversation(b, "s2", {});
    muse.add_conversation(c, "s3", {});
    // B fails while it is asked. The search has to log that and go on, or s3 on C would not be
    // found.
    muse.fail_sessions(b, "Chrome của tài khoản đã đóng");

    // zz belongs to no account and is simply absent from the result, so two entries come back for
    // three ids.
    auto found = await(runner.owners_of({"s1", "s3", "zz"}));
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at("s1").text("id"), acc);
    EXPECT_EQ(found.at("s3").text("id"), c);
    EXPECT_EQ(log_lines().back(),
              "[B] Không kiểm tra được hội thoại: Chrome của tài khoản đã đóng");

    // Found on the first account: the others are not asked.
    const auto c_calls = muse.calls(c).size();
    found = await(runner.owners_of({"s1"}));
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(muse.calls(c).size(), c_calls);

    // Naming one account limits the search to it. This one is disabled, so it is not asked and
    // nothing is found.
    EXPECT_TRUE(await(runner.owners_of({"s1"}, off)).empty());
    EXPECT_EQ(muse.calls(off).size(), 0u);
    EXPECT_EQ(await(runner.owners_of({"s3"}, c)).size(), 1u);
}

TEST_F(AccountOps, CloseAccountDropsItsClient) {
    // Closing an account that has no client must pass without an error.
    run_op(runner.close_account(acc));  // none yet
    on_loop([this] { runner.client(acc); });
    run_op(runner.close_account(acc));
    EXPECT_FALSE(on_loop([this] { return runner.has_client(acc); }));
    EXPECT_EQ(muse.calls(acc).back(), "shutdown");
}

TEST_F(AccountOps, DeletingAnAccountWhileTheQueueRunsLeavesNothingOfItRunning) {
    set("image_timeout", "100000");
    const auto project = add_project("P");
    muse.add_conversation(acc, "c-1", {});
    // The continuation is tied to A, where its conversation lives. The second task names no
    // account and may move to another one.
    const auto cont =
        add_task(project, "image", "tiếp", {{"account_id", acc}, {"cont_session", "c-1"}});
    const auto plain = add_task(project, "image", "mới");
    // Neither of A's generations ends by itself; its browser takes a second to stop.
    muse.script_account(acc, {test::never_ends(), test::never_ends()});
    // The slow stop opens a gap of a second in which the half-deleted account can be looked at.
    muse.slow_stop(acc, 1000);
    on_loop([this] { runner.start(); });
    runner.queue_changed();
    ASSERT_TRUE(wait_until([&] { return muse.running_now() == 2; }));
    // B is added only after both tasks are running, so both must have started on A.
    const auto b = add_account("B");

    // Spawned instead of awaited, so that the test can go on while the deletion is under way.
    auto deleting = asio::co_spawn(loop_, runner.delete_account(acc), asio::use_future);
    const auto stopping = [&] {
        const auto calls = muse.calls(acc);
        return std::find(calls.begin(), calls.end(), "shutdown") != calls.end();
    };
    ASSERT_TRUE(wait_until(stopping));
    // While its browser stops, the account is out of dispatching and takes no operation.
    EXPECT_TRUE(db::one("SELECT id FROM accounts WHERE id=?", {acc}));
    // The row still exists at this point, so something other than its absence must keep A out. A
    // dispatch by hand gives it no task, and both ways of starting an operation return an invalid
    // handle.
    EXPECT_TRUE(on_loop([&] {
        runner._dispatch();
        return !runner.active().has_account(acc) &&
               !runner.spawn_op(acc, runner.check_account(acc)).valid() &&
               !runner.spawn_login(acc).valid() && runner.account_tasks().running(acc) == 0;
    }));
    // Waits for the end of the deletion and rethrows whatever it threw.
    deleting.get();

    // Muse was told to stop both conversations; the continuation cannot go on, the other task
    // is done by B.
    const auto cancels = muse.cancels();
    // Only the continuation has a conversation id known beforehand, so that pair is looked for and
    // the other cancel is merely counted.
    EXPECT_NE(
        std::find(cancels.begin(), cancels.end(), std::pair<std::string, std::string>(acc, "c-1")),
        cancels.end());
    EXPECT_EQ(cancels.size(), 2u);
    EXPECT_EQ(task(cont).text("status"), "error");
    EXPECT_EQ(task(cont).text("message"), "Tài khoản của hội thoại gốc đã bị xoá");
    // Calls and client count are noted once the deletion is over and compared after the queue has
    // run dry. A late step that still touched A, or made it a new client, would show up as a
    // difference.
    const auto calls = muse.calls(acc);
    EXPECT_EQ(calls.back(), "shutdown");
    const int clients = muse.clients_made();
    ASSERT_TRUE(wait_until([this] { return idle(); }));
    EXPECT_EQ(task(plain).text("status"), "done");
    EXPECT_EQ(task(plain).text("account_id"), b);
    EXPECT_EQ(muse.calls(acc), calls);
    EXPECT_EQ(muse.clients_made(), clients);
    EXPECT_FALSE(on_loop([this] { return runner.has_client(acc); }));
    EXPECT_FALSE(db::one("SELECT id FROM accounts WHERE id=?", {acc}));
}

TEST_F(AccountOps, ShutDownEndsOperationsAndLoginsBeforeTheClientsClose) {
    // Neither login can finish by itself, so the shutdown has to end both the tracked operation
    // and the separate login.
    muse.ready_after_polls(acc, 0);
    on_loop([this] {
        runner.spawn_op(acc, runner.login(acc));
        runner.spawn_login(acc);
    });
    ASSERT_TRUE(wait_until([&] { return account(acc).text("status") == "checking"; }));
    await(runner.shutdown());
    EXPECT_TRUE(on_loop([this] {
        return runner.account_tasks().running(acc) == 0 && runner.account_tasks().login(acc).done();
    }));
    // Nothing looks at the page after it was closed.
    const auto calls = muse.calls(acc);
    // The close has to be the last call: a login that was still polling would have added another
    // one after it.
    EXPECT_EQ(calls.back(), "close");
}

TEST_F(AccountOps, TheSameClientFollowsTheVpnSettings) {
    const auto first = on_loop([this] { return runner.client(acc).page; });
    set("touch_vpn", "0");
    // A changed setting must reach the client already there. A new one would have a different page
    // and raise the count to 2.
    EXPECT_EQ(on_loop([this] { return runner.client(acc).page; }), first);
    EXPECT_EQ(muse.clients_made(), 1);
}

TEST_F(AccountOps, ALoginHidesTheWindowOnceLoggedIn) {
    muse.ready_after_polls(acc, 3);
    run_op(runner.login(acc));
    const auto row = account(acc);
    EXPECT_EQ(row.text("status"), "ok");
    EXPECT_EQ(row.text("status_msg"), "Đã đăng nhập");
    // The window is shown for the login and hidden after it, in that order.
    EXPECT_EQ(muse.visibility(acc), (std::vector<bool>{true, false}));
    const auto lines = log_lines();
    EXPECT_EQ(lines.at(0), "[A] Mở Chrome để đăng nhập Muse…");
    EXPECT_EQ(lines.at(1), "[A] ✅ Đăng nhập Muse thành công, đã ẩn Chrome.");
}

TEST_F(AccountOps, ALoginNobodyFinishesEndsAfterFifteenMinutes) {
    muse.ready_after_polls(acc, 0);
    // An old check time is set, to show below that a login nobody finished does not count as a
    // check.
    db::update("accounts", acc, {{"checked_at", 5.0}});
    run_op(runner.login(acc));
    const auto row = account(acc);
    EXPECT_EQ(row.text("status"), "logged_out");
    EXPECT_EQ(row.text("status_msg"), "Hết 15 phút chờ đăng nhập");
    EXPECT_EQ(row.real("checked_at"), 5.0);
    // The window was shown and never hidden again, as no login succeeded.
    EXPECT_EQ(muse.visibility(acc), (std::vector<bool>{true}));
    EXPECT_EQ(log_lines().size(), 1u);
    run_op(runner.login("nobody"));
    EXPECT_EQ(muse.clients_made(), 1);
}

TEST_F(AccountOps, ShowBrowserNeedsAPageSession) {
    run_op(runner.show_browser(acc, true));
    EXPECT_EQ(muse.visibility(acc), std::vector<bool>{});
    // Nothing is made just to ask.
    EXPECT_FALSE(on_loop([this] { return runner.has_client(acc); }));
    EXPECT_EQ(muse.clients_made(), 0);
    // This client has no page session yet, so the next request still shows nothing. Only after one
    // is given do the calls get through.
    on_loop([this] { runner.client(acc); });
    run_op(runner.show_browser(acc, true));
    EXPECT_EQ(muse.visibility(acc), std::vector<bool>{});
    muse.give_page_session(acc);
    run_op(runner.show_browser(acc, true));
    run_op(runner.show_browser(acc, false));
    EXPECT_EQ(muse.visibility(acc), (std::vector<bool>{true, false}));
}

TEST_F(AccountOps, OpenThreadUsesAReachableBrowser) {
    const std::string url = "https://muse.example/thread/abc";
    struct Case {
        std::optional<int> port;
        std::optional<int> saved;
        std::set<int> reachable;
        std::string first_call;
    };
    // The port in use comes first, then the saved one if it can be reached. When neither answers,
    // a hidden browser is started.
    const std::vector<Case> cases{
        {7000, 7001, {7000}, "open_view"},
        {std::nullopt, 7001, {7001}, "adopt 7001"},
        {7000, 7001, {}, "start hidden"},
    };
    for (const auto& c : cases) {
        // A new account for each case keeps the recorded calls apart, so the first call belongs to
        // this case.
        const auto id = add_account("X");
        muse.set_browser(id, c.port, c.saved, c.reachable);
        run_op(runner.open_thread(id, url));
        EXPECT_EQ(muse.calls(id).front(), c.first_call);
        EXPECT_EQ(muse.opened_views(id), std::vector<std::string>{url});
    }
    // Caught by hand because the text of the refusal is checked as well as its type. Without the
    // explicit failure, a call that throws nothing would pass.
    try {
        run_op(runner.open_thread("nobody", url));
        ADD_FAILURE() << "no refusal";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Tài khoản tạo hội thoại này đã bị xoá");
    }
}

}  // namespace
}  // namespace corvane::worker
