/*
 * Runs account work as background tasks and keeps their handles, so that it can be counted,
 * cancelled and waited for. Work passes through two wrappers: the inner logs an escaping error,
 * the outer calls the end hook. An operation's hook removes its entry, while a login's entry stays
 * until the next login replaces it. The maps have no lock, so calls belong on the event loop.
 */
#include "worker/account_tasks.hpp"

#include "util/diagnostic_log.hpp"
#include "worker/outcome.hpp"

namespace corvane::worker {
namespace {

namespace asio = boost::asio;

// The hook runs before the failure is passed on, so the bookkeeping is done by the time the task
// ends.
asio::awaitable<void> then(asio::awaitable<void> work, std::function<void()> on_end) {
    const auto failure = co_await util::caught(std::move(work));
    on_end();
    if (failure) std::rethrow_exception(failure);
}

// An error that an operation's own handlers let out reaches only the diagnostic log.
asio::awaitable<void> reporting(asio::awaitable<void> work) {
    // Puts the work off to a later turn, so that spawn has filed the handle before the end hook
    // looks for it; an entry filed afterwards would stay.
    co_await util::next_turn();
    const auto failure = co_await util::failure_of(std::move(work));
    if (failure)
        util::diag::logger("worker")->error("account operation: {}", failure_text(failure));
}

// Cancels `task` unless it has ended, keeping it in `stopped`.
void stop_into(std::vector<util::TaskHandle>& stopped, const util::TaskHandle& task) {
    // A finished login is still in logins_, so without this test it would be counted as stopped.
    if (task.done()) return;
    task.cancel();
    stopped.push_back(task);
}

}  // namespace

util::TaskHandle spawn_then(asio::any_io_executor loop, asio::awaitable<void> work,
                            std::function<void()> on_end) {
    return util::spawn_task(std::move(loop), then(std::move(work), std::move(on_end)));
}

util::TaskHandle AccountTasks::spawn(const std::string& account_id, asio::awaitable<void> work) {
    const std::uint64_t number = next_++;
    // The hook captures `this`, so this object must outlive its operations. The number tells apart
    // operations on the same account.
    auto task = spawn_then(loop_, reporting(std::move(work)), [this, account_id, number] {
        const auto set = ops_.find(account_id);
        if (set != ops_.end()) set->second.erase(number);
    });
    ops_[account_id][number] = task;
    return task;
}

util::TaskHandle AccountTasks::spawn_login(const std::string& account_id,
                                           asio::awaitable<void> work) {
    auto task = spawn_then(loop_, reporting(std::move(work)), [] {});
    logins_[account_id] = task;
    return task;
}

std::vector<util::TaskHandle> AccountTasks::stop_all() const {
    std::vector<util::TaskHandle> stopped;
    for (const auto& [account_id, set] : ops_) {
        for (const auto& [number, task] : set)
            stop_into(stopped, task);
    }
    for (const auto& [account_id, task] : logins_)
        stop_into(stopped, task);
    return stopped;
}

std::vector<util::TaskHandle> AccountTasks::stop_account(const std::string& account_id) const {
    std::vector<util::TaskHandle> stopped;
    if (const auto set = ops_.find(account_id); set != ops_.end()) {
        for (const auto& [number, task] : set->second)
            stop_into(stopped, task);
    }
    if (const auto login = logins_.find(account_id); login != logins_.end()) {
        stop_into(stopped, login->second);
    }
    return stopped;
}

// A cancelled operation counts until its hook has run; logins are not counted.
std::size_t AccountTasks::running(const std::string& account_id) const {
    const auto set = ops_.find(account_id);
    return set == ops_.end() ? 0 : set->second.size();
}

std::map<std::string, std::size_t> AccountTasks::busy() const {
    std::map<std::string, std::size_t> counts;
    for (const auto& [account_id, set] : ops_) {
        if (!set.empty()) counts[account_id] = set.size();
    }
    return counts;
}

util::TaskHandle AccountTasks::login(const std::string& account_id) const {
    const auto found = logins_.find(account_id);
    return found == logins_.end() ? util::TaskHandle() : found->second;
}

}  // namespace corvane::worker
