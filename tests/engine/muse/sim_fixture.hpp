#pragma once

#include "simulator.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

// The simulator's request log entries of one kind.
std::vector<boost::json::object> log_entries(musesim::Simulator& sim, const std::string& op);

// A Muse simulator of its own, with its state in a temporary folder, reached over HTTP as the
// page reaches it.
class SimulatorTest : public ::testing::Test {
protected:
    SimulatorTest();

    // Stops the simulator and starts it again on the same port and state folder.
    void restart();

    // A request as the page sends it: to the service's host name, with the session cookie.
    HttpReply call(const std::string& method, const std::string& target,
                   const boost::json::value& body = nullptr) const;
    HttpReply call_as(const std::string& cookie, const std::string& method,
                      const std::string& target, const boost::json::value& body = nullptr) const;

    boost::json::value control(const std::string& op, const boost::json::value& body) const;
    // Signs the account in and makes its session the one call() uses.
    void sign_in(const std::string& account);
    // Sets the account's settings through the control API.
    void configure(boost::json::object settings) const;
    // A new conversation holding `text`; gives its id.
    std::string start_thread(const std::string& text);
    // Waits until the conversation is no longer running; gives its result.
    boost::json::object finished(const std::string& id) const;
    // The bytes of a workspace file, read through the page's file handles.
    std::string read_whole(const std::string& path) const;
    // The request log entries of one kind.
    std::vector<boost::json::object> logged(const std::string& op) const;

    TempDir state_;
    std::unique_ptr<musesim::Simulator> sim_;
    std::string cookie_;
    std::string account_ = "an";
};

}  // namespace corvane::test
