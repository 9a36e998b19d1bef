/*
 * Sets up the whole local API with a task runner that drives a fake Muse, and gives tests two ways
 * in: HTTP requests through call, and rows written straight to the database through the add_
 * helpers, which bypass the routes. SetUp builds the runner on the server's loop, the task service
 * on the runner and the app on both. TearDown stops the server before it frees them in reverse.
 */
#include "task_api_fixture.hpp"

#include "api/local_api.hpp"
#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "stats/stats.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <filesystem>
#include <thread>

namespace corvane::test {

namespace fs = std::filesystem;

void TaskApiTest::SetUp() {
    ServerTest::SetUp();
    util::clock::set_scale(kTimeScale);
    stats::init();
    db::set_setting("output_dir", (install_.path() / "out").string());
    db::set_setting("image_timeout", "100000");
    db::set_setting("video_timeout", "100000");
    // Video results: saving them involves no image library, whose own threads the
    // sanitizer cannot see into.
    muse.set_default(files({video_file()}));
    runner_ = std::make_unique<worker::Runner>(runtime().loop, muse.factory());
    tasks_ = std::make_unique<worker::TaskService>(*runner_);
    auto app = api::make_app(
        {*runner_, *tasks_, runtime().workers.get_executor(), runtime().frames.get_executor()});
    // Of the start-up hook's steps only the runner's plays a part here (the counts a finished
    // run records need stats::init above); the statistics reporter, left waiting, would
    // outlive the loop it waits on when the server goes.
    app.startup = [this]() -> boost::asio::awaitable<void> {
        runner_->start();
        co_return;
    };
    serve(std::move(app));
}

void TaskApiTest::TearDown() {
    // The server's shut-down hook stops the runner, which must outlive it.
    if (!server_thread().finished()) {
        EXPECT_TRUE(stop_server(std::chrono::seconds(30)));
    }
    tasks_.reset();
    runner_.reset();
    // The scale belongs to the process, not to this fixture, so a later test would inherit the
    // fast clock if it were not put back.
    util::clock::set_scale(1);
    ServerTest::TearDown();
}

HttpReply TaskApiTest::call(const std::string& method, const std::string& target,
                            const boost::json::value& body) const {
    return client().send(method, target, util::json_text(body, util::kJsonCompact));
}

std::string TaskApiTest::add_project(const std::string& name, double created_at) {
    const std::string id = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?, ?, ?)", {id, name, created_at});
    return id;
}

// The first account is "acc1" with seq 1: the id is built before the counter moves on in the
// braced list, which is evaluated left to right.
std::string TaskApiTest::add_account(const std::string& name, db::Fields extra) {
    const std::string id = "acc" + std::to_string(next_account_);
    db::x("INSERT INTO accounts(id, seq, name, created_at) VALUES(?, ?, ?, ?)",
          {id, next_account_++, name, 1.0});
    db::update("accounts", id, std::move(extra));
    return id;
}

// Both times start at 1000, so a test can tell an untouched row by its updated_at. Column names
// from `extra` are joined into the SQL text and must be real columns; a "seq" given there replaces
// the number taken from the counter.
std::string TaskApiTest::add_task(const std::string& project, const std::string& prompt,
                                  db::Fields extra) {
    const std::string id = db::new_id();
    db::x(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
        "updated_at) VALUES(?, ?, ?, 'image', ?, '9:16', 'idle', 1000, 1000)",
        {id, project, next_seq_++, prompt});
    // Written directly so that updated_at keeps its value.
    for (const auto& [column, value] : extra)
        db::x("UPDATE tasks SET " + column + "=? WHERE id=?", {value, id});
    return id;
}

// The row must exist, since the result is dereferenced unchecked.
db::Row TaskApiTest::task(const std::string& id) const {
    return *db::one("SELECT * FROM tasks WHERE id=?", {id});
}

// The query has to name its number "n", as in "SELECT COUNT(*) n FROM tasks".
std::int64_t TaskApiTest::count(const std::string& sql, const db::Args& args) const {
    return db::one(sql, args)->integer("n");
}

std::vector<std::string> TaskApiTest::log_lines() const {
    std::vector<std::string> lines;
    for (auto& line : db::logs_since(0, 100000))
        lines.push_back(line.text);
    return lines;
}

std::string TaskApiTest::file(const std::string& name, std::uintmax_t bytes) {
    const fs::path path = install_.path() / "files" / name;
    fs::create_directories(path.parent_path());
    write_file(path, "");
    fs::resize_file(path, bytes);
    return path.string();
}

bool TaskApiTest::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline uses the steady clock, which set_scale leaves alone.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool TaskApiTest::wait_running(const std::string& id) {
    return wait_until([&] {
        const auto row = task(id);
        // The status alone is not enough: the conversation id must be stored and the fake Muse
        // busy.
        return row.text("status") == "running" && !row.text_or_empty("session_id").empty() &&
               muse.running_now() > 0;
    });
}

}  // namespace corvane::test
