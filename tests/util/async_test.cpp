/*
 * Exercises the coroutine lock, event, semaphore and task handle, and the clock's scale. The
 * coroutine tests share one pattern: they spawn everything on a local io_context, and nothing runs
 * until loop.run(), which returns when no work is left. A single thread runs the loop, so plain
 * counters are enough and coroutines interleave only where they suspend. The final checks come
 * after the loop has drained.
 */
#include "util/async.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <vector>

namespace corvane::util {
namespace {

using asio::awaitable;

awaitable<void> tick() {
    // Lets every other ready coroutine take a turn.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, GrantsInArrivalOrderAndExcludes) {
    asio::io_context loop;
    AsyncMutex mutex;
    std::vector<int> order;
    int inside = 0;
    for (int i = 0; i < 5; ++i) {
        // `i` is copied because the loop variable is gone by the time the coroutine runs; the rest
        // is captured by reference and outlives the loop.
        asio::co_spawn(
            loop,
            [&, i]() -> awaitable<void> {
                auto guard = co_await mutex.lock();
                // Would count 2 if another coroutine got in while the holder is suspended in one
                // of the ticks below.
                EXPECT_EQ(++inside, 1);
                order.push_back(i);
                co_await tick();
                co_await tick();
                --inside;
            },
            asio::detached);
    }
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(mutex.locked());
}

// Three coroutines compete: a holder that throws, a waiter that is cancelled and a last waiter.
// The last one gets the lock only if the exception releases it and the cancelled waiter is passed
// over.
TEST(AsyncMutex, ReleasedWhenHolderThrowsAndWhenWaiterIsCancelled) {
    asio::io_context loop;
    AsyncMutex mutex;
    bool last_got_it = false;

    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            co_await tick();
            throw std::runtime_error("holder fails");
        },
        [](std::exception_ptr) {});

    // The lambda must outlive its coroutine, which reaches the captures through it.
    const auto wait_for_lock = [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        ADD_FAILURE() << "a cancelled waiter must not get the lock";
    };
    TaskHandle waiting = spawn_task(loop.get_executor(), wait_for_lock());
    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            last_got_it = true;
        },
        asio::detached);
    // Posted after the three spawns, so they are ahead of the cancel in the loop's queue.
    asio::post(loop, [&] { waiting.cancel(); });

    loop.run();
    EXPECT_TRUE(last_got_it);
    EXPECT_TRUE(waiting.done());
    // A cancelled task ends with an error, not as if it had completed.
    EXPECT_TRUE(waiting.error());
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncEvent, SetWakesAllWaitersAndLaterWaitsPass) {
    asio::io_context loop;
    AsyncEvent event;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            loop,
            [&]() -> awaitable<void> {
                co_await event.wait();
                ++woken;
            },
            asio::detached);
    }
    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
            // Gives the three waiters a turn to reach their wait, so the check for 0 shows that
            // they really are held back.
            co_await tick();
            EXPECT_EQ(woken, 0);
            event.set();
            co_await event.wait();  // already set: returns at once
            ++woken;
        },
        asio::detached);
    loop.run();
    // Three waiters plus the setter, which counts itself after its own wait.
    EXPECT_EQ(woken, 4);
}

TEST(AsyncSemaphore, NeverExceedsItsPermits) {
    asio::io_context loop;
    AsyncSemaphore slots(2);
    int inside = 0;
    int high_water = 0;
    for (int i = 0; i < 6; ++i) {
        asio::co_spawn(
            loop,
            [&]() -> awaitable<void> {
                auto permit = co_await slots.acquire();
                high_water = std::max(high_water, ++inside);
                // Suspends while holding the permit, so that others could enter if the limit did
                // not hold.
                co_await tick();
                --inside;
            },
            asio::detached);
    }
    loop.run();
    // Exactly 2 of the 6: a higher mark would break the limit, and a lower one would mean that
    // permits go unused.
    EXPECT_EQ(high_water, 2);
    EXPECT_EQ(slots.available(), 2);
}

TEST(TaskHandle, CancelStopsAWaitAndJoinWaitsForTheEnd) {
    asio::io_context loop;
    bool finished_normally = false;
    const auto sleep_long = [&]() -> awaitable<void> {
        // An hour, so the loop can end promptly only if the cancel cuts the sleep short.
        co_await clock::sleep(3600);
        finished_normally = true;
    };
    TaskHandle sleeper = spawn_task(loop.get_executor(), sleep_long());
    bool joined = false;
    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
            // Lets the sleeper start its wait before it is cancelled.
            co_await tick();
            sleeper.cancel();
            co_await sleeper.join();
            joined = true;
        },
        asio::detached);
    loop.run();
    EXPECT_TRUE(joined);
    EXPECT_FALSE(finished_normally);
    EXPECT_TRUE(sleeper.error());
}

TEST(Clock, ScaleShortensFixedWaits) {
    clock::set_scale(0.001);
    // 2.0 seconds times 0.001 is 2 milliseconds.
    EXPECT_EQ(clock::scaled(2.0), std::chrono::milliseconds(2));
    // The scale is not tied to this test's scope, so it is put back to 1 here, which also checks
    // the unscaled case.
    clock::set_scale(1.0);
    EXPECT_EQ(clock::scaled(1.5), std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace corvane::util
