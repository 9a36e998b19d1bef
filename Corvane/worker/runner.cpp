// The runner's registry of clients, its background tasks and the dispatcher loop.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"
#include "worker/outcome.hpp"

#include <boost/asio/co_spawn.hpp>

#include <stdexcept>

namespace corvane::worker {
namespace {

Runner* g_runner = nullptr;

// Runs `work`, then `on_end`, however the work ended (finished, failed or cancelled).
asio::awaitable<void> then(asio::awaitable<void> work, std::function<void()> on_end) {
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    on_end();
    if (failure) std::rethrow_exception(failure);
}

// An error that an operation's own handlers let out reaches only the diagnostic log.
asio::awaitable<void> reporting(asio::awaitable<void> work) {
    co_await next_turn();
    const auto failure = co_await failure_of(std::move(work));
    if (failure)
        util::diag::logger("worker")->error("account operation: {}", failure_text(failure));
}

}  // namespace

KindGroup kind_group(std::string_view kind) {
    return kind == "image" ? KindGroup::image : KindGroup::video;
}

Runner::Runner(asio::io_context& loop, ClientFactory factory)
    : loop_(loop), factory_(std::move(factory)) {}

std::shared_ptr<AccountClient> Runner::client(const std::string& account_id) {
    auto& slot = clients[account_id];
    if (!slot) slot = factory_(account_id, [](const std::string& line) { db::log(line); });
    slot->set_vpn(db::get_setting("touch_vpn") == "1", db::get_setting("vpn_location"));
    return slot;
}

int Runner::_load(std::string_view kind, const std::string& account_id) const {
    const auto found = load_.find(account_id);
    if (found == load_.end()) return 0;
    return found->second[static_cast<std::size_t>(kind_group(kind))];
}

util::TaskHandle Runner::spawn(asio::awaitable<void> work, std::function<void()> on_end) {
    return util::spawn_task(loop_.get_executor(), then(std::move(work), std::move(on_end)));
}

void Runner::enter_active(const std::string& task_id, const std::string& account_id,
                          const std::string& kind, util::TaskHandle run) {
    active_meta[task_id] = {account_id, kind};
    ++load_[account_id][static_cast<std::size_t>(kind_group(kind))];
    active[task_id] = std::move(run);
    active_count_ = active.size();
}

void Runner::leave_active(const std::string& task_id) {
    const auto meta = active_meta.find(task_id);
    if (meta != active_meta.end()) {
        const auto& [account_id, kind] = meta->second;
        auto& counts = load_[account_id];
        --counts[static_cast<std::size_t>(kind_group(kind))];
        if (counts[0] == 0 && counts[1] == 0) load_.erase(account_id);
        active_meta.erase(meta);
    }
    active.erase(task_id);
    active_count_ = active.size();
}

util::TaskHandle Runner::spawn_op(const std::string& account_id, asio::awaitable<void> coro) {
    const std::uint64_t number = next_op_++;
    auto task = spawn(reporting(std::move(coro)), [this, account_id, number] {
        const auto set = ops.find(account_id);
        if (set != ops.end()) set->second.erase(number);
    });
    ops[account_id][number] = task;
    return task;
}

util::TaskHandle Runner::spawn_login(const std::string& account_id) {
    auto task = spawn(reporting(login(account_id)), [] {});
    login_tasks[account_id] = task;
    return task;
}

void Runner::start() {
    loop_task = spawn(_loop(), [] {});
}

asio::awaitable<void> Runner::_loop() {
    co_await next_turn();
    for (;;) {
        if (dispatching) {
            try {
                _dispatch();
            } catch (const std::exception& e) {
                try {
                    db::log("[HỆ THỐNG] Lỗi bộ điều phối: " + std::string(e.what()));
                } catch (const std::exception& log_error) {
                    util::diag::logger("worker")->error("dispatcher: {}; {}", e.what(),
                                                        log_error.what());
                }
            }
        }
        co_await util::clock::sleep(1);
    }
}

void install_runner(Runner* runner) {
    g_runner = runner;
}

Runner* installed_runner() {
    return g_runner;
}

Runner& runner() {
    if (g_runner == nullptr) throw std::logic_error("the task runner is not installed");
    return *g_runner;
}

}  // namespace corvane::worker
