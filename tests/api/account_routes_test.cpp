// The account list with what the runner does with each account, adding, editing and deleting
// accounts, and the global account limits and mode, over HTTP with the runner on the fake Muse.
#include "db/settings.hpp"
#include "db/store.hpp"
#include "task_api_fixture.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace corvane::api {
namespace {

namespace json = boost::json;

// The tests change accounts and settings over HTTP or directly in the database, then compare two
// sides: what the API lists, through list and listed, and what is stored, through account. What
// the runner holds, such as clients, logins and active runs, is read on its loop through on_loop.
// The deletion tests first bring work into progress, then delete, and look at once, without
// waiting, because the reply must come after the account's work has ended. Call counts taken right
// after the deletion serve as the baseline for showing that nothing starts again.
class AccountRoutes : public test::TaskApiTest {
protected:
    json::object list() const {
        const auto reply = client().get("/api/accounts");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().as_object();
    }

    // The listed account with this id.
    json::object listed(const std::string& id) const {
        // The reply is kept in a variable while its accounts are walked. Taken straight from the
        // call, the array would belong to a temporary that is gone once the loop begins.
        const auto body = list();
        for (const auto& item : body.at("accounts").as_array()) {
            if (item.at("id").as_string() == id) return item.as_object();
        }
        // The test is marked as failed and goes on with an empty object, so a later at() on it
        // throws.
        ADD_FAILURE() << "no account " << id;
        return {};
    }

    // The row is dereferenced unchecked, so the account must exist; tests that expect it to be
    // gone query the table themselves.
    db::Row account(const std::string& id) const {
        return *db::one("SELECT * FROM accounts WHERE id=?", {id});
    }

    template <class F>
    auto on_loop(F f) {
        // Waits for the function to finish on the runner's loop and returns its result, so lambdas
        // may capture the test's locals by reference.
        return util::run_on_loop(runtime().loop, std::move(f));
    }
};

TEST_F(AccountRoutes, WithNothingStoredTheListHoldsTheDefaults) {
    const auto body = list();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body)
        keys.emplace_back(key);
    // The order of the keys is part of the check, because Boost objects are walked in insertion
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "mode", "max_parallel_accounts",
                                              "max_total_threads", "use_topup", "video_when_out",
                                              "touch_vpn", "vpn_location", "vpn_locations"}));
    EXPECT_TRUE(body.at("accounts").as_array().empty());
    EXPECT_EQ(body.at("mode"), "rotate");
    EXPECT_EQ(body.at("max_parallel_accounts"), 0);
    EXPECT_EQ(body.at("max_total_threads"), 8);
    EXPECT_EQ(body.at("use_topup"), true);
    EXPECT_EQ(body.at("video_when_out"), true);
    EXPECT_EQ(body.at("touch_vpn"), true);
    EXPECT_EQ(body.at("vpn_location"), "random-us");
    ASSERT_EQ(body.at("vpn_locations").as_array().size(), 28u);
    EXPECT_EQ(body.at("vpn_locations").as_array().front(), "Australia - Sydney");

    db::set_setting("max_total_threads", "");
    // The two switches read an unknown text in opposite ways: yes does not turn touch_vpn on, and
    // no does not turn use_topup off.
    db::set_setting("touch_vpn", "yes");
    db::set_setting("use_topup", "no");
    const auto changed = list();
    EXPECT_EQ(changed.at("max_total_threads"), 0);
    EXPECT_EQ(changed.at("touch_vpn"), false);
    EXPECT_EQ(changed.at("use_topup"), true);
}

