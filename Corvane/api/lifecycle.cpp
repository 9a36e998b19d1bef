#include "api/lifecycle.hpp"

#include "api/leftovers.hpp"
#include "autofilm/running_films.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "merger/merge_job.hpp"
#include "paths.hpp"
#include "stats/report_loop.hpp"
#include "stats/stats.hpp"
#include "updater/updater.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/http_client.hpp"
#include "version.hpp"

#include <boost/asio/this_coro.hpp>

namespace corvane::api {

namespace asio = boost::asio;

std::string ready_line() {
    return "[HỆ THỐNG] " + std::string(paths::APP_NAME) + " v" + std::string(paths::VERSION) +
           " đã sẵn sàng.";
}

asio::awaitable<void> _startup(worker::Runner& runner, asio::any_io_executor workers,
                               Background& background) {
    // Before the runner starts, while nothing of this run writes beside them.
    co_await util::run_blocking(workers, [] { remove_leftovers(); });
    runner.start();
    // It walks the install folder, profiles and outputs included: off the loop.
    co_await util::run_blocking(workers, [] { updater::cleanup_old(); });
    stats::init();
    // Nobody waits for them; the shut-down hook ends them.
    const auto loop = co_await asio::this_coro::executor;
    background.stats_loop =
        util::spawn_task(loop, stats::loop(workers, background.stop.get_token()));
    background.update_check =
        util::spawn_task(loop, _update_check_once(workers, background.stop.get_token()));
    if (db::one("SELECT id FROM tasks WHERE status=? LIMIT 1", {db::task_state::queued})) {
        runner.queue_changed();
        db::log("[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
    }
    autofilm::running_films::report_left_over();
    db::log(ready_line());
}

asio::awaitable<void> _update_check_once(asio::any_io_executor workers, std::stop_token stop) {
    co_await util::clock::sleep(5);
    try {
        const auto check = [stop] { return updater::check(stop); };
        const auto result = co_await util::run_blocking(workers, check);
        if (result.available) {
            db::log("[CẬP NHẬT] Có bản mới " + result.version +
                    " — bấm nút Cập nhật ở góc trên để cài.");
        }
    } catch (const util::http::Stopped&) {
        // the program is stopping: nothing to tell
    } catch (const std::exception& error) {
        db::log(std::string("[CẬP NHẬT] Chưa kiểm tra được bản mới: ") + error.what());
    }
}

asio::awaitable<void> _shutdown(worker::Runner& runner, Background& background) {
    co_await runner.shutdown();
    co_await stop_background(background);
    // Their tools are killed and their temporary folders removed; a result not yet whole is
    // never left under its name.
    merger::stop_all();
}

asio::awaitable<void> stop_background(Background& background) {
    // Ended here rather than with the loop: frames destroyed in any order by the loop's end
    // could outlive the events they wait on. (No range-for over a braced list here: g++ 12
    // keeps that list's array off the coroutine frame. See docs/DEVELOPING.md, coroutine pitfalls.)
    background.stop.request_stop();
    background.stats_loop.cancel();
    co_await background.stats_loop.join();
    background.update_check.cancel();
    co_await background.update_check.join();
}

}  // namespace corvane::api
