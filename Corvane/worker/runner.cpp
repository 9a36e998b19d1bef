// The runner's registry of clients, its background tasks and the dispatcher loop.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"

namespace corvane::worker {

// Keeps a reference to the loop, which must outlive the runner. No client is made and no
// dispatching starts here.
Runner::Runner(asio::io_context& loop, ClientFactory factory)
    : loop_(loop), factory_(std::move(factory)), account_tasks_(loop.get_executor()) {}

AccountClient Runner::client(const std::string& account_id) {
    auto& slot = clients_[account_id];
    if (!slot.page) slot = factory_(account_id, [](const std::string& line) { db::log(line); });
    // Runs for an existing client too, so a changed VPN setting reaches it the next time anyone
    // asks for it.
    slot.page->set_vpn(db::get_setting("touch_vpn") == "1", db::get_setting("vpn_location"));
    return slot;
}

void Runner::apply_vpn_settings() {
    // `clients_` belongs to the loop, so the walk over it happens there, and both settings are
    // read once so that every client gets the same pair.
    util::run_on_loop(loop_, [this] {
        const bool on = db::get_setting("touch_vpn") == "1";
        const std::string location = db::get_setting("vpn_location");
        for (const auto& [account_id, c] : clients_) {
            c.page->set_vpn(on, location);
            c.page->forget_vpn_port();
        }
    });
}

std::map<std::string, AccountLoad> Runner::account_loads() {
    return util::run_on_loop(loop_, [this] {
        std::map<std::string, AccountLoad> loads;
        // Indexing creates the entry on first sight, so an account with operations and runs gets
        // both counts in one entry, and an account with neither is absent from the map.
        for (const auto& [account_id, n] : account_tasks_.busy())
            loads[account_id].busy_ops = n;
        for (const auto& [task_id, meta] : active_.meta())
            ++loads[meta.first].running;
        return loads;
    });
}

util::TaskHandle Runner::spawn_op(const std::string& account_id, asio::awaitable<void> coro) {
    // An asio coroutine does not run until it is spawned, so returning here destroys `coro`
    // without any of its body having run.
    if (leaving(account_id)) return {};
    return account_tasks_.spawn(account_id, std::move(coro));
}

util::TaskHandle Runner::spawn_login(const std::string& account_id) {
    if (leaving(account_id)) return {};
    return account_tasks_.spawn_login(account_id, login(account_id));
}

void Runner::start() {
    loop_task_ = spawn_then(loop_.get_executor(), _loop(), [] {});
}

asio::awaitable<void> Runner::_loop() {
    co_await util::next_turn();
    for (;;) {
        if (dispatching_) {
            try {
                _dispatch();
            } catch (const std::exception& e) {
                // Logging to the database can fail as well, perhaps for the same reason as the
                // pass. The inner catch falls back to the diagnostic log, because an exception
                // escaping here would end the dispatcher loop.
                try {
                    db::log("[HỆ THỐNG] Lỗi bộ điều phối: " + std::string(e.what()));
                } catch (const std::exception& log_error) {
                    util::diag::logger("worker")->error("dispatcher: {}; {}", e.what(),
                                                        log_error.what());
                }
            }
        }
        // Sleeps while dispatching is off too, so the loop stays alive and notices within about a
        // second that it was turned on again.
        co_await util::clock::sleep(1);
    }
}

}  // namespace corvane::worker