TEST_F(AccountRoutes, AnAccountIsItsRowInColumnOrderWithItsQuotaMarks) {
    // An hour to either side keeps the reset clearly ahead or behind, however long the test takes.
    const double future = util::clock::now() + 3600;
    const double past = util::clock::now() - 3600;
    struct Case {
        db::Fields quota;
        std::string use_topup;
        std::string video_when_out;
        bool out;
        bool on_topup;
        bool slow_video;
    };
    // A quota at 100 percent counts as used up until its reset time has passed, or without end if
    // no reset is known. With top-up allowed and 40 percent of it used, the account goes on with
    // on_topup set and is not out. The Insufficient_credits status means out even at 20 percent.
    // In these cases slow_video is true when the account is out and video_when_out is on.
    const std::vector<Case> cases{
        {{{"quota_pct", 100}, {"quota_reset", future}}, "1", "1", true, false, true},
        {{{"quota_pct", 100}, {"quota_reset", future}}, "1", "0", true, false, false},
        {{{"quota_pct", 100}, {"quota_reset", future}, {"topup_pct", 40}},
         "1",
         "1",
         false,
         true,
         false},
        {{{"quota_pct", 100}, {"quota_reset", future}, {"topup_pct", 40}},
         "0",
         "1",
         true,
         false,
         true},
        {{{"quota_pct", 100}, {"quota_reset", past}}, "1", "1", false, false, false},
        {{{"quota_pct", 100}}, "1", "1", true, false, true},
        {{{"quota_pct", 20}, {"quota_status", "Insufficient_credits"}},
         "1",
         "1",
         true,
         false,
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = add_account("Q" + std::to_string(++n), c.quota);
        // These settings apply to all accounts, so the rows of earlier rounds change their marks
        // too. Each round therefore reads just the account it has added.
        db::set_setting("use_topup", c.use_topup);
        db::set_setting("video_when_out", c.video_when_out);
        const auto view = listed(id);
        EXPECT_EQ(view.at("quota_out"), c.out) << n;
        EXPECT_EQ(view.at("on_topup"), c.on_topup) << n;
        EXPECT_EQ(view.at("slow_video"), c.slow_video) << n;
    }

    std::vector<std::string> keys;
    for (const auto& [key, value] : listed("acc1"))
        keys.emplace_back(key);
    // The stored columns come first, in table order, followed by five values worked out for the
    // reply, from quota_out to running.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id",          "seq",           "name",          "email",
                        "enabled",     "image_threads", "video_threads", "proxy_id",
                        "status",      "status_msg",    "checked_at",    "created_at",
                        "quota_pct",   "quota_reset",   "quota_status",  "quota_tier",
                        "quota_label", "topup_pct",     "topup_label",   "quota_checked_at",
                        "quota_out",   "on_topup",      "slow_video",    "busy_ops",
                        "running"}));
    const auto first = listed("acc1");
    // Flags from the table stay numbers, and a column without a value is listed as null, not left
    // out.
    EXPECT_EQ(first.at("enabled"), 1);
    EXPECT_TRUE(first.at("proxy_id").is_null());
    EXPECT_EQ(first.at("quota_pct"), 100);
}

TEST_F(AccountRoutes, TheListCountsUnfinishedOperationsAndRunsPerAccount) {
    // Logins wait 9 s for the user.
    util::clock::set_scale(0.01);
    const std::string a = add_account("A", {{"status", "ok"}});
    const std::string b = add_account("B", {{"enabled", 0}});
    // Generations that never finish hold both runs open, so the count of 2 cannot drop before it
    // is seen.
    muse.set_default(test::never_ends());
    const std::string project = add_project("P");
    const std::string image = add_task(project, "ảnh", {{"status", "queued"}});
    const std::string video = add_task(project, "phim", {{"status", "queued"}, {"kind", "video"}});
    set_dispatching(true);
    // Both tasks, one image and one video, must run on A because B is disabled.
    ASSERT_TRUE(wait_until([&] { return listed(a).at("running") == 2; }));

    // A login that waits for the user is not an operation; a finished check is none any more.
    muse.ready_after_polls(b, 0);
    // Three things start for B: a login counted as an operation, a login tracked as such, and a
    // check.
    on_loop([&] {
        runner().spawn_op(b, runner().login(b));
        runner().spawn_login(b);
        runner().spawn_op(b, runner().check_account(b));
    });
    // The check is what sets ok, as neither login gets its user. Waiting for it means the check
    // has done its work before operations are counted.
    ASSERT_TRUE(wait_until([&] { return account(b).text("status") == "ok"; }));
    const auto view = listed(b);
    // Of the three things started, just the waiting login passed to spawn_op is counted.
    EXPECT_EQ(view.at("busy_ops"), 1);
    EXPECT_EQ(view.at("running"), 0);
    EXPECT_EQ(listed(a).at("busy_ops"), 0);
}

