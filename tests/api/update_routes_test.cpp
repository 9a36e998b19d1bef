// The update control routes of a packaged install, against a signed update server of the
// test's own: check, status, download with progress, apply with the restart and the quit hook,
// and the refusals.
#include "api/update_routes.hpp"
#include "api/hooks.hpp"
#include "db/activity_log.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "fake_muse.hpp"
#include "support/server_fixture.hpp"
#include "support/update_fixture.hpp"
#include "util/clock.hpp"
#include "util/gzip.hpp"

#include <boost/json/serialize.hpp>

#include <future>
#include <optional>
#include <thread>

namespace corvane::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Drives the update routes over HTTP while a second local server hands out the manifest and the
// files. The fixture opens the store, builds the updater and the runner, and gives both to the
// routes together with the hooks before serving starts. A test publishes a version and walks
// through check, download and apply in that order, since a step is refused until the one before
// has succeeded. Results are read back from the status route, the installed files and the quit
// hook. The store and the clock's scale are process-wide, so tear-down resets them once the server
// has stopped.
class UpdateRoutes : public test::UpdateTest {
protected:
    void SetUp() override {
        db::open(paths::get().DB_FILE);
        updater_.emplace(config());
        // The runner lives on the served app's own loop, so it has to be built before serve()
        // hands over the app whose startup starts it.
        runner_.emplace(served_.runtime().loop, muse_.factory());
        App app;
        app.startup = [this]() -> boost::asio::awaitable<void> {
            runner_->start();
            co_return;
        };
        app.shutdown = [this] { return runner_->shutdown(); };
        add_update_routes(app.router, {*updater_, *runner_, hooks_});
        served_.serve(std::move(app));
    }

    void TearDown() override {
        // The server stops first: its shutdown hook ends the runner, which still needs the open
        // store and the scaled clock.
        EXPECT_TRUE(served_.stop(30s));
        util::clock::set_scale(1);
        db::detach();
    }

    json::value status() const { return served_.client().get("/api/update/status").json(); }
    test::HttpReply post(const std::string& target) const {
        return served_.client().post(target, "");
    }
    static std::string detail(const test::HttpReply& reply) {
        return std::string(reply.json().at("detail").as_string());
    }
    std::size_t requests_for(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& request : server_.http.requests())
            n += request.target == target;
        return n;
    }
    // Polls the status route until `done` holds for it; its last answer.
    json::object status_until(const std::function<bool(const json::object&)>& done) const {
        // The limit is 60 s of real time, whatever the clock's scale. The loop body runs at least
        // once, and after a timeout the last answer is returned all the same, so callers have to
        // check the state again.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        json::object seen;
        do {
            seen = status().as_object();
        } while (!done(seen) && std::chrono::steady_clock::now() < give_up);
        return seen;
    }
    // An error counts as settled too, so a failed download ends the polling at once instead of
    // using up the 60 s.
    static bool settled(const json::object& status) {
        return status.at("state") == "ready" || status.at("state") == "error";
    }
    // Checks and downloads through the routes, until the update is ready.
    void stage_through_routes() {
        // The check comes first because a download is refused until a check has found a version. A
        // failing ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(served_.client().get("/api/update/check").status, 200);
        ASSERT_EQ(post("/api/update/download").status, 200);
        const auto seen = status_until(settled);
        ASSERT_EQ(seen.at("state"), "ready") << json::serialize(seen);
    }

    test::FakeMuse muse_;
    Hooks hooks_;
    std::optional<updater::Updater> updater_;
    std::optional<worker::Runner> runner_;
    test::ServedApp served_;
};

