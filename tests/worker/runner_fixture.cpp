/*
 * Runs the worker on an event loop thread of its own against a temporary database, while the test
 * thread adds rows, drives the dispatcher and polls for results. Set-up prepares the store, time
 * scale, key file and statistics before the thread starts, and tear-down ends the thread before
 * undoing them. A test either lets the started loop drain the queue or launches tasks by hand with
 * single passes. Rows are inserted with plain values first, then overwritten by the fields a test
 * passes.
 */
#include "runner_fixture.hpp"

#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "platform/secrets.hpp"
#include "stats/stats.hpp"
#include "util/clock.hpp"

namespace corvane::test {

void RunnerTest::SetUp() {
    StoreTest::SetUp();
    util::clock::set_scale(kTimeScale);
    platform::secrets::use_key_file(install_.path() / "key" / "secret.key");
    stats::init();
    set("output_dir", (install_.path() / "out").string());
    // The guard must exist before the thread starts, or run() would return at once for lack of
    // work.
    work_.emplace(loop_.get_executor());
    thread_ = std::thread([this] { loop_.run(); });
}

void RunnerTest::TearDown() {
    work_.reset();
    // Dropping the guard is not enough when a run never ends; stop makes run() return with work
    // still pending.
    loop_.stop();
    // The store may close only after this join, since handlers on the loop use the database.
    if (thread_.joinable()) thread_.join();
    platform::secrets::use_key_file({});
    util::clock::set_scale(1);
    StoreTest::TearDown();
}

bool RunnerTest::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool RunnerTest::idle() {
    // Dispatching can be off while runs are still finishing, as after a pause, so both are
    // checked. The runs are looked at on the loop thread, which changes them.
    return !runner.dispatching() && on_loop([this] { return runner.active().empty(); });
}

bool RunnerTest::run_queue() {
    // The loop is started once per test; later calls only wake it.
    if (!started_) {
        on_loop([this] { runner.start(); });
        started_ = true;
    }
    runner.queue_changed();
    return wait_until([this] { return idle(); });
}

void RunnerTest::pass() {
    on_loop([this] { runner._dispatch(); });
}

std::string RunnerTest::add_project(const std::string& name) {
    const std::string id = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?, ?, ?)", {id, name, 1.0});
    return id;
}

std::string RunnerTest::add_account(const std::string& name, int image_threads, int video_threads,
                                    db::Fields extra) {
    // Ids follow the order of adding, acc1, acc2 and so on, and tests name accounts by them.
    const std::string id = "acc" + std::to_string(next_account_);
    db::x(
        "INSERT INTO accounts(id, seq, name, image_threads, video_threads, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?)",
        {id, next_account_++, name, image_threads, video_threads, 1.0});
    db::update("accounts", id, std::move(extra));
    return id;
}

std::string RunnerTest::add_task(const std::string& project, const std::string& kind,
                                 const std::string& prompt, db::Fields extra) {
    const std::string id = db::new_id();
    // seq counts across all projects of a test, so the third task added gets 3 even when it is the
    // first in its project.
    db::x(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, message, "
        "created_at, updated_at) VALUES(?, ?, ?, ?, ?, '9:16', 'queued', 'Chờ chạy', ?, ?)",
        {id, project, next_seq_++, kind, prompt, 1000.0, 1000.0});
    db::update("tasks", id, std::move(extra));
    return id;
}

db::Row RunnerTest::task(const std::string& id) const {
    // The row must exist, because the result is dereferenced directly.
    return *db::one("SELECT * FROM tasks WHERE id=?", {id});
}

db::Row RunnerTest::account(const std::string& id) const {
    return *db::one("SELECT * FROM accounts WHERE id=?", {id});
}

std::vector<std::string> RunnerTest::log_lines() const {
    std::vector<std::string> lines;
    for (auto& line : db::logs_since(0, 100000))
        lines.push_back(line.text);
    return lines;
}

int RunnerTest::log_count(const std::string& part) const {
    int n = 0;
    // Adds one for each matching line, however often the text occurs in it.
    for (const auto& line : log_lines())
        n += line.find(part) != std::string::npos;
    return n;
}

void RunnerTest::set(const std::string& key, const std::string& value) {
    db::set_setting(key, value);
}

}  // namespace corvane::test
