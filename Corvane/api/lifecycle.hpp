#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvane::api {

// The start-up hook: brings the program's background work to life on the loop, in order,
// without waiting inside, and ends with the ready line in the activity log. An error ends
// it at that step.
boost::asio::awaitable<void> _startup();

// The shut-down hook: waits until the background work has stopped.
boost::asio::awaitable<void> _shutdown();

// "[HỆ THỐNG] <name> v<version> đã sẵn sàng."
std::string ready_line();

}  // namespace corvane::api
