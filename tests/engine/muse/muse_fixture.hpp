#pragma once

#include "engine/muse/client.hpp"
#include "sim_fixture.hpp"
#include "simulator.hpp"
#include "support/engine_env.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

// One account's Muse client against a simulator of its own, in real Chromium (the test
// stand-in of the browser control's tests). Time runs at its real pace unless a test scales
// the waits down.
// Signs the running browser in to the simulator as `account`, as its login page would.
boost::asio::awaitable<void> sign_in(engine::chrome::ChromeInstance& browser,
                                     musesim::Simulator& sim, std::string account);

// One page call whose answer goes to `answer`, for tasks started beside the test's own.
boost::asio::awaitable<void> page_call(engine::muse::MuseClient& client, std::string expression,
                                       boost::json::value& answer);

class MuseBrowserTest : public BrowserTest {
protected:
    static constexpr const char* kAccount = "0123456789ab";

    void SetUp() override;
    void TearDown() override;

    // Starts the account's browser and, unless told otherwise, signs it in to the simulator
    // as `kAccount`.
    void start_browser(bool signed_in = true);
    // Scales time by `factor` from the client's next page call on. The scale shortens the
    // DevTools time limits too, so opening (which makes no page call) keeps the real pace.
    void scale_from_next_page_call(double factor);
    // Puts the tab on the service's page `path` and waits until the page has shown it.
    void show(const std::string& path);

    boost::json::value control(const std::string& op, boost::json::value body) const;
    // Sets the simulated account's settings.
    void configure(boost::json::object settings) const;
    // The simulator's log entries of one kind.
    std::vector<boost::json::object> logged(const std::string& op) const;

    boost::json::value js(const std::string& expression, double timeout = 120);
    // The text of the CDPError a page call fails with.
    std::string failure_of(const std::string& expression);
    // The address of the tab the client works on.
    std::string tab_address();

    boost::asio::thread_pool workers_{2};
    std::unique_ptr<musesim::Simulator> sim_;
    std::unique_ptr<engine::muse::MuseClient> client_;
    std::vector<std::string> lines_;  // what the client wrote to its log
};

// A wait for the files of `kind` in conversation `session`, at most `timeout` seconds; `skip`
// and `continuing` as a follow-up in the same conversation asks.
inline engine::muse::WaitRequest wait_for(std::string session, std::string kind, double timeout,
                                          std::vector<std::string> skip = {},
                                          bool continuing = false) {
    engine::muse::WaitRequest request;
    request.session_id = std::move(session);
    request.kind = std::move(kind);
    request.timeout = timeout;
    request.skip_paths = std::move(skip);
    request.continuing = continuing;
    return request;
}

}  // namespace corvane::test
