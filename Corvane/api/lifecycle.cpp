#include "api/lifecycle.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "stats/report_loop.hpp"
#include "stats/stats.hpp"
#include "updater/updater.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "worker/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane::api {

namespace asio = boost::asio;

std::string ready_line() {
    return "[HỆ THỐNG] " + std::string(paths::APP_NAME) + " v" + std::string(paths::VERSION) +
           " đã sẵn sàng.";
}

asio::awaitable<void> _startup(asio::any_io_executor workers) {
    worker::Runner* runner = worker::installed_runner();
    if (runner != nullptr) runner->start();
    updater::cleanup_old();
    stats::init();
    // Both live as long as the loop; nobody waits for them.
    const auto loop = co_await asio::this_coro::executor;
    asio::co_spawn(loop, stats::loop(workers), asio::detached);
    asio::co_spawn(loop, _update_check_once(workers), asio::detached);
    if (runner != nullptr && db::one("SELECT id FROM tasks WHERE status='queued' LIMIT 1")) {
        runner->dispatching = true;
        db::log("[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
    }
    db::log(ready_line());
}

asio::awaitable<void> _update_check_once(asio::any_io_executor workers) {
    co_await util::clock::sleep(5);
    try {
        const auto result = co_await util::run_blocking(workers, [] { return updater::check(); });
        if (result.available) {
            db::log("[CẬP NHẬT] Có bản mới " + result.version +
                    " — bấm nút Cập nhật ở góc trên để cài.");
        }
    } catch (const std::exception& error) {
        db::log(std::string("[CẬP NHẬT] Chưa kiểm tra được bản mới: ") + error.what());
    }
}

// Only the task runner needs stopping; the statistics loop and the update check end with
// the loop.
asio::awaitable<void> _shutdown() {
    if (worker::Runner* runner = worker::installed_runner()) co_await runner->shutdown();
}

}  // namespace corvane::api
