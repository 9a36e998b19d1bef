/*
 * Runs the packaged program as a child process while the simulator, the database connection and
 * the temporary install folder belong to the test itself. SetUp prepares those and a signed-in
 * browser, but leaves the program stopped, so a test can still set faults, settings or characters
 * first. start_program stores a new port in port_, which get and post read, so requests work only
 * after it. The program can be ended and started again within one test, and the simulator keeps
 * its log and rules across that.
 */
#include "program_fixture.hpp"

#include "db/schema.hpp"
#include "db/store.hpp"
#include "engine/chrome.hpp"
#include "muse_fixture.hpp"
#include "paths.hpp"
#include "sim_fixture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>

#include <thread>

namespace corvane::test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The order matters: the simulator needs its account before the browser signs in to it, and the
// account row is there before a browser is started for its id.
void ProgramTest::SetUp() {
    BrowserTest::SetUp();
    musesim::Options options;
    options.state_dir = install_ / "muse-sim";
    sim_ = std::make_unique<musesim::Simulator>(options);
    control("account", json::object{{"name", kSimAccount}, {"run_seconds", 1}});

    fs::create_symlink(CORVANE_PACKAGED_PROGRAM, install_ / "corvane");
    db::open(paths::get().DB_FILE);
    db::x("INSERT INTO accounts(id, seq, name, created_at) VALUES(?, 1, 'Ánh', 1.0)", {kAccount});
    start_account_browser();
}

// The program goes first, by force if closing takes too long, because it still uses the database
// and the simulator that are taken down next.
void ProgramTest::TearDown() {
    if (program_ && !close_program()) kill_program();
    db::detach();
    sim_.reset();
    BrowserTest::TearDown();
}

void ProgramTest::start_account_browser() {
    engine::chrome::ChromeInstance browser(kAccount);
    run(browser.start());
    run(sign_in(browser, *sim_, kSimAccount));
}

void ProgramTest::start_program() {
    port_ = engine::chrome::free_port();
    program_ = std::make_unique<platform::Process>(platform::Command{
        .argv = {(install_ / "corvane").string(), "--server"},
        .env = {{"CORVANE_PORT", std::to_string(port_)},
                {"PIVRA_MUSE_URL", sim_->base_url()},
                {"XDG_CONFIG_HOME", (install_ / "config").string()}},
    });
    // A refused connection throws while the server is not yet listening, so an exception counts as
    // "not ready" and the poll goes on. After 10 seconds the program's own error output is shown.
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                return get("/api/status").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        10s))
        << program_->error_output();
}

// When the wait runs out, program_ is left set, so that TearDown can still kill the process.
bool ProgramTest::close_program() {
    ::kill(program_->pid(), SIGTERM);
    if (!program_->wait_for(10s)) return false;
    program_.reset();
    return true;
}

void ProgramTest::kill_program() {
    program_->kill();
    program_->wait();
    program_.reset();
}

HttpReply ProgramTest::post(const std::string& target, const json::value& body) const {
    return HttpClient(port_).post(target, json::serialize(body));
}

HttpReply ProgramTest::get(const std::string& target) const {
    return HttpClient(port_).get(target);
}

json::value ProgramTest::control(const std::string& op, json::value body) const {
    return sim_->control(op, std::move(body));
}

std::vector<json::object> ProgramTest::logged(const std::string& op) const {
    return log_entries(*sim_, op);
}

std::string ProgramTest::add_project(const std::string& name) const {
    return std::string(post("/api/projects", {{"name", name}}).json().at("id").as_string());
}

std::vector<json::object> ProgramTest::tasks_of(const std::string& project_id) const {
    std::vector<json::object> found;
    const json::value reply = get("/api/tasks?project_id=" + project_id).json();
    for (const auto& task : reply.at("tasks").as_array())
        found.push_back(task.as_object());
    return found;
}

bool ProgramTest::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Asks once more past the deadline, so a condition that came true during the last 200 ms
        // sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

}  // namespace corvane::test
