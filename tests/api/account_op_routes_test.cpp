// The account operations over HTTP with the runner on the fake Muse: logins, checks, quota
// readings, refreshes, the browser window, bulk actions and the stop; and the proxy test of
// an account through a real tinyproxy and a loopback geolocation service.
#include "api/proxy_store.hpp"
#include "db/store.hpp"
#include "platform/secrets.hpp"
#include "support/loopback_server.hpp"
#include "support/tinyproxy.hpp"
#include "task_api_fixture.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <cstdlib>

namespace corvane::api {
namespace {

namespace json = boost::json;
using engine::muse::QuotaInfo;

// A loopback server gives this one answer to each geolocation request, and SetUp directs the
// routes to it before they are created. Most tests post an operation, which is answered while the
// work goes on in the runner's background, then wait until the database, the log or the fake Muse
// shows the outcome. State inside the runner is read through on_loop, on the runtime's own loop.
// Counts and log lines are compared exactly, so a test has to let earlier work end before it
// clears or counts them.
constexpr std::string_view kGeoAnswer =
    R"({"status":"success","query":"198.51.100.23","country":"Việt Nam","countryCode":"VN"})";

std::string geo_authority(const test::LoopbackServer& server) {
    const std::string url = server.url("");
    return "127.0.0.1:" + url.substr(url.rfind(':') + 1);
}

class AccountOpRoutes : public test::TaskApiTest {
protected:
    void SetUp() override {
        // The key file has to be chosen before the base sets up the application, and it lies
        // inside the test's own install folder.
        platform::secrets::use_key_file(install_.path() / "key" / "secret.key");
        // The handler is in place before the address is given out, so no request can meet a server
        // without an answer.
        geo_.handle([](const test::Received&) {
            return test::Reply{
                200, {{"Content-Type", "application/json"}}, std::string(kGeoAnswer)};
        });
        // Read when the routes are made.
        ::setenv("PIVRA_GEO_URL", ("http://" + geo_authority(geo_)).c_str(), 1);
        TaskApiTest::SetUp();
        ::unsetenv("PIVRA_GEO_URL");
        // Logins look every 30 ms and wait 9 s for the user.
        util::clock::set_scale(0.01);
    }

    // The base goes down first, so whatever it still does runs with the key file that SetUp chose.
    void TearDown() override {
        TaskApiTest::TearDown();
        platform::secrets::use_key_file({});
    }

    // A null body stands for a request that has nothing to send. The status is checked here, so
    // callers compare just the content.
    json::value post_ok(const std::string& target, const json::value& body = nullptr) const {
        const auto reply = post(target, body);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return reply.json();
    }

    // The result is dereferenced without a test for a missing row, so the id must belong to an
    // existing account.
    db::Row account(const std::string& id) const {
        return *db::one("SELECT * FROM accounts WHERE id=?", {id});
    }
    std::string status(const std::string& id) const { return account(id).text("status"); }

    template <class F>
    auto on_loop(F f) {
        // The function runs on the loop that owns the runner's state, and its result comes back to
        // the test thread. Reading that state directly from the test thread would race with the
        // running operations.
        return util::run_on_loop(runtime().loop, std::move(f));
    }
    bool login_running(const std::string& id) {
        return on_loop([&] {
            const auto login = runner().account_tasks().login(id);
            // An account that never had a login gives an invalid handle, and a finished login
            // leaves a valid one that is done. Both count as not running.
            return login.valid() && !login.done();
        });
    }
    std::size_t ops_running(const std::string& id) {
        return on_loop([&] { return runner().account_tasks().running(id); });
    }

