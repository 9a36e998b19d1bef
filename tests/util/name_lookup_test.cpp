/*
 * Checks that a blocking name lookup can be awaited with a time limit and a stop token. Each case
 * runs the coroutine on a private loop and passes in the lookup function, so that a hanging name
 * server can be imitated without a network. An answer or error in time is passed on, while a
 * lookup that hangs is left behind with an error code.
 */
#include "util/name_lookup.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace corvane::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one lookup to its end on a loop of its own.
LookupAnswer await_lookup(std::string host, std::chrono::steady_clock::duration limit,
                          std::stop_token stop, BlockingLookup lookup) {
    asio::io_context loop;
    auto answer = asio::co_spawn(
        loop, lookup_in_time(std::move(host), "8080", limit, stop, std::move(lookup)),
        asio::use_future);
    // This has to return while a held lookup is still blocked, because the lookup is released only
    // after the answer is back. A lookup that kept the loop busy would hang the test here.
    loop.run();
    return answer.get();
}

LookupAnswer not_found(const std::string&, const std::string&) {
    return {asio::error::host_not_found, {}};
}

TEST(NameLookup, AnAnswerInTimeIsPassedOn) {
    // A numeric address resolves without a name server, so the real lookup can be used. The empty
    // stop token can never ask for a stop.
    const auto [ec, results] = await_lookup("127.0.0.1", 5s, {}, system_lookup);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.begin()->endpoint(),
              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));

    EXPECT_EQ(await_lookup("nowhere.test", 5s, {}, not_found).first, asio::error::host_not_found);
}

// A lookup held until the end of the test, as a silent name server holds getaddrinfo.
class HeldLookup {
public:
    // Lets the blocked lookup go once the case is over, so that its thread can end.
    ~HeldLookup() { release_.set_value(); }

    BlockingLookup function(std::function<void()> on_start) const {
        // The shared future is captured by value: the thread may still be waiting on it while this
        // object is destroyed.
        return [released = released_, on_start](const std::string& host, const std::string& port) {
            on_start();
            released.wait();
            return not_found(host, port);
        };
    }

private:
    std::promise<void> release_;
    // Must stay below the promise, since members are initialised in order and this one takes its
    // future from it.
    std::shared_future<void> released_ = release_.get_future().share();
};

TEST(NameLookup, ALookupThatHangsIsLeftBehindAtTheLimitOrAStop) {
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration limit;
        bool stop_before;
        bool stop_while_waiting;
        boost::system::error_code expected;
    };
    // With a limit of one hour, only the stop can end the two stop cases in reasonable time. The
    // case that expects a timeout never asks for one.
    const Case cases[] = {
        {"limit", 100ms, false, false, asio::error::timed_out},
        {"stop while waiting", 1h, false, true, asio::error::operation_aborted},
        {"stop before", 1h, true, false, asio::error::operation_aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeldLookup held;
        std::stop_source stop;
        if (c.stop_before) stop.request_stop();
        // By value: the lookup's thread may start after this case has ended.
        const auto on_start = [stop, stop_while_waiting = c.stop_while_waiting]() mutable {
            // Called from inside the lookup, so the stop arrives when the wait has already begun.
            if (stop_while_waiting) stop.request_stop();
        };
        EXPECT_EQ(
            await_lookup("silent.test", c.limit, stop.get_token(), held.function(on_start)).first,
            c.expected);
    }
}

}  // namespace
}  // namespace corvane::util
