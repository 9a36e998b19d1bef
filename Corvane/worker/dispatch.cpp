// The dispatcher pass: queued tasks to accounts, within the limits, without ever waiting.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "util/clock.hpp"
#include "worker/naming.hpp"
#include "worker/quota.hpp"
#include "worker/setting_numbers.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>

namespace corvane::worker {
namespace {

struct Account {
    db::Row row;
    std::string id;
    std::array<std::int64_t, 2> threads;  // by kind group
    bool out;
};

// The accounts a pass may hand tasks to, with the limits of the settings.
class AccountPool {
public:
    AccountPool(std::vector<Account> accounts, bool slow_video, std::int64_t max_parallel)
        : accounts_(std::move(accounts)), slow_video_(slow_video), max_parallel_(max_parallel) {}

    bool empty() const { return accounts_.empty(); }
    // Some account has quota, or exhausted ones may still take tasks.
    bool usable() const {
        return slow_video_ || std::any_of(accounts_.begin(), accounts_.end(),
                                          [](const Account& a) { return !a.out; });
    }

    // The accounts that may take a task of `kind` now, in seq order.
    std::vector<const Account*> free_slots(std::string_view kind, const ActiveRuns& runs) const {
        const auto group = static_cast<std::size_t>(kind_group(kind));
        const bool room_for_new_account =
            max_parallel_ == 0 || static_cast<std::int64_t>(runs.accounts()) < max_parallel_;
        std::vector<const Account*> free;
        for (const auto& acc : accounts_) {
            if (acc.out && !slow_video_) continue;
            if (runs.load(kind, acc.id) >= acc.threads[group]) continue;
            if (!room_for_new_account && !runs.has_account(acc.id)) continue;
            free.push_back(&acc);
        }
        return free;
    }

    // Whether any account has room, per kind group; it changes only with a launch.
    std::array<bool, 2> room(const ActiveRuns& runs) const {
        return {!free_slots("image", runs).empty(), !free_slots("video", runs).empty()};
    }

private:
    std::vector<Account> accounts_;
    bool slow_video_;
    std::int64_t max_parallel_;
};

// The enabled accounts that may work, but those being deleted.
AccountPool usable_accounts(double now, const std::multiset<std::string>& leaving) {
    std::vector<Account> accounts;
    for (auto& row : db::q("SELECT * FROM accounts WHERE enabled=1 AND status NOT IN "
                           "('logged_out','checking') ORDER BY seq")) {
        if (leaving.contains(row.text("id"))) continue;
        const bool out = quota_exhausted(row, now);
        accounts.push_back({row,
                            row.text("id"),
                            {row.integer("image_threads"), row.integer("video_threads")},
                            out});
    }
    return AccountPool(std::move(accounts), video_when_out(),
                       whole_setting("max_parallel_accounts"));
}

// The conversations that a running task works in.
std::set<std::string> busy_sessions() {
    std::set<std::string> busy;
    for (const auto& row : db::q("SELECT cont_session, session_id FROM tasks WHERE status=?",
                                 {db::task_state::running})) {
        const std::string cont = row.text_or_empty("cont_session");
        const std::string sid = cont.empty() ? row.text_or_empty("session_id") : cont;
        if (!sid.empty()) busy.insert(sid);
    }
    return busy;
}

}  // namespace

void Runner::_dispatch() {
    if (shutting_down_) return;
    reserve_video_numbers();
    if (!db::one("SELECT 1 FROM tasks WHERE status=? AND origin='muse' LIMIT 1",
                 {db::task_state::queued})) {
        if (active_.empty()) {
            dispatching_ = false;
            db::log("[HỆ THỐNG] Đã chạy hết hàng chờ.");
        }
        return;
    }
    const AccountPool pool = usable_accounts(util::clock::now(), leaving_);
    if (pool.empty() || !pool.usable()) return;
    std::set<std::string> busy = busy_sessions();

    const bool sequential = db::get_setting("account_mode") == "sequential";
    const std::int64_t max_total = whole_setting("max_total_threads");
    const auto total_reached = [&] {
        return max_total != 0 && static_cast<std::int64_t>(active_.size()) >= max_total;
    };
    // With no room at all, no task of the queue can start, so the queue is not even read.
    auto room = pool.room(active_);
    if (total_reached() || (!room[0] && !room[1])) return;

    // Only the columns the pass reads; the queue can be long.
    const auto queue = db::q(
        "SELECT id, kind, session_id, cont_session, account_id FROM tasks "
        "WHERE status=? AND origin='muse' ORDER BY project_id, seq",
        {db::task_state::queued});
    for (const auto& t : queue) {
        const std::string& id = t.text("id");
        if (active_.contains(id)) continue;
        const std::string cont = t.text_or_empty("cont_session");
        if (!cont.empty() && busy.contains(cont)) continue;
        if (total_reached()) return;

        const std::string& kind = t.text("kind");
        if (!room[static_cast<std::size_t>(kind_group(kind))]) continue;
        const auto free = pool.free_slots(kind, active_);

        const Account* chosen = nullptr;
        const std::string account_id = t.text_or_empty("account_id");
        const bool follow_up =
            (!t.text_or_empty("session_id").empty() || !cont.empty()) && !account_id.empty();
        if (follow_up) {
            const auto own = std::find_if(free.begin(), free.end(), [&](const Account* acc) {
                return acc->id == account_id;
            });
            if (own == free.end()) continue;
            chosen = *own;
        } else {
            std::vector<const Account*> with_quota;
            std::copy_if(free.begin(), free.end(), std::back_inserter(with_quota),
                         [](const Account* acc) { return !acc->out; });
            const auto& candidates = with_quota.empty() ? free : with_quota;
            chosen = sequential ? candidates.front() : candidates[rr_++ % candidates.size()];
        }
        if (!cont.empty()) busy.insert(cont);
        _launch(t, chosen->row);
        room = pool.room(active_);
        if (!room[0] && !room[1]) return;
    }
}

}  // namespace corvane::worker
