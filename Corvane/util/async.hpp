#pragma once

// Coroutine synchronisation for the event loop. Every object here belongs to the loop: use it
// only from coroutines and handlers running there. Worker threads reach the loop through
// run_on_loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::util {

namespace asio = boost::asio;

// Coroutines parked until they are woken, in arrival order. A cancelled waiter leaves the
// queue and its wait throws operation_aborted. When the cancellation comes after the waiter
// was woken but before it ran, `hand_back` passes the wake-up on, so none is ever lost.
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    asio::awaitable<void> wait(const std::function<void()>& hand_back);
    // Wakes the longest waiter; false when nobody waits.
    bool notify_one();
    void notify_all();
    bool empty() const { return waiters_.empty(); }

private:
    struct Waiter;
    std::list<Waiter*> waiters_;
};

// Gives back what it holds (a mutex, a permit) when it goes out of scope, also when its
// holder is cancelled or throws.
template <class Owner, void (Owner::*GiveBack)()>
class [[nodiscard]] Held {
public:
    Held() = default;
    explicit Held(Owner* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
        }
        return *this;
    }
    ~Held() { release(); }

    void release() {
        if (auto* owner = std::exchange(owner_, nullptr)) (owner->*GiveBack)();
    }

private:
    Owner* owner_ = nullptr;
};

// First come, first served; not re-entrant.
class AsyncMutex {
public:
    void unlock();  // what a Guard calls; prefer the Guard
    using Guard = Held<AsyncMutex, &AsyncMutex::unlock>;

    asio::awaitable<Guard> lock();
    bool locked() const { return locked_; }

private:
    bool locked_ = false;
    WaitQueue queue_;
};

// Set wakes every waiter; waits return at once while the event is set.
class AsyncEvent {
public:
    void set();
    void clear() { set_ = false; }
    bool is_set() const { return set_; }
    asio::awaitable<void> wait();

private:
    bool set_ = false;
    WaitQueue queue_;
};

// Counting semaphore; permits are handed to waiters in arrival order.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(int permits) : available_(permits) {}

    void release();  // what a Permit calls; prefer the Permit
    using Permit = Held<AsyncSemaphore, &AsyncSemaphore::release>;

    asio::awaitable<Permit> acquire();
    int available() const { return available_; }

private:
    int available_;
    WaitQueue queue_;
};

// Runs `f` on the loop and returns its result (or throws its error) to the calling thread.
// On the loop's own thread it runs inline. If the loop is gone before `f` ran, the call throws
// std::future_error instead of hanging.
template <class F>
std::invoke_result_t<F> run_on_loop(asio::io_context& loop, F&& f) {
    using Result = std::invoke_result_t<F>;
    if (loop.get_executor().running_in_this_thread()) return std::forward<F>(f)();
    std::packaged_task<Result()> task(std::forward<F>(f));
    auto result = task.get_future();
    asio::post(loop, [task = std::move(task)]() mutable { task(); });
    return result.get();
}

// Runs blocking `f` on a worker thread; awaiting the result resumes the calling coroutine on
// its own executor with f's result or error. A cancellation of the caller does not reach
// `f`: a blocking call cannot be interrupted, and a cancelled spawn could fail on the worker
// before it starts. Name a lambda that owns captures before passing it: g++ 12 destroys such a
// temporary twice when the awaited call throws. See docs/DEVELOPING.md, coroutine pitfalls.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::any_io_executor workers, F f) {
    using Result = std::invoke_result_t<F>;
    return asio::co_spawn(
        workers, [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Waits for the next turn of the loop. A background task begins with it, so it never runs
// inside its spawner (co_spawn runs a task inline up to its first real wait).
asio::awaitable<void> next_turn();

// Awaits `work` and gives its failure, or null: C++ forbids co_await inside a catch block,
// so the failure is caught into a pointer and the asynchronous clean-up runs after it.
asio::awaitable<std::exception_ptr> caught(asio::awaitable<void> work);

// Rethrows `failure` when the running coroutine has been cancelled; a failure that the caller
// means to ignore is dropped otherwise, so a cancellation is never swallowed.
asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr failure);

// caught(), then rethrow_if_cancelled(): the failure of `work`, or null. A cancellation of the
// awaiting coroutine is never given back: it passes on.
asio::awaitable<std::exception_ptr> failure_of(asio::awaitable<void> work);

// A coroutine started on the loop that can be cancelled and awaited.
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop (terminal cancellation). Safe from any thread: the signal is
    // emitted on the loop.
    void cancel() const;
    // The observers below are for the loop only.
    bool valid() const { return state_ != nullptr; }
    bool done() const;
    // The error the task ended with, or null.
    std::exception_ptr error() const;
    // Waits on the loop until the task has ended, however it ended.
    asio::awaitable<void> join() const;

    friend TaskHandle spawn_task(asio::any_io_executor loop, asio::awaitable<void> work);

private:
    struct State;
    std::shared_ptr<State> state_;
};

TaskHandle spawn_task(asio::any_io_executor loop, asio::awaitable<void> work);

// Cancels every task of `tasks` (a copy of a map whose values are TaskHandles) and waits until
// all have ended.
template <class Map>
asio::awaitable<void> cancel_and_join(Map tasks) {
    std::vector<TaskHandle> running;
    for (const auto& entry : tasks)
        running.push_back(entry.second);
    for (const auto& task : running)
        task.cancel();
    for (const auto& task : running) {
        auto ended = task.join();
        co_await std::move(ended);
    }
}

}  // namespace corvane::util
