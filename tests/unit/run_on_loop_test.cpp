/*
 * Runs an io_context on its own thread and checks that run_on_loop hands back the callable's
 * result or exception, both from outside the loop and from within it.
 */
#include "util/async.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvane::util {
namespace {

TEST(RunOnLoop, RunsInlineOnTheLoopAndPostsFromOtherThreads) {
    asio::io_context loop;
    // Without this guard run() could return before the first callable is posted, and the caller
    // would wait forever.
    auto work = asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });

    const auto loop_id = run_on_loop(loop, [] { return std::this_thread::get_id(); });
    EXPECT_NE(loop_id, std::this_thread::get_id());
    // Called again from the loop itself, it must not deadlock.
    const int nested = run_on_loop(loop, [&] { return run_on_loop(loop, [] { return 7; }); });
    EXPECT_EQ(nested, 7);
    EXPECT_THROW(run_on_loop(loop, []() -> int { throw std::invalid_argument("x"); }),
                 std::invalid_argument);

    work.reset();
    loop.stop();
    loop_thread.join();
}

}  // namespace
}  // namespace corvane::util
