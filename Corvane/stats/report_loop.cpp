#include "stats/report_loop.hpp"

#include "stats/stats.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace corvane::stats {
namespace {

namespace asio = boost::asio;

constexpr double kStartDelay = 8;
constexpr double kGather = 3;
constexpr double kAfterSend = 3600;
constexpr double kAfterFailure = 120;

// The running loop's wake event, with the loop it belongs to.
struct WakeTarget {
    asio::any_io_executor loop;
    std::shared_ptr<util::AsyncEvent> event;
};

std::mutex g_wake_mutex;
std::optional<WakeTarget> g_wake;

// Makes the event the one wake() sets, for as long as the loop runs.
class WakeRegistration {
public:
    explicit WakeRegistration(WakeTarget target) {
        std::lock_guard lock(g_wake_mutex);
        g_wake = std::move(target);
    }
    ~WakeRegistration() {
        std::lock_guard lock(g_wake_mutex);
        g_wake.reset();
    }
    WakeRegistration(const WakeRegistration&) = delete;
    WakeRegistration& operator=(const WakeRegistration&) = delete;
};

asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> end_wait_on_wake(util::AsyncEvent& event, asio::steady_timer& timer) {
    co_await event.wait();
    timer.cancel();
}

// Waits until the event is set, at most `seconds`; true when it was set.
asio::awaitable<bool> wait_for_wake(util::AsyncEvent& event, double seconds) {
    if (event.is_set()) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, util::clock::scaled(seconds));
    const auto watcher = util::spawn_task(executor, end_wait_on_wake(event, timer));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    watcher.cancel();
    // The watcher refers to this frame: it must have ended before the frame goes, also
    // when this coroutine is being cancelled. The state is read directly: awaiting another
    // coroutine while cancelled would throw before the watcher is joined.
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool stopping = state.cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state();
    co_await watcher.join();
    if (stopping) throw boost::system::system_error(asio::error::operation_aborted);
    co_return event.is_set();
}

}  // namespace

asio::awaitable<double> report_cycle(asio::any_io_executor workers, std::stop_token stop) {
    double wait = kAfterSend;
    try {
        if (enabled()) {
            try {
                const auto send = [stop] { send_now(stop); };
                co_await util::run_blocking(workers, send);
            } catch (const std::exception&) {
                wait = kAfterFailure;  // the counts stay stored; the next report carries them
            }
        }
    } catch (const std::exception& error) {
        util::diag::logger("stats")->warn("Vòng gửi thống kê lỗi: {}", error.what());
        wait = kAfterFailure;
    }
    if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    co_return wait;
}

asio::awaitable<void> loop(asio::any_io_executor workers, std::stop_token stop) {
    const auto wake_event = std::make_shared<util::AsyncEvent>();
    // Apart from the co_await: g++ 12 mishandles temporaries in an expression holding one.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    const auto executor = co_await asio::this_coro::executor;
    const WakeRegistration registration(WakeTarget{executor, wake_event});
    co_await util::clock::sleep(kStartDelay);
    for (;;) {
        const double wait = co_await report_cycle(workers, stop);
        if (co_await wait_for_wake(*wake_event, wait)) co_await util::clock::sleep(kGather);
        wake_event->clear();
    }
}

void wake() {
    std::lock_guard lock(g_wake_mutex);
    if (!g_wake) return;
    asio::dispatch(g_wake->loop, [event = g_wake->event] { event->set(); });
}

}  // namespace corvane::stats
