#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <stop_token>

namespace corvane::stats {

// One cycle of the report loop: when reporting is on, sends a report on `workers` and
// waits for it. Returns the seconds until the next cycle: 3600, or 120 after a failure. An
// error outside the send is logged as a warning; none escapes. `stop` ends a send at once.
boost::asio::awaitable<double> report_cycle(boost::asio::any_io_executor workers,
                                            std::stop_token stop = {});

// The report loop, for the life of the server: 8 s after start, then after each wake
// (gathering 3 s) or when the cycle's wait runs out. Ends only when cancelled; a send under
// way holds the cancellation until it ends, which `stop` makes at once.
boost::asio::awaitable<void> loop(boost::asio::any_io_executor workers, std::stop_token stop = {});

// Wakes the running loop (the wake event `_wake`); nothing when no loop runs. Any thread.
void wake();

}  // namespace corvane::stats
