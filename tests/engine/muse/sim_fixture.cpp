/*
 * Drives a simulator in the test's own process through two channels: HTTP requests addressed the
 * way a browser addresses them, and direct control calls that set up state and read the log.
 * Signing in stores the account and session cookie that later requests and settings use, so it
 * comes before requests that need a session. The conversation helpers report failures through
 * gtest expectations, which let the test run on.
 */
#include "sim_fixture.hpp"

#include "support/engine_env.hpp"
#include "util/json_text.hpp"

#include <boost/json/serialize.hpp>

namespace corvane::test {

namespace json = boost::json;

namespace {

musesim::Options options_in(const std::filesystem::path& dir, int port = 0) {
    musesim::Options options;
    options.state_dir = dir;
    options.port = port;
    return options;
}

}  // namespace

std::vector<json::object> log_entries(musesim::Simulator& sim, const std::string& op) {
    std::vector<json::object> entries;
    const json::value log = sim.control("log", json::object{});
    for (const auto& entry : log.at("entries").as_array()) {
        if (entry.at("op").as_string() == op) entries.push_back(entry.as_object());
    }
    return entries;
}

// state_ is declared before sim_, so the folder exists before the simulator starts in it and is
// destroyed after the simulator is gone.
SimulatorTest::SimulatorTest()
    : sim_(std::make_unique<musesim::Simulator>(options_in(state_ / "sim"))) {}

void SimulatorTest::restart() {
    const int port = sim_->port();
    // The old simulator must be gone before the new one takes the same port and folder, and its
    // port has to be read before the pointer is cleared.
    sim_.reset();
    sim_ = std::make_unique<musesim::Simulator>(options_in(state_ / "sim", port));
}

HttpReply SimulatorTest::call_as(const std::string& cookie, const std::string& method,
                                 const std::string& target, const json::value& body) const {
    HttpClient::Headers headers = {{"Host", "muse.localhost:" + std::to_string(sim_->port())}};
    if (!cookie.empty()) headers.emplace_back("Cookie", "muse_sid=" + cookie);
    const std::string text = body.is_null() ? "" : util::json_text(body, util::kJsonCompact);
    return HttpClient(sim_->port()).send(method, target, text, headers);
}

HttpReply SimulatorTest::call(const std::string& method, const std::string& target,
                              const json::value& body) const {
    return call_as(cookie_, method, target, body);
}

json::value SimulatorTest::control(const std::string& op, const json::value& body) const {
    return sim_->control(op, body);
}

void SimulatorTest::sign_in(const std::string& account) {
    account_ = account;
    cookie_ =
        std::string(control("sign-in", json::object{{"account", account}}).at("value").as_string());
}

void SimulatorTest::configure(json::object settings) const {
    // Overwrites a name given by the caller, so the settings land on the signed-in account.
    settings["name"] = account_;
    control("account", settings);
}

std::string SimulatorTest::start_thread(const std::string& text) {
    // The text doubles as the nonce, so a repeated text repeats the nonce too.
    const auto reply = call("POST", "/api/threads", json::object{{"text", text}, {"nonce", text}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::string(reply.json().at("id").as_string());
}

json::object SimulatorTest::finished(const std::string& id) const {
    json::object result;
    const bool done = eventually([&] {
        result = call("GET", "/api/threads/" + id).json().as_object();
        return result.at("status") != "running";
    });
    // After a timeout the last answer, still running, is what the caller gets.
    EXPECT_TRUE(done) << "the conversation is still running";
    return result;
}

std::string SimulatorTest::read_whole(const std::string& path) const {
    const auto opened = call("POST", "/api/files/open", json::object{{"path", path}}).json();
    const std::string handle = std::to_string(opened.at("handle").as_int64());
    // The length comes from the open answer, not from the conversation's media list, whose size a
    // test can falsify.
    const auto size = opened.at("size").as_int64();
    const auto bytes =
        call("GET", "/api/files/" + handle + "?offset=0&length=" + std::to_string(size));
    call("POST", "/api/files/" + handle + "/close");
    return bytes.body;
}

std::vector<json::object> SimulatorTest::logged(const std::string& op) const {
    return log_entries(*sim_, op);
}

}  // namespace corvane::test