TEST_F(AccountRoutes, AddNumbersAfterTheLargestSeq) {
    const auto reply = post("/api/accounts", nullptr);
    // Adding needs no body. The test stops here on a failure, because the id is read from the
    // reply next.
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string first(reply.json().at("id").as_string());
    EXPECT_EQ(first.size(), 12u);
    const auto row = account(first);
    EXPECT_EQ(row.integer("seq"), 1);
    // The name is built from the number given at creation.
    EXPECT_EQ(row.text("name"), "Tài khoản 1");
    EXPECT_EQ(row.integer("enabled"), 1);
    EXPECT_EQ(row.integer("image_threads"), 2);
    EXPECT_EQ(row.text("status"), "unknown");
    // A minute of tolerance leaves room for a slow machine while still catching a wrong unit or
    // time base.
    EXPECT_NEAR(row.real("created_at"), util::clock::now(), 60);

    // With the one account moved to 5, the next two get 6 and 7. Numbering by count would give 2
    // and 3. The first account keeps its name, since a later change of seq does not rename it.
    db::x("UPDATE accounts SET seq=5 WHERE id=?", {first});
    post("/api/accounts", nullptr);
    post("/api/accounts", nullptr);
    std::vector<std::string> names;
    const auto body = list();
    for (const auto& item : body.at("accounts").as_array())
        names.emplace_back(item.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Tài khoản 1", "Tài khoản 6", "Tài khoản 7"}));
}

TEST_F(AccountRoutes, EditStoresTheGivenFieldsClamped) {
    const std::string id =
        add_account("A", {{"proxy_id", "p1"}, {"image_threads", 3}, {"video_threads", 4}});
    struct Case {
        json::object body;
        std::string column;
        db::Value stored;
    };
    // The cases run in order on one account and build on each other. Thread counts are held
    // between 0 and 10, so 25 becomes 10 and -3 becomes 0. A null proxy_id leaves p1 in place, the
    // same as a field not given. The last body is empty and must leave the email of the case
    // before it unchanged.
    const std::vector<Case> cases{
        {{{"image_threads", 25}}, "image_threads", 10},
        {{{"image_threads", -3}}, "image_threads", 0},
        {{{"video_threads", 7}}, "video_threads", 7},
        {{{"enabled", false}}, "enabled", 0},
        {{{"enabled", true}}, "enabled", 1},
        {{{"proxy_id", nullptr}}, "proxy_id", "p1"},
        {{{"proxy_id", "p2"}}, "proxy_id", "p2"},
        {{{"proxy_id", ""}}, "proxy_id", nullptr},
        {{{"name", ""}, {"email", "a@b.vn"}}, "name", ""},
        {{}, "email", "a@b.vn"},
    };
    for (const auto& c : cases) {
        const auto reply = patch("/api/accounts/" + id, c.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json(), (json::object{{"ok", true}}));
        // The row is read back after each request, so a field that a later case overwrites is
        // still checked.
        EXPECT_EQ(account(id).at(c.column), c.stored) << json::serialize(c.body);
    }
    // The 7 set in the third case has survived the edits of other fields.
    EXPECT_EQ(account(id).integer("video_threads"), 7);
    // Types are not converted: a number given as text and a 1 in place of true are both refused.
    EXPECT_EQ(patch("/api/accounts/" + id, {{"image_threads", "2"}}).status, 422);
    EXPECT_EQ(patch("/api/accounts/" + id, {{"enabled", 1}}).status, 422);
    // Editing an unknown account succeeds but must not create a row for it.
    EXPECT_EQ(patch("/api/accounts/nobody", {{"name", "X"}}).status, 200);
    EXPECT_FALSE(db::one("SELECT id FROM accounts WHERE id='nobody'"));
}

TEST_F(AccountRoutes, LimitsAndModeAreStoredInTheirForms) {
    struct Case {
        json::object body;
        std::string parallel;
        std::string total;
    };
    // The total is held between 0 and 200: 500 becomes 200 and -1 becomes 0. A limit that is null
    // or not given keeps its value, so the 3 from the second case stays to the end.
    const std::vector<Case> cases{
        {{{"max_total_threads", 500}}, "0", "200"},
        {{{"max_parallel_accounts", 3}, {"max_total_threads", -1}}, "3", "0"},
        {{{"max_parallel_accounts", nullptr}, {"max_total_threads", 4}}, "3", "4"},
        {{}, "3", "4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post("/api/accounts/limits", c.body).status, 200);
        EXPECT_EQ(db::get_setting("max_parallel_accounts"), c.parallel);
        EXPECT_EQ(db::get_setting("max_total_threads"), c.total);
    }
    // A fraction is refused, not rounded.
    EXPECT_EQ(post("/api/accounts/limits", {{"max_total_threads", 1.5}}).status, 422);

    // The mode is compared exactly, and what does not match becomes rotate instead of being
    // refused, as the capital letter shows.
    const std::vector<std::pair<std::string, std::string>> modes{
        {"sequential", "sequential"}, {"Sequential", "rotate"}, {"", "rotate"}};
    for (const auto& [given, stored] : modes) {
        EXPECT_EQ(post("/api/accounts/mode", {{"mode", given}}).status, 200);
        EXPECT_EQ(db::get_setting("account_mode"), stored) << given;
    }
    // Leaving the mode out is refused, in contrast to giving an unknown one.
    EXPECT_EQ(post("/api/accounts/mode", json::object{}).status, 422);
    EXPECT_EQ(list().at("mode"), "rotate");
}

TEST_F(AccountRoutes, DeleteEndsContinuationsFreesQueuedTasksAndClosesTheBrowser) {
    const std::string id = add_account("A");
    const std::string other = add_account("B");
    const std::string project = add_project("P");
    // Gives each task an account and a conversation, so that the checks below can tell which tasks
    // lose these and which keep them.
    const auto task_of = [&](const std::string& account, db::Fields extra) {
        extra.emplace_back("account_id", account);
        extra.emplace_back("session_id", test::kConversation);
        return add_task(project, "x", std::move(extra));
    };
    const std::string cont_queued =
        task_of(id, {{"status", "queued"}, {"cont_session", test::kEarlier}});
    const std::string cont_stopped =
        task_of(id, {{"status", "stopped"}, {"cont_session", test::kEarlier}});
    const std::string queued = task_of(id, {{"status", "queued"}});
    const std::string done = task_of(id, {{"status", "done"}});
    const std::string idle = task_of(id, {{"status", "idle"}});
    const std::string others = task_of(other, {{"status", "queued"}});
    // A browser is running for the account.
    on_loop([&] { runner().client(id); });
    // The fake needs a page session for there to be a browser that the deletion has to close.
    muse.give_page_session(id);

    const auto reply = call("DELETE", "/api/accounts/" + id, nullptr);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), (json::object{{"ok", true}}));
    // A continuation is bound to a conversation of the deleted account, and no other account can
    // take it over. It ends in an error, whether it was queued or stopped, and keeps the id of the
    // account it belonged to.
    for (const auto& t : {cont_queued, cont_stopped}) {
        EXPECT_EQ(task(t).text("status"), "error");
        EXPECT_EQ(task(t).text("message"), "Tài khoản của hội thoại gốc đã bị xoá");
        EXPECT_EQ(task(t).text("account_id"), id);
    }
    EXPECT_EQ(task(queued).text("status"), "queued");
    // A plain queued task can run elsewhere, so it stays queued and gives up both account and
    // conversation. Keeping the account would tie it to one that no longer exists.
    EXPECT_TRUE(task(queued).at("account_id").is_null());
    EXPECT_TRUE(task(queued).at("session_id").is_null());
    // Tasks that are not waiting to run keep the deleted account's id and conversation as their
    // record.
    EXPECT_EQ(task(done).text("account_id"), id);
    EXPECT_EQ(task(done).text("session_id"), test::kConversation);
    EXPECT_EQ(task(idle).text("account_id"), id);
    EXPECT_EQ(task(others).text("account_id"), other);
    EXPECT_FALSE(db::one("SELECT id FROM accounts WHERE id=?", {id}));
    const auto calls = muse.calls(id);
    // The browser is closed and its client shut down; both calls must have been made by the time
    // the reply arrives.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "close"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "shutdown"), calls.end());
    EXPECT_FALSE(on_loop([&] { return runner().has_client(id); }));
    // Deleting an account that does not exist is answered like a successful deletion.
    EXPECT_EQ(call("DELETE", "/api/accounts/nobody", nullptr).status, 200);
}

