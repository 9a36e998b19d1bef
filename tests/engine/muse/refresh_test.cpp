/*
 * Checks what refresh_session leaves behind when it succeeds, when the browser is closed and when
 * it lands on the login page. In each case the generation goes up by one and not_refreshing is set
 * again. The first test runs a Poller on the same loop, which uses those two signals to tell a
 * poll broken by the refresh from a real failure.
 */
#include "muse_fixture.hpp"

#include "engine/cdp.hpp"
#include "engine/muse/address.hpp"
#include "engine/muse/errors.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using engine::muse::MuseClient;

// A task that follows the conversation list the way a result wait does: it holds its polls
// while a refresh runs and forgives a poll that a refresh broke.
struct Poller {
    explicit Poller(MuseClient& client) : client(client) {}

    asio::awaitable<void> run() {
        while (!stopping) {
            co_await client.not_refreshing.wait();
            // Read before the page call, so a refresh that starts during the call shows up as a
            // changed number.
            const int generation = client.refresh_gen();
            if (!client.not_refreshing.is_set()) ++started_while_refreshing;
            // The exception is kept so that it can be judged after the handler and, if it is real,
            // handed to the test.
            std::exception_ptr failed;
            try {
                co_await client._js("window.__cv.sessions()", 30);
                ++polls;
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                // A failure is real only if no refresh has begun since the poll started and none
                // is running now. If the number was 0 and is now 1, the poll is forgiven.
                if (client.refresh_gen() == generation && client.not_refreshing.is_set()) {
                    failure = failed;
                    co_return;
                }
                ++forgiven;
            }
            co_await util::clock::sleep(2);
        }
    }

    MuseClient& client;
    // Read at the top of the loop, so the task ends only after its current poll and sleep.
    bool stopping = false;
    int polls = 0;
    int forgiven = 0;
    int started_while_refreshing = 0;
    std::exception_ptr failure;
};

class Refresh : public MuseBrowserTest {
protected:
    // Runs the loop until `condition` holds.
    void run_until(const std::function<bool()>& condition) {
        // The closure is a temporary, but it lives until the full expression ends, and run returns
        // before that. The coroutine can therefore use it safely throughout.
        run([&]() -> asio::awaitable<void> {
            while (!condition())
                co_await util::clock::sleep(0.5);
        }());
    }
};

TEST_F(Refresh, APollingTaskHoldsStillAndGoesOn) {
    start_browser();
    run(client_->ensure_ready());
    const auto sent = js("window.__cv.send('xin chào', [], null)");
    show("/thread/" + std::string(sent.at("sessionId").as_string()));

    Poller poller(*client_);
    // The task works on the local poller, so it has to be joined before the test returns.
    const auto task = util::spawn_task(loop_.get_executor(), poller.run());
    run_until([&] { return poller.polls >= 2; });

    const auto state = run(client_->refresh_session());
    const int polls_at_end = poller.polls;
    // Also stops when the task is done, since a poller that gave up would never reach the count
    // and the loop would spin forever.
    run_until([&] { return poller.polls >= polls_at_end + 2 || task.done(); });
    poller.stopping = true;
    run(task.join());

    EXPECT_TRUE(state.ready());
    EXPECT_EQ(client_->refresh_gen(), 1);
    EXPECT_TRUE(client_->not_refreshing.is_set());
    EXPECT_FALSE(client_->send_lock.locked());
    EXPECT_EQ(poller.failure, nullptr);
    EXPECT_EQ(poller.started_while_refreshing, 0);
    EXPECT_EQ(tab_address(), engine::muse::MUSE_URL());
}

TEST_F(Refresh, OfAClosedBrowserFailsAndStillEnds) {
    start_browser();
    run(client_->ensure_ready());
    run(client_->shutdown());
    try {
        run(client_->refresh_session());
        ADD_FAILURE() << "refreshed";
    } catch (const engine::cdp::CDPError& error) {
        EXPECT_EQ(error.what(), engine::muse::BROWSER_CLOSED);
    }
    // The refresh counts even though it failed, and the event is set again; a poller waiting on it
    // would otherwise never wake.
    EXPECT_EQ(client_->refresh_gen(), 1);
    EXPECT_TRUE(client_->not_refreshing.is_set());
    EXPECT_FALSE(client_->send_lock.locked());
}

TEST_F(Refresh, ThatEndsOnTheLoginPageRaisesNotLoggedIn) {
    start_browser();
    run(client_->ensure_ready());
    // Changed only after the page was ready, so it is the refresh that meets the login page.
    configure({{"login", "logged_out"}});
    EXPECT_THROW(run(client_->refresh_session()), engine::muse::NotLoggedIn);
    EXPECT_EQ(client_->refresh_gen(), 1);
    EXPECT_TRUE(client_->not_refreshing.is_set());
    // The next parameter is the percent-encoded form of /thread/new.
    EXPECT_EQ(tab_address(), "http://login.localhost:" + std::to_string(sim_->port()) +
                                 "/login?next=%2Fthread%2Fnew");
}

}  // namespace
}  // namespace corvane::test
