#include "api/lifecycle.hpp"

#include "db/activity_log.hpp"
#include "paths.hpp"

namespace corvane::api {

std::string ready_line() {
    return "[HỆ THỐNG] " + std::string(paths::APP_NAME) + " v" + std::string(paths::VERSION) +
           " đã sẵn sàng.";
}

// The task runner, update and statistics steps come before the ready line as those
// subsystems land; each is one call here, in its place in the order.
boost::asio::awaitable<void> _startup() {
    db::log(ready_line());
    co_return;
}

// Stopping the task runner goes here once there is one; nothing else needs stopping.
boost::asio::awaitable<void> _shutdown() {
    co_return;
}

}  // namespace corvane::api
