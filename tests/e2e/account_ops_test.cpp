// The account routes of the packaged program, driving the accounts' real Chromium against the
// Muse simulator: checks, quota readings, refreshes, the working window, bulk actions, the
// login window and the stop.
#include "db/store.hpp"
#include "program_fixture.hpp"

#include <boost/json/serialize.hpp>

namespace corvane::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The helpers talk to the program over HTTP only. An operation's reply says that it was accepted,
// not that it has finished, so tests poll the account until the result shows.
class AccountOpsFlow : public ProgramTest {
protected:
    // Fetches the whole list on each call, so the result is a snapshot. For an unknown id the
    // failure is recorded and an empty object returned, on which a caller's at() throws.
    json::object account(const std::string& id) const {
        const auto body = get("/api/accounts").json();
        for (const auto& item : body.at("accounts").as_array()) {
            if (item.at("id").as_string() == id) return item.as_object();
        }
        ADD_FAILURE() << "no account " << id;
        return {};
    }
    std::string status_of(const std::string& id) const {
        return std::string(account(id).at("status").as_string());
    }
    // Status, message and busy_ops are taken from one snapshot. The message is needed because "ok"
    // may be left from an earlier operation, and busy_ops must be 0 so that the next operation
    // does not start while this one is still running.
    bool settles_as(const std::string& id, const std::string& status,
                    const std::string& msg) const {
        return wait_until([&] {
            const auto acc = account(id);
            return acc.at("status").as_string() == status &&
                   acc.at("status_msg").as_string() == msg && acc.at("busy_ops") == 0;
        });
    }
    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. The
    // target and the body are printed to show which request failed.
    json::value post_ok(const std::string& target, const json::value& body = nullptr) const {
        const auto reply = post(target, body);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return reply.json();
    }
};

TEST_F(AccountOpsFlow, OperationsOnASignedInAccount) {
    // Gives the simulator the quota that the program should read later: 64 percent and tier "Pro".
    control("account", json::object{{"name", kSimAccount},
                                    {"quota", {{"pct", 64}, {"tier", "Pro"}, {"subtitle", "x"}}}});
    start_program();
    const std::string id = kAccount;

    EXPECT_EQ(post_ok("/api/accounts/" + id + "/check"), (json::object{{"ok", true}}));
    ASSERT_TRUE(settles_as(id, "ok", "Đã đăng nhập")) << json::serialize(account(id));

    post_ok("/api/accounts/" + id + "/quota");
    ASSERT_TRUE(wait_until([&] { return account(id).at("quota_pct") == 64; }))
        << json::serialize(account(id));
    EXPECT_EQ(account(id).at("quota_tier"), "Pro");

    post_ok("/api/accounts/" + id + "/refresh");
    // The status was already "ok" after the check, so the message alone shows that the refresh has
    // finished.
    ASSERT_TRUE(settles_as(id, "ok", "Phiên tốt (vừa làm mới)")) << json::serialize(account(id));

    // The working window goes off screen and comes back; the browser keeps working.
    post_ok("/api/accounts/" + id + "/browser?show=false");
    post_ok("/api/accounts/" + id + "/browser");
    post_ok("/api/accounts/" + id + "/check");
    // The message still held the refresh text before this check, so its change proves that the
    // browser ran again after being hidden and shown.
    ASSERT_TRUE(settles_as(id, "ok", "Đã đăng nhập"));
}

TEST_F(AccountOpsFlow, BulkChecksEnabledAccountsAndALoginWaitsForTheUser) {
    start_program();
    // Two accounts join the fixture's own: one stays enabled but signed out, the other is switched
    // off.
    const std::string fresh(post_ok("/api/accounts").at("id").as_string());
    const std::string off(post_ok("/api/accounts").at("id").as_string());
    ASSERT_EQ(account(fresh).at("name"), "Tài khoản 2");
    ASSERT_EQ(
        HttpClient(port_).send("PATCH", "/api/accounts/" + off, R"({"enabled":false})").status,
        200);

    // n counts the accounts taken on: the fixture's account and `fresh` make 2, and `off` is left
    // out.
    EXPECT_EQ(post_ok("/api/accounts/bulk", {{"action", "check"}}),
              (json::object{{"ok", true}, {"n", 2}}));
    ASSERT_TRUE(settles_as(kAccount, "ok", "Đã đăng nhập"));
    // A browser that was never signed in to Muse.
    ASSERT_TRUE(wait_until([&] { return status_of(fresh) == "logged_out"; }))
        << json::serialize(account(fresh));
    // Looked at only after the other two have their results, so a check wrongly started on this
    // account has had time to show.
    EXPECT_EQ(status_of(off), "unknown");

    EXPECT_EQ(post_ok("/api/accounts/" + fresh + "/login"), (json::object{{"ok", true}}));
    // An open login window is reported as "checking", and it stays so until the user signs in or
    // the operation is stopped.
    ASSERT_TRUE(wait_until([&] { return status_of(fresh) == "checking"; }));
    EXPECT_EQ(account(fresh).at("status_msg"), "Đang chờ bạn đăng nhập trong Chrome");
    // A second request while the window is open still succeeds, with a message in place of another
    // window.
    EXPECT_EQ(post_ok("/api/accounts/" + fresh + "/login"),
              (json::object{{"ok", true}, {"msg", "Cửa sổ đăng nhập đang mở"}}));
    // The bulk checks are over, so the waiting login is the one operation left to stop. The next
    // lines read the account without polling, so its state must be settled by the time this reply
    // arrives.
    EXPECT_EQ(post_ok("/api/accounts/stop"), (json::object{{"ok", true}, {"n", 1}}));
    EXPECT_EQ(status_of(fresh), "unknown");
    EXPECT_EQ(account(fresh).at("status_msg"), "Đã dừng kiểm tra");

    // Deleted, the account's browser goes with it.
    ASSERT_EQ(HttpClient(port_).send("DELETE", "/api/accounts/" + fresh).status, 200);
    // Looks in the database itself, so an account merely hidden from the list would not pass.
    EXPECT_FALSE(db::one("SELECT id FROM accounts WHERE id=?", {fresh}));
}

}  // namespace
}  // namespace corvane::test
