/*
 * Checks the two ways of moving work between threads and an event loop. One runs a function on the
 * loop and hands its result to the calling thread, the other sends blocking work to a pool and
 * resumes the coroutine on the loop. In both, an exception thrown by the work reaches whoever
 * asked for it.
 */
#include "util/async.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <stdexcept>
#include <thread>

namespace corvane::util {
namespace {

TEST(RunOnLoop, RunsInlineOnTheLoopAndPostsFromOtherThreads) {
    asio::io_context loop;
    // Without this guard the loop could run out of work and return before the first call is
    // posted.
    auto work = asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });

    const auto loop_id = run_on_loop(loop, [] { return std::this_thread::get_id(); });
    EXPECT_NE(loop_id, std::this_thread::get_id());
    // Called again from the loop itself, it must not deadlock.
    const int nested = run_on_loop(loop, [&] { return run_on_loop(loop, [] { return 7; }); });
    EXPECT_EQ(nested, 7);
    EXPECT_THROW(run_on_loop(loop, []() -> int { throw std::invalid_argument("x"); }),
                 std::invalid_argument);

    // The loop has to be told to end before the join, which would otherwise wait for it.
    work.reset();
    loop.stop();
    loop_thread.join();
}

TEST(RunBlocking, CarriesResultsAndErrorsBackToTheLoop) {
    asio::io_context loop;
    asio::thread_pool workers(2);
    const std::string owned(100, 'x');  // a capture that owns memory
    std::thread::id ran_on;
    std::string result;
    bool refused = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // ran_on can be captured by reference because the test stays in loop.run() until the
            // coroutine has ended.
            auto work = [owned, &ran_on] {
                ran_on = std::this_thread::get_id();
                return owned + "!";
            };
            result = co_await run_blocking(workers.get_executor(), std::move(work));
            EXPECT_TRUE(loop.get_executor().running_in_this_thread());
            try {
                auto failing = [owned]() -> int { throw std::invalid_argument(owned); };
                co_await run_blocking(workers.get_executor(), std::move(failing));
            } catch (const std::invalid_argument&) {
                // A flag records the exception, since a detached coroutine reports nothing to the
                // test.
                refused = true;
            }
        },
        asio::detached);
    // The loop runs on the test's own thread, so a different id in ran_on proves that a pool
    // thread did the work.
    loop.run();
    EXPECT_EQ(result, owned + "!");
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(refused);
    workers.join();
}

}  // namespace
}  // namespace corvane::util