TEST_F(UpdateRoutes, CheckDownloadApplyRestartAndQuit) {
    install_program();
    const std::string new_program = installed(kProgram) + "\nbuild 0.3.23";
    publish("0.3.23", {{kProgram, new_program}}, "Bản 0.3.23");

    // Compared as raw text, which also pins the order of the keys and the form of the numbers:
    // `checked_at` is 0.0, not 0, before the first check.
    EXPECT_EQ(served_.client().get("/api/update/status").body,
              R"({"state":"idle","progress":0,"message":"","checked_at":0.0,"version":null,)"
              R"("notes":"","current":"0.3.22"})");
    EXPECT_EQ(detail(post("/api/update/download")), "Chưa có bản mới để tải");
    EXPECT_EQ(detail(post("/api/update/apply")), "Chưa tải xong bản cập nhật");

    const auto checked = served_.client().get("/api/update/check");
    ASSERT_EQ(checked.status, 200) << checked.body;
    // The size is the unpacked length of the one published file, not the length of its .gz.
    EXPECT_EQ(checked.body, R"({"ok":true,"available":true,"current":"0.3.22","version":"0.3.23",)"
                            R"("notes":"Bản 0.3.23","size":)" +
                                std::to_string(new_program.size()) + "}");
    auto after_check = status().as_object();
    EXPECT_EQ(after_check.at("version"), "0.3.23");
    EXPECT_EQ(after_check.at("notes"), "Bản 0.3.23");
    EXPECT_GT(after_check.at("checked_at").as_double(), 0);
    EXPECT_FALSE(after_check.contains("latest"));

    // The program file stops half way until the status route has shown that half.
    const std::string file_target = "/files/" + test::sha256_hex(new_program) + ".gz";
    const std::string packed = util::gzip(new_program);
    // Replaces the published answer: the first half of the packed bytes goes out, then the reply
    // waits at the gate named "half" until the test opens it.
    server_.serve(file_target, test::Reply{200, {}, packed, false, packed.size() / 2, "half"});
    ASSERT_EQ(post("/api/update/download").status, 200);
    // Whole-number percent, rounded down, multiplying before dividing: for 101 packed bytes, 50 *
    // 100 / 101 gives 49; an even size gives 50.
    const auto expected = static_cast<std::int64_t>(packed.size() / 2 * 100 / packed.size());
    const auto half = status_until([&](const json::object& s) {
        // The poll accepts more than the expected percentage, so that an overshoot fails the exact
        // comparison below right away instead of polling until the time limit.
        return s.at("state") == "downloading" && s.at("progress").as_int64() >= expected;
    });
    EXPECT_EQ(half.at("state"), "downloading");
    EXPECT_EQ(half.at("progress").as_int64(), expected);
    // A second request while it runs starts nothing new.
    EXPECT_EQ(post("/api/update/download").body, R"({"ok":true})");
    server_.http.open_gate("half");
    const auto ready = status_until(settled);
    ASSERT_EQ(ready.at("state"), "ready") << json::serialize(ready);
    EXPECT_EQ(ready.at("progress"), 100);
    // One request in all shows that the second download post, answered with ok, did not fetch the
    // file again.
    EXPECT_EQ(requests_for(file_target), 1u);

    std::promise<void> quit;
    // The hook has to be in place before the apply, which calls it later, after the answer. A
    // promise takes one value, so a second call of the hook would throw.
    hooks_.set_quit_app([&quit] { quit.set_value(); });
    util::clock::set_scale(0.05);
    runner_->queue_changed();
    // Started before the request, so the measured time includes the whole delay and the lower
    // bound below cannot fail merely because the answer was slow.
    const util::clock::Stopwatch applying;
    const auto applied = post("/api/update/apply");
    ASSERT_EQ(applied.body, R"({"ok":true})");
    ASSERT_EQ(quit.get_future().wait_for(60s), std::future_status::ready);
    // Not before the answer's 0.8 s had passed, as the program's waits count them.
    EXPECT_GE(applying.seconds(), QUIT_DELAY);
    EXPECT_FALSE(runner_->dispatching());
    EXPECT_EQ(installed(kProgram), new_program);
    // The restarted program writes this record on its own time, so the test waits for it. It shows
    // the full program path, the extra argument, the install folder as working directory and a
    // session of its own.
    EXPECT_EQ(wait_for_restart_record(),
              "arg=" + (install_.path() / kProgram).string() +
                  "\narg=--after-update\ncwd=" + install_.path().string() + "\nown_session=1\n");
    EXPECT_EQ(db::logs_since(0, 10).back().text, "[CẬP NHẬT] Đã cài bản mới, đang mở lại app…");
}