TEST_F(AccountRoutes, DeleteCancelsTheAccountsLoginAndOperationsBeforeClosingIt) {
    // Logins look every 30 ms and wait 9 s for the user.
    util::clock::set_scale(0.01);
    const std::string id = add_account("A");
    const std::string other = add_account("B");
    muse.ready_after_polls(id, 0);
    muse.ready_after_polls(other, 0);
    ASSERT_EQ(post("/api/accounts/" + id + "/login", nullptr).status, 200);
    // The account now has both kinds of work, a tracked login and a login run as an operation, and
    // the deletion has to end each of them.
    on_loop([&] { runner().spawn_op(id, runner().login(id)); });
    ASSERT_EQ(post("/api/accounts/" + other + "/login", nullptr).status, 200);
    // Several recorded calls show that the work on this account is under way, so the deletion
    // meets it in the middle and not before it starts.
    ASSERT_TRUE(wait_until(
        [&] { return muse.calls(id).size() > 3 && account(other).text("status") == "checking"; }));

    ASSERT_EQ(call("DELETE", "/api/accounts/" + id, nullptr).status, 200);
    // There is no wait here: the login must be done, the operations gone and the client removed
    // when the reply comes.
    EXPECT_TRUE(on_loop([&] {
        return runner().account_tasks().login(id).done() &&
               runner().account_tasks().running(id) == 0 && !runner().has_client(id);
    }));
    // Nothing of the account's comes back: no page call and no new client.
    const auto calls = muse.calls(id).size();
    const int clients = muse.clients_made();
    // A login looks every 30 ms at this clock scale, so 200 ms would give a survivor about six
    // chances to be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(muse.calls(id).size(), calls);
    EXPECT_EQ(muse.clients_made(), clients);
    EXPECT_FALSE(on_loop([&] { return runner().has_client(id); }));
    // The other account's login goes on to its end.
    EXPECT_TRUE(wait_until([&] { return account(other).text("status") == "logged_out"; }));
}

