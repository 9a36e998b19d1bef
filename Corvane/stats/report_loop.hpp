#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::stats {

// One cycle of the report loop: when reporting is on, sends a report on `workers` and
// waits for it. Returns the seconds until the next cycle: 3600, or 120 after a failure. An
// error outside the send is logged as a warning; none escapes.
boost::asio::awaitable<double> report_cycle(boost::asio::any_io_executor workers);

// The report loop, for the life of the server: 8 s after start, then after each wake
// (gathering 3 s) or when the cycle's wait runs out. Ends only when cancelled.
boost::asio::awaitable<void> loop(boost::asio::any_io_executor workers);

// Wakes the running loop (the wake event `_wake`); nothing when no loop runs. Any thread.
void wake();

}  // namespace corvane::stats