    test::LoopbackServer geo_;
};

TEST_F(AccountOpRoutes, ASecondLoginShowsTheOpenWindowInstead) {
    const std::string id = add_account("A");
    // With 0 the login in this test keeps waiting for the user until it is stopped; the 1 set
    // further down lets it succeed.
    muse.ready_after_polls(id, 0);
    EXPECT_EQ(post_ok("/api/accounts/" + id + "/login"), (json::object{{"ok", true}}));
    ASSERT_TRUE(wait_until([&] { return status(id) == "checking"; }));
    EXPECT_EQ(account(id).text("status_msg"), "Đang chờ bạn đăng nhập trong Chrome");
    // The first login must have shown its window before the second request is sent, otherwise the
    // two entries counted below could not be told apart.
    ASSERT_TRUE(wait_until([&] { return muse.visibility(id) == std::vector<bool>{true}; }));

    EXPECT_EQ(post_ok("/api/accounts/" + id + "/login"),
              (json::object{{"ok", true}, {"msg", "Cửa sổ đăng nhập đang mở"}}));
    // The second request shows the existing window again, which adds another true, while the
    // browser was opened once.
    EXPECT_EQ(muse.visibility(id), (std::vector<bool>{true, true}));
    const auto calls = muse.calls(id);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open visible"), 1);
    // A login is no operation of the account list.
    EXPECT_EQ(ops_running(id), 0u);

    // Stopped, a new login starts; once the user has logged in, the window hides.
    EXPECT_EQ(post_ok("/api/accounts/stop"), (json::object{{"ok", true}, {"n", 1}}));
    // The reply to the stop does not prove that the login has ended. One still running would make
    // the next request show the old window instead of starting a login.
    ASSERT_TRUE(wait_until([&] { return !login_running(id); }));
    EXPECT_EQ(status(id), "unknown");
    muse.ready_after_polls(id, 1);
    EXPECT_EQ(post_ok("/api/accounts/" + id + "/login"), (json::object{{"ok", true}}));
    ASSERT_TRUE(wait_until(
        [&] { return log_lines().back() == "[A] ✅ Đăng nhập Muse thành công, đã ẩn Chrome."; }));
    EXPECT_EQ(status(id), "ok");
    EXPECT_EQ(muse.visibility(id).back(), false);
}

TEST_F(AccountOpRoutes, CheckQuotaAndRefreshRunInTheBackground) {
    const std::string id = add_account("A");
    QuotaInfo quota;
    quota.pct = 42;
    quota.tier = "Pro";
    quota.subtitle = "còn 58%";
    muse.set_quota(id, quota);
    struct Case {
        std::string action;
        std::string status_msg;
        std::string line;
    };
    // The quota line joins tier, percentage, subtitle and top-up. No top-up was set in the
    // reading, so nothing follows its label.
    const std::vector<Case> cases{
        {"check", "Đã đăng nhập", "[A] Đã đăng nhập Muse."},
        {"quota", "Đã đăng nhập", "[A] Hạn mức: Pro · đã dùng 42% · còn 58% · token bổ sung: "},
        {"refresh", "Phiên tốt (vừa làm mới)", "[A] Đã làm mới phiên Muse."},
    };
    for (const auto& c : cases) {
        // With the log cleared and the status reset, the single line and the ok found below can
        // come just from the action of this round.
        db::x("DELETE FROM logs");
        db::update("accounts", id, {{"status", "unknown"}, {"status_msg", ""}});
        EXPECT_EQ(post_ok("/api/accounts/" + id + "/" + c.action), (json::object{{"ok", true}}));
        ASSERT_TRUE(wait_until([&] { return !log_lines().empty(); })) << c.action;
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(status(id), "ok");
        EXPECT_EQ(account(id).text("status_msg"), c.status_msg);
    }
    // The reading from the quota round is still stored after the refresh.
    EXPECT_EQ(account(id).integer("quota_pct"), 42);
    // Operations have to end before the log is cleared again, or a late line could appear in the
    // check for the unknown account.
    ASSERT_TRUE(wait_until([&] { return ops_running(id) == 0; }));

    // An id that names no account is not refused; nothing is written.
    db::x("DELETE FROM logs");
    for (const auto& c : cases)
        post_ok("/api/accounts/nobody/" + c.action);
    // An empty log proves something only once the three operations have ended.
    ASSERT_TRUE(wait_until([&] { return ops_running("nobody") == 0; }));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(AccountOpRoutes, TheBrowserIsShownAndHiddenOnlyWithAPageSession) {
    const std::string id = add_account("A");
    // The request succeeds although the account has no page yet; there is simply no window to
    // show.
    EXPECT_EQ(post_ok("/api/accounts/" + id + "/browser"), (json::object{{"ok", true}}));
    EXPECT_TRUE(muse.visibility(id).empty());
    // The account's browser was opened, through its client.
    on_loop([&] { runner().client(id); });
    muse.give_page_session(id);
    // Without the parameter the window is shown, as with show=true.
    post_ok("/api/accounts/" + id + "/browser");
    post_ok("/api/accounts/" + id + "/browser?show=false");
    post_ok("/api/accounts/" + id + "/browser?show=true");
    EXPECT_EQ(muse.visibility(id), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(post("/api/accounts/" + id + "/browser?show=maybe", nullptr).status, 422);
}

TEST_F(AccountOpRoutes, ALoginOrABrowserWindowOfNoAccountIsNotFound) {
    // The 404 holds whether the window is to be shown or hidden. The check, quota and refresh
    // actions differ: they accept an unknown id and do nothing.
    for (const std::string action : {"login", "browser", "browser?show=false"}) {
        const auto reply = post("/api/accounts/nobody/" + action, nullptr);
        EXPECT_EQ(reply.status, 404) << action;
        EXPECT_EQ(reply.json(), (json::object{{"detail", "Không có tài khoản này"}})) << action;
    }
    // The runner keeps nothing of it: no login, no client.
    EXPECT_FALSE(on_loop([&] { return runner().account_tasks().login("nobody").valid(); }));
    // Asking for a client through runner().client would create one, so the test asks whether one
    // exists.
    EXPECT_FALSE(on_loop([&] { return runner().has_client("nobody"); }));
    EXPECT_EQ(muse.clients_made(), 0);
}

TEST_F(AccountOpRoutes, BulkActionsStartOnEnabledAccountsOnly) {
    const std::string a = add_account("A");
    const std::string off = add_account("B", {{"enabled", 0}});
    const std::string c = add_account("C", {{"status", "logged_out"}});
    const std::string d = add_account("D");
    // Three of the four accounts are counted: B is disabled and left out, while C takes part
    // although it is logged out.
    EXPECT_EQ(post_ok("/api/accounts/bulk", {{"action", "quota"}}),
              (json::object{{"ok", true}, {"n", 3}}));
    // The reply comes once the operations have started, so each account is waited for separately.
    for (const auto& id : {a, c, d}) {
        EXPECT_TRUE(wait_until([&, id] {
            const auto calls = muse.calls(id);
            return std::count(calls.begin(), calls.end(), "quota") == 1;
        })) << id;
    }
    // Checked after the other three have done their reading, so an operation wrongly started for B
    // would have had time to show.
    EXPECT_TRUE(muse.calls(off).empty());

    // Names are compared exactly, and login exists for a single account but not in bulk. An
    // unknown action gives 400, a missing one 422.
    for (const auto& bad : {"Check", "login", ""}) {
        const auto reply = post("/api/accounts/bulk", {{"action", bad}});
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_EQ(reply.json(), (json::object{{"detail", "Hành động không hợp lệ"}}));
    }
    EXPECT_EQ(post("/api/accounts/bulk", json::object{}).status, 422);

    db::x("UPDATE accounts SET enabled=0");
    // With no enabled account left, the request still succeeds and reports 0.
    EXPECT_EQ(post_ok("/api/accounts/bulk", {{"action", "check"}}),
              (json::object{{"ok", true}, {"n", 0}}));
}

TEST_F(AccountOpRoutes, StopCancelsOperationsAndLoginsAndResetsCheckingAccounts) {
    // This account is marked as checking though nothing runs for it. The stop counts 0 tasks but
    // still resets the row, so a stale mark does not stay.
    const std::string idle = add_account("Idle", {{"status", "checking"}});
    EXPECT_EQ(post_ok("/api/accounts/stop"), (json::object{{"ok", true}, {"n", 0}}));
    EXPECT_EQ(status(idle), "unknown");
    EXPECT_EQ(account(idle).text("status_msg"), "Đã dừng kiểm tra");

    // Three operations that wait for the user to log in, and a login.
    std::vector<std::string> ids;
    for (const auto* name : {"A", "B", "C", "D"}) {
        ids.push_back(add_account(name));
        muse.ready_after_polls(ids.back(), 0);
    }
    // Passed to spawn_op, a login counts as an operation of its account, while the one started
    // over HTTP below is tracked as a login. The stop must reach both kinds.
    on_loop([&] {
        for (std::size_t i = 0; i < 3; ++i)
            runner().spawn_op(ids[i], runner().login(ids[i]));
    });
    post_ok("/api/accounts/" + ids[3] + "/login");
    // All four must be waiting before the stop, so that it finds 3 operations and 1 login and
    // reports 4.
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return status(id) == "checking"; });
    }));
    EXPECT_EQ(post_ok("/api/accounts/stop"), (json::object{{"ok", true}, {"n", 4}}));
    // The rows are checked without waiting, so they must be reset by the time the reply arrives.
    // The tasks themselves may end a little later, hence the wait after the loop.
    for (const auto& id : ids) {
        EXPECT_EQ(status(id), "unknown");
        EXPECT_EQ(account(id).text("status_msg"), "Đã dừng kiểm tra");
    }
    ASSERT_TRUE(wait_until([&] { return ops_running(ids[0]) == 0 && !login_running(ids[3]); }));
}

