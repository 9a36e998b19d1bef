#pragma once

#include "platform/process.hpp"
#include "simulator.hpp"
#include "support/engine_env.hpp"
#include "support/http_client.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

// The packaged program in a temporary install folder, working one Muse account against a
// simulator of its own, in real Chromium (the browser control's test stand-in). The account's
// browser is started and signed in to the simulator before the program starts; the program
// finds it running and takes it over, as it does after a restart.
class ProgramTest : public BrowserTest {
protected:
    static constexpr const char* kAccount = "0a1b2c3d4e5f";
    static constexpr const char* kSimAccount = "an";

    void SetUp() override;
    void TearDown() override;

    // Starts the program and waits until its local API answers.
    void start_program();
    // Ends the program at once, as a crash or a power cut would.
    void kill_program();
    // Ends the program as closing it does (its shut-down hook runs); false when it does not
    // end in time.
    bool close_program();

    HttpReply post(const std::string& target, const boost::json::value& body) const;
    HttpReply get(const std::string& target) const;
    boost::json::value control(const std::string& op, boost::json::value body) const;
    // The simulator's request log entries of one kind.
    std::vector<boost::json::object> logged(const std::string& op) const;

    // A new project through the API; gives its id.
    std::string add_project(const std::string& name) const;
    // The project's tasks, in number order.
    std::vector<boost::json::object> tasks_of(const std::string& project_id) const;
    // Polls until `done` holds; false when it still does not after `limit`.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(120));

    std::filesystem::path outputs() const { return install_ / "outputs"; }

    int port_ = 0;
    std::unique_ptr<musesim::Simulator> sim_;
    std::unique_ptr<platform::Process> program_;

private:
    void start_account_browser();
};

}  // namespace corvane::test
