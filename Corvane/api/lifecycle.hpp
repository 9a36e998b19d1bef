#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvane::api {

// The start-up hook: brings the program's background work to life on the loop, in order,
// without waiting inside, and ends with the ready line in the activity log. An error ends
// it at that step. Blocking work goes to `workers`.
boost::asio::awaitable<void> _startup(boost::asio::any_io_executor workers);

// One update check, 5 seconds after start; its outcome goes to the activity log only.
boost::asio::awaitable<void> _update_check_once(boost::asio::any_io_executor workers);

// The shut-down hook: waits until the task runner has stopped.
boost::asio::awaitable<void> _shutdown();

// "[HỆ THỐNG] <name> v<version> đã sẵn sàng."
std::string ready_line();

}  // namespace corvane::api
