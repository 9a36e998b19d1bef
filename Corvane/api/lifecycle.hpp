#pragma once

#include "util/async.hpp"
#include "worker/runner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <stop_token>
#include <string>

namespace corvane::api {

// The background work the start-up hook starts and the shut-down hook ends, so none of it
// outlives what it uses when the loop goes away.
struct Background {
    util::TaskHandle stats_loop;
    util::TaskHandle update_check;
    // Ends their requests under way, which a cancellation cannot reach.
    std::stop_source stop;
};

// The start-up hook: brings the program's background work to life on the loop, in order (the
// runner's dispatcher first), without waiting inside, and ends with the ready line in the
// activity log. An error ends it at that step. Blocking work goes to `workers`.
boost::asio::awaitable<void> _startup(worker::Runner& runner, boost::asio::any_io_executor workers,
                                      Background& background);

// One update check, 5 seconds after start; its outcome goes to the activity log only. `stop`
// ends its request at once.
boost::asio::awaitable<void> _update_check_once(boost::asio::any_io_executor workers,
                                                std::stop_token stop = {});

// The shut-down hook: waits until the task runner and the background work have stopped.
boost::asio::awaitable<void> _shutdown(worker::Runner& runner, Background& background);

// Cancels the background work and waits until it has ended.
boost::asio::awaitable<void> stop_background(Background& background);

// "[HỆ THỐNG] <name> v<version> đã sẵn sàng."
std::string ready_line();

}  // namespace corvane::api