TEST_F(AccountOpRoutes, TestProxyGoesThroughTheAccountsProxy) {
    // Each network step of the test may take its whole 12 s.
    util::clock::set_scale(1);
    const test::Tinyproxy guarded(test::Tinyproxy::Login{"an", "mat-khau.42x"});
    // The line holds host, port, user and password, and the last two must match the login the
    // proxy was started with. The test ends here if the line was not taken in, since the query
    // below needs its row.
    ASSERT_EQ(add_proxy_lines("127.0.0.1:" + std::to_string(guarded.port()) + ":an:mat-khau.42x").n,
              1);
    const std::string pid = db::one("SELECT id FROM proxies")->text("id");
    const std::string id = add_account("A", {{"proxy_id", pid}});

    const auto reply = post_ok("/api/accounts/" + id + "/test-proxy").as_object();
    std::vector<std::string> keys;
    // Boost objects keep the order in which keys were inserted, so this checks the order of the
    // reply as well as its keys.
    for (const auto& [key, value] : reply)
        keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "ping", "ip", "country"}));
    EXPECT_EQ(reply.at("status"), "alive");
    // A loopback round trip can take less than a millisecond, so 0 is a valid reading.
    EXPECT_GE(reply.at("ping").as_int64(), 0);
    EXPECT_EQ(reply.at("ip"), "198.51.100.23");
    EXPECT_EQ(reply.at("country"), "Việt Nam");
    const auto proxy = *db::one("SELECT * FROM proxies WHERE id=?", {pid});
    EXPECT_EQ(proxy.text("status"), "alive");
    // The ping stored with the proxy is the very number in the reply, so the connection was not
    // measured a second time for the database.
    EXPECT_EQ(proxy.integer("ping_ms"), reply.at("ping").as_int64());
    EXPECT_EQ(proxy.text("ip"), "198.51.100.23");
    EXPECT_TRUE(proxy.opt_real("checked_at").has_value());
    EXPECT_EQ(geo_.requests().size(), 1u);
    // The account itself is not changed.
    EXPECT_EQ(status(id), "unknown");
}

TEST_F(AccountOpRoutes, TestProxyWithoutAProxyTestsNothing) {
    // The cases cover an account whose proxy was never set and one that names a proxy which no
    // longer exists. They share one answer.
    const std::vector<std::pair<std::string, db::Fields>> cases{
        {"no proxy", {}},
        {"empty", {{"proxy_id", ""}}},
        {"deleted proxy", {{"proxy_id", "gone"}}},
    };
    for (const auto& [what, fields] : cases) {
        const std::string id = add_account(what, fields);
        const auto reply = post("/api/accounts/" + id + "/test-proxy", nullptr);
        EXPECT_EQ(reply.status, 400) << what;
        EXPECT_EQ(reply.json(), (json::object{{"detail", "Tài khoản này chưa gán proxy"}})) << what;
    }
    // An unknown account is answered with 400 here, where login and browser answer 404.
    EXPECT_EQ(post("/api/accounts/nobody/test-proxy", nullptr).status, 400);
    // The refusals come before any network step.
    EXPECT_TRUE(geo_.requests().empty());
}

}  // namespace
}  // namespace corvane::api
