#include "api/lifecycle.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

std::string ready_line() {
    return "[HỆ THỐNG] " + std::string(paths::APP_NAME) + " v" + std::string(paths::VERSION) +
           " đã sẵn sàng.";
}

// The task runner, update and statistics steps come before the ready line as those
// subsystems land; each is one call here, in its place in the order.
boost::asio::awaitable<void> _startup() {
    worker::Runner* runner = worker::installed_runner();
    if (runner != nullptr) runner->start();
    if (runner != nullptr && db::one("SELECT id FROM tasks WHERE status='queued' LIMIT 1")) {
        runner->dispatching = true;
        db::log("[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
    }
    db::log(ready_line());
    co_return;
}

// Only the task runner needs stopping.
boost::asio::awaitable<void> _shutdown() {
    if (worker::Runner* runner = worker::installed_runner()) co_await runner->shutdown();
}

}  // namespace corvane::api
