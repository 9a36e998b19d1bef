#pragma once

// The task runner: one dispatcher that hands queued tasks to Muse accounts within the thread
// and quota limits, one run per task, run control, and the operations on one account.
//
// Threads: the maps below belong to the event loop and change only there. `dispatching` is
// atomic. The methods marked "any thread" may be called from worker threads; they reach the
// loop through util::run_on_loop (inline when already on it), so the loop must be running.

#include "db/task_rows.hpp"
#include "db/task_states.hpp"
#include "db/value.hpp"
#include "util/async.hpp"
#include "worker/account_client.hpp"
#include "worker/account_tasks.hpp"
#include "worker/active_runs.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::worker {

// The most go-ahead replies one run sends when Muse answers with a question.
inline constexpr int NUDGES = 2;

// What the runner is doing with one account right now.
struct AccountLoad {
    std::size_t busy_ops = 0;  // unfinished account operations (logins not counted)
    std::size_t running = 0;   // task runs in progress, every kind
};

class Runner {
public:
    Runner(asio::io_context& loop, ClientFactory factory);
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // --- what others read (the tests too) ---
    // While true the loop runs a dispatcher pass every second. Any thread.
    bool dispatching() const { return dispatching_.load(); }
    // The number of runs in progress. Any thread.
    std::size_t active_count() const { return active_.size(); }
    // The runs in progress and the work on accounts. Loop only.
    const ActiveRuns& active() const { return active_; }
    const AccountTasks& account_tasks() const { return account_tasks_; }
    // The round-robin counter of the account mode "rotate"; only grows. Loop only.
    std::uint64_t rr() const { return rr_; }
    // The dispatcher loop, once started.
    const std::optional<util::TaskHandle>& loop_task() const { return loop_task_; }
    bool shutting_down() const { return shutting_down_; }
    bool has_client(const std::string& account_id) const { return clients_.contains(account_id); }
    // The load of every account the runner is busy with, taken on the loop in one step. Any
    // thread.
    std::map<std::string, AccountLoad> account_loads();

    // --- dispatcher (loop) ---
    // Starts the dispatcher loop; returns at once.
    void start();
    // Tasks were queued: the dispatcher hands them out from its next pass on. Any thread.
    void queue_changed() { dispatching_ = true; }
    // No queued task starts from now on, and nothing is logged (an update is being installed).
    // Any thread.
    void stop_dispatching() { dispatching_ = false; }
    // The account's client, made on first use, its VPN settings refreshed from the settings.
    AccountClient client(const std::string& account_id);
    // Gives every client the stored VPN settings, to apply again at its next opening of the
    // page. Any thread.
    void apply_vpn_settings();
    // Active runs of the account in the kind group of `kind`.
    int _load(std::string_view kind, const std::string& account_id) const {
        return active_.load(kind, account_id);
    }
    // One dispatcher pass; never waits.
    void _dispatch();
    // Starts an account operation in the background, tracked until it ends. Nothing starts
    // for an account being deleted: the handle is then empty.
    util::TaskHandle spawn_op(const std::string& account_id, asio::awaitable<void> coro);
    // Starts an interactive login in the background as the account's latest; the same.
    util::TaskHandle spawn_login(const std::string& account_id);
    asio::awaitable<void> check_quota(std::string account_id, bool quiet = false);

    // --- task run (loop) ---
    void _launch(const db::Row& t, const db::Row& acc);
    asio::awaitable<void> _run(std::string task_id, db::Row acc);
    // A failure that sending again could repeat at Muse (`may_retry` false) ends the task.
    void _fail(const db::TaskRow& t, const std::string& name, const std::string& msg,
               bool may_retry = true);
    // Writes one result file; gives its entry of `outputs`. Reads no runner state.
    static std::string _save(const db::TaskRow& t, int idx, std::string_view data,
                             std::string_view mime);
    // Downloads one result file from `page` and saves it as _save names it: an image whole,
    // for its conversion; anything else (a video) streamed into its file, never held whole.
    // Gives its entry of `outputs`.
    static asio::awaitable<std::string> _store(const db::TaskRow& t, int idx, MediaItem item,
                                               engine::muse::MusePage& page);

    // --- run control (any thread) ---
    // Queues tasks again and turns dispatching on; the number of tasks changed.
    std::int64_t run(const std::vector<std::string>& task_ids,
                     const std::optional<std::string>& project_id = std::nullopt,
                     const std::vector<std::string>& statuses =
                         {std::string(db::task_state::idle), std::string(db::task_state::stopped)},
                     const std::optional<std::string>& kind = std::nullopt);
    // Stops the queue, lets running tasks finish; (queued tasks stopped, runs in progress).
    std::pair<std::int64_t, std::size_t> halt();
    void pause();
    // Without ids: everything; with ids: those tasks. The number of runs cancelled.
    std::size_t stop(const std::optional<std::vector<std::string>>& task_ids = std::nullopt);

    // --- account operations ---
    // Cancels unfinished operations and logins, resets accounts left "checking". Any thread.
    std::size_t stop_ops();
    asio::awaitable<std::set<std::string>> account_sessions(db::Row acc);
    asio::awaitable<std::map<std::string, db::Row>> owners_of(
        std::vector<std::string> session_ids, std::optional<std::string> account_id = {});
    asio::awaitable<void> check_account(std::string account_id);
    asio::awaitable<void> refresh_session(std::string account_id);
    asio::awaitable<void> close_account(std::string account_id);
    // Deletes the account: takes it out of dispatching, ends its runs, operations and login,
    // closes its browser, then hands its tasks back and deletes its row. Nothing of the
    // account runs once it returns.
    asio::awaitable<void> delete_account(std::string account_id);
    asio::awaitable<void> shutdown();

    // --- login and browser windows (loop) ---
    asio::awaitable<void> login(std::string account_id);
    asio::awaitable<void> show_browser(std::string account_id, bool visible);
    asio::awaitable<void> open_thread(std::string account_id, std::string url);

    // Sets the rotation counter, so a test starts from a known account. Loop only.
    void _set_rr(std::uint64_t rr) { rr_ = rr; }

private:
    struct RunContext;

    asio::io_context& loop_;
    ClientFactory factory_;
    // One client per account, made on first use; the runner owns them, others borrow.
    std::map<std::string, AccountClient> clients_;
    std::atomic<bool> dispatching_{false};
    ActiveRuns active_;
    AccountTasks account_tasks_;
    std::uint64_t rr_ = 0;
    std::optional<util::TaskHandle> loop_task_;
    bool shutting_down_ = false;
    // The accounts being deleted, once per deletion under way: no task, operation or login
    // starts on them.
    std::multiset<std::string> leaving_;

    bool leaving(const std::string& account_id) const { return leaving_.contains(account_id); }

    asio::awaitable<void> _loop();
    asio::awaitable<void> run_steps(RunContext& run, const db::Row& acc);
    asio::awaitable<std::vector<MediaItem>> wait_with_nudges(RunContext& run);
    void after_done(RunContext& run, const db::Row& acc, const std::vector<std::string>& saved);
    asio::awaitable<void> on_cancelled(RunContext& run, const db::Row& acc);
    void on_failure(RunContext& run, const db::Row& acc, std::exception_ptr failure);
    void on_login_lost(RunContext& run, const db::Row& acc, const std::string& text);
    bool fail_if_account_gone(const db::TaskRow& t, const std::string& name, std::int64_t attempts);
};

}  // namespace corvane::worker
