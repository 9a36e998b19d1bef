/*
 * Parks coroutines on timers that never expire and wakes them by cancelling the timer. The mutex,
 * the event and the semaphore all wait through WaitQueue, and TaskHandle::join waits on an event
 * that the task's completion sets. Mutex and semaphore hand what is released straight to the first
 * waiter, so their counters change only when nobody waits. No lock protects these fields, so
 * everything must run on the loop.
 */
#include "util/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::util {

// Lives in the frame of the waiting coroutine; the queue holds only a pointer. `woken` tells a
// notification from a cancellation, since both end the timer wait the same way.
struct WaitQueue::Waiter {
    asio::steady_timer timer;
    bool woken = false;
};

asio::awaitable<void> WaitQueue::wait(const std::function<void()>& hand_back) {
    // Kept out of the expression below: g++ 12 mishandles temporaries in an expression that
    // holds a co_await. See docs/DEVELOPING.md, coroutine pitfalls.
    const auto executor = co_await asio::this_coro::executor;
    Waiter waiter{asio::steady_timer(executor, asio::steady_timer::time_point::max())};
    auto position = waiters_.insert(waiters_.end(), &waiter);
    // Leaves the queue however the wait ends, even when the frame is destroyed unresumed.
    struct Unregister {
        std::list<Waiter*>& list;
        std::list<Waiter*>::iterator position;
        Waiter& waiter;
        ~Unregister() {
            // notify_one has already removed a woken waiter, so `position` is then no longer
            // valid.
            if (!waiter.woken) list.erase(position);
        }
    } unregister{waiters_, position, waiter};

    boost::system::error_code ignored;
    // The aborted wait is the normal way to wake, so its error is kept from throwing.
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (waiter.woken && !cancelled) co_return;
    // Both happened: the wake-up was spent on a waiter that will not use it, so it goes to the
    // next one.
    if (waiter.woken) hand_back();
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool WaitQueue::notify_one() {
    if (waiters_.empty()) return false;
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->woken = true;
    // The cancelled wait completes through the loop, so the waiter resumes later and not inside
    // this call.
    first->timer.cancel();
    return true;
}

void WaitQueue::notify_all() {
    while (notify_one()) {
    }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    // unlock() hands the mutex straight to the first waiter, so nobody can overtake.
    co_await queue_.wait([this] { unlock(); });
    // `locked_` stayed true through the handover, so it is not set again.
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    if (!queue_.notify_one()) locked_ = false;
}

void AsyncEvent::set() {
    // Set before waking, so a wait that starts later returns at once.
    set_ = true;
    queue_.notify_all();
}

asio::awaitable<void> AsyncEvent::wait() {
    if (set_) co_return;
    co_await queue_.wait([] {});
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    // A woken waiter does not lower the count, because release() did not raise it: with one permit
    // held and one waiter, release() passes it on and `available_` stays 0.
    if (available_ > 0 && queue_.empty()) {
        --available_;
        co_return Permit(this);
    }
    co_await queue_.wait([this] { release(); });
    co_return Permit(this);
}

void AsyncSemaphore::release() {
    if (!queue_.notify_one()) ++available_;
}

// Shared by the handles, the completion handler and pending cancel calls, so the signal outlives
// the task even when every handle is dropped.
struct TaskHandle::State {
    explicit State(asio::any_io_executor loop) : loop(std::move(loop)) {}
    asio::any_io_executor loop;
    asio::cancellation_signal signal;
    AsyncEvent finished;
    std::exception_ptr error;
};

void TaskHandle::cancel() const {
    if (!state_) return;
    asio::dispatch(state_->loop, [state = state_] {
        if (!state->finished.is_set()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::done() const {
    return state_ && state_->finished.is_set();
}

// Also null while the task still runs; check done() first.
std::exception_ptr TaskHandle::error() const {
    return state_ ? state_->error : nullptr;
}

// Returns at once for an empty handle and does not rethrow the task's error.
asio::awaitable<void> TaskHandle::join() const {
    if (state_) co_await state_->finished.wait();
}

TaskHandle spawn_task(asio::any_io_executor loop, asio::awaitable<void> work) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>(loop);
    auto state = handle.state_;
    asio::co_spawn(
        loop, std::move(work),
        asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
            // Stored before the event is set, so whoever join() wakes can read it.
            state->error = error;
            state->finished.set();
        }));
    return handle;
}

asio::awaitable<void> next_turn() {
    // post never runs inline, so handlers already queued get their turn first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<std::exception_ptr> caught(asio::awaitable<void> work) {
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        // Catches a cancellation like any other error; failure_of sorts that out afterwards.
        failure = std::current_exception();
    }
    co_return failure;
}

asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr failure) {
    // Read without awaiting anything: every await of a cancelled coroutine throws.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (failure && state.cancelled() != asio::cancellation_type::none) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<std::exception_ptr> failure_of(asio::awaitable<void> work) {
    const auto failure = co_await caught(std::move(work));
    co_await rethrow_if_cancelled(failure);
    co_return failure;
}

}  // namespace corvane::util
