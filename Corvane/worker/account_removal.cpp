// Deleting an account: nothing of it may run once its row is gone, and none of its tasks may
// wait for it.
#include "worker/runner.hpp"

#include "db/store.hpp"
#include "db/task_states.hpp"
#include "worker/account_gone.hpp"

#include <optional>
#include <set>
#include <vector>

namespace corvane::worker {
namespace {

// Continuations cannot go on without the account; its other queued tasks are freed for any
// account. Then the row goes.
void hand_back_and_delete(const std::string& account_id) {
    using namespace db::task_state;
    db::x(
        "UPDATE tasks SET status=?, message=? "
        "WHERE account_id=? AND cont_session IS NOT NULL AND status IN (?,?,?)",
        {error, kAccountGone, account_id, queued, idle, stopped});
    db::x(
        "UPDATE tasks SET account_id=CASE WHEN cont_session IS NULL THEN NULL ELSE account_id END, "
        "session_id=NULL WHERE account_id=? AND status=?",
        {account_id, queued});
    db::x("DELETE FROM accounts WHERE id=?", {account_id});
}

}  // namespace

asio::awaitable<void> Runner::delete_account(std::string account_id) {
    std::optional<std::multiset<std::string>::iterator> entry;
    // The first wait of this coroutine: the account leaves `leaving_` again however the work
    // ended, once it was entered. See docs/DEVELOPING.md, coroutine pitfalls.
    const auto failure = co_await util::caught([&]() -> asio::awaitable<void> {
        // First out of dispatching: no pass hands it a task and nothing starts on it while its
        // work ends and its browser closes.
        entry = leaving_.insert(account_id);
        // Its runs put their tasks back in the queue (see on_cancelled), Muse told to stop.
        std::vector<util::TaskHandle> ending = active_.cancel_account(account_id);
        const auto operations = account_tasks_.stop_account(account_id);
        ending.insert(ending.end(), operations.begin(), operations.end());
        for (const auto& task : ending) {
            // Named before the wait. See docs/DEVELOPING.md, coroutine pitfalls.
            auto ended = task.join();
            co_await std::move(ended);
        }
        co_await close_account(account_id);
        hand_back_and_delete(account_id);
    }());
    if (entry) leaving_.erase(*entry);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::worker
