/*
 * Serves the local API inside the test process and gives the tests helpers that drive it over HTTP
 * and steer the simulator through its control calls. SetUp builds the server's runtime first, then
 * the runner, the task service and the app made from them; TearDown takes them apart in a matching
 * order. The file helpers share one path: an outcome is queued, a prompt is sent, and the history
 * is polled until the turn has ended.
 */
#include "browser_fixture.hpp"

#include "api/local_api.hpp"
#include "engine/muse/client.hpp"
#include "util/clock.hpp"

#include <boost/json/array.hpp>

#include <stdlib.h>

namespace corvane::test {

namespace json = boost::json;

void AllMediaBrowserTest::SetUp() {
    ProgramTest::SetUp();
    ::setenv("PIVRA_MUSE_URL", sim_->base_url().c_str(), 1);
    // The runner takes this runtime's loop and worker pool, so the server object has to exist
    // before it, though serving starts only once the app is built.
    served_.emplace();
    auto& runtime = served_->runtime();
    runner_ = std::make_unique<worker::Runner>(
        runtime.loop, engine::muse::muse_accounts(runtime.workers.get_executor()));
    tasks_ = std::make_unique<worker::TaskService>(*runner_);
    auto app = api::make_app(
        {*runner_, *tasks_, runtime.workers.get_executor(), runtime.frames.get_executor()});
    // Nothing of the start-up hook plays a part here; the shut-down hook closes the client.
    app.startup = []() -> boost::asio::awaitable<void> { co_return; };
    served_->serve(std::move(app));
    port_ = served_->client().port();
}

void AllMediaBrowserTest::TearDown() {
    // The app was made from the task service and the runner, and the task service from the runner,
    // so each goes before what it was built on.
    served_.reset();
    tasks_.reset();
    runner_.reset();
    ::unsetenv("PIVRA_MUSE_URL");
    ProgramTest::TearDown();
}

std::string AllMediaBrowserTest::am(std::string_view route, std::string_view rest) {
    // Appended piece by piece: g++ 12 warns falsely (array-bounds) on a chain of + here.
    std::string target = "/api/am/";
    target += route;
    target += "?account_id=";
    target += kAccount;
    target += rest;
    return target;
}

std::string AllMediaBrowserTest::send(const std::string& text) {
    const auto reply = post("/api/am/send", {{"account_id", kAccount}, {"text", text}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::string(reply.json().at("session_id").as_string());
}

json::object AllMediaBrowserTest::history(const std::string& session, int limit) const {
    const auto reply =
        get(am("history", "&session_id=" + session + "&limit=" + std::to_string(limit)));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().as_object();
}

// Gives an empty object when no file event was found, so a caller's at("path") then throws.
json::object AllMediaBrowserTest::image_file(std::int64_t bytes, std::int64_t size_lie) {
    json::object file{{"kind", "image"}, {"bytes", bytes}, {"size_lie", size_lie}};
    const auto found = conversation_files(json::array{file});
    return found.empty() ? json::object() : found.front();
}

std::vector<json::object> AllMediaBrowserTest::conversation_files(json::array files) {
    // Counted before `files` is moved into the outcome.
    const std::size_t wanted = files.size();
    json::object outcome{{"run", 0.2}, {"files", std::move(files)}};
    control("outcomes", json::object{{"account", kSimAccount}, {"outcomes", json::array{outcome}}});
    const std::string session = send("vẽ một bức tranh");
    std::vector<json::object> found;
    EXPECT_TRUE(wait_until([&] {
        const auto record = history(session);
        if (record.at("status") == "running") return false;
        // Each poll starts afresh; otherwise events seen by an earlier poll would be counted
        // twice.
        found.clear();
        for (const auto& event : record.at("events").as_array()) {
            if (event.as_object().contains("path")) found.push_back(event.as_object());
        }
        return found.size() == wanted;
    }));
    return found;
}

std::shared_ptr<allmedia::MediaCache> AllMediaBrowserTest::make_cache() {
    auto browser = std::make_shared<allmedia::MediaBrowser>(
        *runner_, served_->runtime().workers.get_executor(), [] { return util::clock::now(); });
    return std::make_shared<allmedia::MediaCache>(browser);
}

}  // namespace corvane::test
