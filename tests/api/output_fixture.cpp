/*
 * Sets up a server test around an output folder and the database rows that point into it. SetUp
 * creates the folder and records it as the output_dir setting, and start then serves either a
 * hand-built app or the full one. Tests add files and tasks, send requests, and read the results
 * back from the database and the activity log.
 */
#include "output_fixture.hpp"

#include "api/character_routes.hpp"
#include "api/library_routes.hpp"
#include "api/local_api.hpp"
#include "api/local_media_routes.hpp"
#include "api/merge_routes.hpp"
#include "api/refs_routes.hpp"
#include "api/save_open_routes.hpp"
#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "merger/merge_job.hpp"
#include "util/json_text.hpp"

#include <boost/json/parse.hpp>

#include <thread>

namespace corvane::test {

namespace fs = std::filesystem;

void OutputApiTest::SetUp() {
    ServerTest::SetUp();
    root_ = install_.path() / "outputs";
    fs::create_directories(root_);
    db::set_setting("output_dir", root_.string());
}

void OutputApiTest::TearDown() {
    merger::stop_all();
    ServerTest::TearDown();
}

void OutputApiTest::start(bool full) {
    if (full) {
        // Held in a member so that the services outlive this call while the server uses them. This
        // branch passes neither hooks_ nor desktop_, so tests that rely on those need the smaller
        // app.
        services_.emplace(runtime().loop);
        serve(api::make_app({services_->runner, services_->tasks, runtime().workers.get_executor(),
                             runtime().frames.get_executor()}));
        return;
    }
    api::App app;
    // The co_return makes each lambda a coroutine that finishes at once; this app has no work of
    // its own at either end.
    app.startup = []() -> boost::asio::awaitable<void> { co_return; };
    app.shutdown = []() -> boost::asio::awaitable<void> { co_return; };
    api::add_refs_routes(app.router, hooks_);
    api::add_local_media_routes(
        app.router, {runtime().workers.get_executor(), runtime().frames.get_executor()});
    api::add_merge_routes(app.router);
    api::add_character_routes(app.router);
    api::add_library_routes(app.router);
    api::add_save_open_routes(app.router, {hooks_, desktop_});
    serve(std::move(app));
}

HttpReply OutputApiTest::post(const std::string& target, const boost::json::value& body) const {
    return client().post(target, util::json_text(body, util::kJsonCompact));
}

fs::path OutputApiTest::put(const std::string& rel, const std::string& content) {
    // rel must be relative: joining an absolute path would replace root_ altogether.
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    return path;
}

std::string OutputApiTest::add_project(const std::string& name) {
    const std::string id = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {id, name, 1.0});
    return id;
}

std::string OutputApiTest::add_task(const std::string& project,
                                    const std::vector<std::string>& outputs,
                                    const std::string& status, const std::string& kind,
                                    double updated_at) {
    const std::string id = db::new_id();
    // MAX without GROUP BY gives one row even for a project with no tasks, with m null. The first
    // task thus gets 0 + 1 = 1, and one added after seq 3 gets 4.
    const auto top = db::one("SELECT MAX(seq) m FROM tasks WHERE project_id=?", {project});
    boost::json::array list;
    for (const auto& out : outputs)
        list.emplace_back(out);
    // The outputs go in as the text of a JSON array, which outputs_of parses back. updated_at
    // fills both time columns.
    db::x(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, outputs, "
        "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
        {id, project, top->opt_integer("m").value_or(0) + 1, kind, "p " + id, "9:16", status,
         util::json_text(list, util::kJsonAscii), updated_at, updated_at});
    return id;
}

std::vector<std::string> OutputApiTest::outputs_of(const std::string& task) const {
    // The id must belong to a stored task, since the row is read straight away.
    const auto row = db::one("SELECT outputs FROM tasks WHERE id=?", {task});
    std::vector<std::string> out;
    const auto list = boost::json::parse(row->text("outputs"));
    for (const auto& v : list.as_array())
        out.emplace_back(v.as_string());
    return out;
}

std::vector<std::string> OutputApiTest::log_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : db::logs_since(0, 5000))
        lines.push_back(line.text);
    return lines;
}

bool OutputApiTest::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    // A steady clock keeps the limit unaffected by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Checked only after done() has failed, so the condition is tried at least once, even with
        // a limit of zero.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace corvane::test
