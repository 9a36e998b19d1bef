/*
 * Reads the wall clock and runs waits whose length is multiplied by one process-wide factor.
 */
#include "util/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

namespace corvane::util::clock {
namespace {
// Atomic, so it can be set while other threads read it.
std::atomic<double> g_scale{1.0};
}

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_scale(double factor) {
    g_scale.store(factor);
}

double scale() {
    return g_scale.load();
}

std::chrono::steady_clock::duration scaled(double seconds) {
    using namespace std::chrono;
    return duration_cast<steady_clock::duration>(duration<double>(seconds * scale()));
}

// Suspends only the calling coroutine, not its thread. The factor is read once at the start, so a
// later set_scale leaves a running wait unchanged.
boost::asio::awaitable<void> sleep(double seconds) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, scaled(seconds));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void sleep_blocking(double seconds) {
    std::this_thread::sleep_for(scaled(seconds));
}

}  // namespace corvane::util::clock