TEST_F(UpdateRoutes, AManifestThatCannotBeFetchedIsA502WithItsText) {
    server_.serve("/latest-linux.json", test::Reply{503, {}, "busy"});
    // The expected text comes from a second updater with the same configuration, so the test
    // checks that the route passes the reason on without fixing its wording here.
    const std::string text = test::error_text([&] { updater::Updater(config()).check(); });
    const auto reply = served_.client().get("/api/update/check");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(detail(reply), "Không kiểm tra được bản mới: " + text);
}

// The manifest's 10 seconds hold for the whole answer, however steadily it trickles in.
TEST_F(UpdateRoutes, ATricklingManifestIsA502OnceTheDeadlineHasPassed) {
    // At this scale the 10 seconds pass in about 3 real ones, while the message still names the
    // unscaled limit.
    util::clock::set_scale(0.3);
    const test::Reply trickling = test::trickling_reply(1000, "{}", 100ms);
    server_.serve("/latest-linux.json", trickling);
    const auto reply = served_.client().get("/api/update/check");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(detail(reply), "Không kiểm tra được bản mới: Quá 10 giây chưa tải xong từ localhost");
    EXPECT_EQ(status().at("version"), nullptr);
}

TEST_F(UpdateRoutes, AFailedApplyIs500LeavesDispatchingOffAndMayBeTriedAgain) {
    install_program();
    publish("0.3.23", {{kProgram, installed(kProgram)}, {"c/c.so", "new c"}});
    stage_through_routes();
    const std::string staged = json::serialize(status());
    // A plain file named `c` stands where the folder for `c/c.so` has to go, which makes the
    // replacement fail after a complete download.
    install_file("c", "a file where the update needs a folder");
    runner_->queue_changed();
    hooks_.set_quit_app([] { ADD_FAILURE() << "a failed update must not close the program"; });

    const auto reply = post("/api/update/apply");
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(detail(reply).starts_with("Không thay được file: ")) << reply.body;
    EXPECT_FALSE(runner_->dispatching());
    EXPECT_EQ(installed("c"), "a file where the update needs a folder");
    // The download is still whole: the state says so, and once the way is clear a second
    // try installs it without downloading again.
    EXPECT_EQ(json::serialize(status()), staged);

    std::filesystem::remove(install_.path() / "c");
    std::promise<void> quit;
    hooks_.set_quit_app([&quit] { quit.set_value(); });
    util::clock::set_scale(0.05);
    EXPECT_EQ(post("/api/update/apply").body, R"({"ok":true})");
    ASSERT_EQ(quit.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(installed("c/c.so"), "new c");
    // The record is not compared here; waiting for it ensures that the restarted program has run
    // before the test ends.
    wait_for_restart_record();
}

TEST_F(UpdateRoutes, AnActiveTaskRunHoldsTheUpdateBack) {
    install_program();
    const std::string old_program = installed(kProgram);
    publish("0.3.23", {{kProgram, old_program + "\nbuild 0.3.23"}});
    stage_through_routes();

    // One task that Muse never finishes, run by the dispatcher.
    util::clock::set_scale(0.01);
    muse_.set_default(test::never_ends());
    db::x("INSERT INTO accounts(id, seq, name, created_at) VALUES('acc1', 1, 'An', 1)");
    db::x("INSERT INTO projects(id, name, created_at) VALUES('p1', 'Dự án', 1)");
    db::x(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
        "updated_at) VALUES('t1', 'p1', 1, 'image', 'mèo', '9:16', 'idle', 1, 1)");
    runner_->run({"t1"});
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (runner_->active_count() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(runner_->active_count(), 1u);

    const auto reply = post("/api/update/apply");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detail(reply), "Đang có tác vụ chạy — bấm Dừng hoặc đợi chạy xong rồi cập nhật");
    // Unlike a failed apply, this refusal comes before dispatching is switched off, so the running
    // task's queue carries on.
    EXPECT_TRUE(runner_->dispatching());
    EXPECT_EQ(installed(kProgram), old_program);
}

}  // namespace
}  // namespace corvane::api