TEST_F(AccountRoutes, DeleteWhileTheQueueRunsLeavesNothingOfTheAccountRunning) {
    // With one image thread, each account runs one task at a time, so the tasks are shared out and
    // A is busy when it is deleted.
    const std::string a = add_account("A", {{"image_threads", 1}});
    const std::string b = add_account("B", {{"image_threads", 1}});
    // Each generation takes 50 ms; A's browser takes a second to stop.
    muse.set_default(test::files({test::video_file()}, 50));
    muse.slow_stop(a, 1000);
    const std::string project = add_project("P");
    for (int i = 0; i < 8; ++i)
        add_task(project, "ảnh " + std::to_string(i), {{"status", "queued"}});
    set_dispatching(true);
    // Each entry of the active runs carries its account id as the first part of its value, and the
    // count is taken on the loop because runs start and end there.
    const auto runs_on = [&](const std::string& id) {
        return on_loop([&] {
            const auto& meta = runner().active().meta();
            return std::count_if(meta.begin(), meta.end(),
                                 [&](const auto& run) { return run.second.first == id; });
        });
    };
    ASSERT_TRUE(wait_until([&] { return runs_on(a) == 1; }));

    ASSERT_EQ(call("DELETE", "/api/accounts/" + a, nullptr).status, 200);
    // The deletion must not answer before A's run has ended, even with a browser that is slow to
    // stop.
    EXPECT_EQ(runs_on(a), 0);
    EXPECT_FALSE(on_loop([&] { return runner().has_client(a); }));
    const auto calls = muse.calls(a).size();
    const int clients = muse.clients_made();
    // Tasks that A finished keep its id, and the ones it gave up do not, so this is A's final
    // share.
    const auto done_by_a = count("SELECT COUNT(*) AS n FROM tasks WHERE account_id=?", {a});

    // Every other task, the one A was running included, is done by B.
    ASSERT_TRUE(wait_until(
        [&] { return count("SELECT COUNT(*) AS n FROM tasks WHERE status='done'") == 8; }));
    // The shares must add up to all eight tasks: if A finished 2, B must have 6. A task lost or
    // done twice would break the sum.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tasks WHERE account_id=?", {b}), 8 - done_by_a);
    // A stayed silent while B worked through the rest, so the dispatcher did not pick the deleted
    // account again.
    EXPECT_EQ(muse.calls(a).size(), calls);
    EXPECT_EQ(muse.clients_made(), clients);
    EXPECT_FALSE(on_loop([&] { return runner().has_client(a); }));
}

}  // namespace
}  // namespace corvane::api
