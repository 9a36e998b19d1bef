#pragma once

// The task runner: one dispatcher that hands queued tasks to Muse accounts within the thread
// and quota limits, one run per task, run control, and the operations on one account.
//
// Threads: the maps below belong to the event loop and change only there. `dispatching` is
// atomic. The methods marked "any thread" may be called from worker threads; they reach the
// loop through util::run_on_loop (inline when already on it), so the loop must be running.

#include "db/task_rows.hpp"
#include "db/value.hpp"
#include "util/async.hpp"
#include "worker/account_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::worker {

// The most go-ahead replies one run sends when Muse answers with a question.
inline constexpr int NUDGES = 2;

// "image" for images; "video" and "remix" share the video count.
enum class KindGroup { image = 0, video = 1 };
KindGroup kind_group(std::string_view kind);

class Runner {
public:
    Runner(asio::io_context& loop, ClientFactory factory);
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // --- state (loop only, except `dispatching`) ---
    // One client per account, made on first use; the runner owns them, others borrow.
    std::map<std::string, std::shared_ptr<AccountClient>> clients;
    // While true the loop runs a dispatcher pass every second. Any thread.
    std::atomic<bool> dispatching{false};
    // The task runs in progress, by task id.
    std::map<std::string, util::TaskHandle> active;
    // The account and kind of each active run, by task id.
    std::map<std::string, std::pair<std::string, std::string>> active_meta;
    // Round-robin counter of the account mode "rotate"; only grows.
    std::uint64_t rr = 0;
    std::optional<util::TaskHandle> loop_task;
    // The latest interactive login of each account.
    std::map<std::string, util::TaskHandle> login_tasks;
    // The operations running on each account (by a number of their own).
    std::map<std::string, std::map<std::uint64_t, util::TaskHandle>> ops;
    bool shutting_down = false;

    // The number of runs in progress. Any thread.
    std::size_t active_count() const { return active_count_.load(); }

    // --- dispatcher (loop) ---
    // Starts the dispatcher loop; returns at once.
    void start();
    // The account's client, made on first use, its VPN settings refreshed from the settings.
    std::shared_ptr<AccountClient> client(const std::string& account_id);
    // Active runs of the account in the kind group of `kind`.
    int _load(std::string_view kind, const std::string& account_id) const;
    // One dispatcher pass; never waits.
    void _dispatch();
    asio::awaitable<void> _loop();
    // Starts an account operation in the background, tracked in `ops` until it ends.
    util::TaskHandle spawn_op(const std::string& account_id, asio::awaitable<void> coro);
    // Starts an interactive login in the background and records it in `login_tasks`.
    util::TaskHandle spawn_login(const std::string& account_id);
    asio::awaitable<void> check_quota(std::string account_id, bool quiet = false);

    // --- task run (loop) ---
    void _launch(const db::Row& t, const db::Row& acc);
    asio::awaitable<void> _run(std::string task_id, db::Row acc);
    void _fail(const db::TaskRow& t, const std::string& name, const std::string& msg);
    // Writes one result file; gives its entry of `outputs`. Reads no runner state.
    static std::string _save(const db::TaskRow& t, int idx, std::string_view data,
                             std::string_view mime);

    // --- run control (any thread) ---
    // Queues tasks again and turns dispatching on; the number of tasks changed.
    std::int64_t run(const std::vector<std::string>& task_ids,
                     const std::optional<std::string>& project_id = std::nullopt,
                     const std::vector<std::string>& statuses = {"idle", "stopped"},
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
    asio::awaitable<void> shutdown();

    // --- login and browser windows (loop) ---
    asio::awaitable<void> login(std::string account_id);
    asio::awaitable<void> show_browser(std::string account_id, bool visible);
    asio::awaitable<void> open_thread(std::string account_id, std::string url);

private:
    struct RunContext;

    asio::io_context& loop_;
    ClientFactory factory_;
    std::atomic<std::size_t> active_count_{0};
    // Active runs per account and kind group, kept with `active_meta`.
    std::map<std::string, std::array<int, 2>> load_;
    std::uint64_t next_op_ = 0;

    util::TaskHandle spawn(asio::awaitable<void> work, std::function<void()> on_end);
    void enter_active(const std::string& task_id, const std::string& account_id,
                      const std::string& kind, util::TaskHandle run);
    void leave_active(const std::string& task_id);

    asio::awaitable<void> run_steps(RunContext& run, const db::Row& acc);
    asio::awaitable<std::vector<MediaItem>> wait_with_nudges(RunContext& run);
    void after_done(RunContext& run, const db::Row& acc, const std::vector<std::string>& saved);
    asio::awaitable<void> on_cancelled(RunContext& run, const db::Row& acc);
    void on_failure(RunContext& run, const db::Row& acc, std::exception_ptr failure);
    void on_login_lost(RunContext& run, const db::Row& acc, const std::string& text);
    bool fail_if_account_gone(const db::TaskRow& t, const std::string& name, std::int64_t attempts);
};

// The program's single runner (`worker.runner`): installed once by the program before its
// server starts. Programs and tests that serve the local API without running tasks have none.
void install_runner(Runner* runner);
Runner* installed_runner();
// The installed runner; throws std::logic_error when there is none.
Runner& runner();

}  // namespace corvane::worker
