// The dispatcher pass: queued tasks to accounts, within the limits, without ever waiting.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "util/clock.hpp"
#include "worker/naming.hpp"
#include "worker/quota.hpp"
#include "worker/setting_numbers.hpp"

#include <set>

namespace corvane::worker {
namespace {

struct Account {
    db::Row row;
    std::string id;
    std::array<std::int64_t, 2> threads;  // by kind group
    bool out;
};

}  // namespace

void Runner::_dispatch() {
    if (shutting_down) return;
    reserve_video_numbers();
    if (!db::one("SELECT 1 FROM tasks WHERE status='queued' AND origin='muse' LIMIT 1")) {
        if (active.empty()) {
            dispatching = false;
            db::log("[HỆ THỐNG] Đã chạy hết hàng chờ.");
        }
        return;
    }
    const double now = util::clock::now();

    std::vector<Account> accounts;
    for (auto& row : db::q("SELECT * FROM accounts WHERE enabled=1 AND status NOT IN "
                           "('logged_out','checking') ORDER BY seq")) {
        const bool out = quota_exhausted(row, now);
        accounts.push_back({row,
                            row.text("id"),
                            {row.integer("image_threads"), row.integer("video_threads")},
                            out});
    }
    const bool slow_video = video_when_out();
    const bool any_with_quota =
        std::any_of(accounts.begin(), accounts.end(), [](const Account& a) { return !a.out; });
    if (accounts.empty() || (!any_with_quota && !slow_video)) return;

    std::set<std::string> busy_sessions;
    for (const auto& row :
         db::q("SELECT cont_session, session_id FROM tasks WHERE status='running'")) {
        const std::string cont = row.text_or_empty("cont_session");
        const std::string sid = cont.empty() ? row.text_or_empty("session_id") : cont;
        if (!sid.empty()) busy_sessions.insert(sid);
    }

    const bool sequential = db::get_setting("account_mode") == "sequential";
    const std::int64_t max_total = whole_setting("max_total_threads");
    const std::int64_t max_parallel = whole_setting("max_parallel_accounts");
    const auto total_reached = [&] {
        return max_total != 0 && static_cast<std::int64_t>(active.size()) >= max_total;
    };

    // The accounts that may take a task of `kind` now, in seq order.
    std::vector<const Account*> free;
    const auto find_free = [&](std::string_view kind) {
        const auto group = static_cast<std::size_t>(kind_group(kind));
        // Accounts with an active run are the keys of load_.
        const bool room_for_new_account =
            max_parallel == 0 || static_cast<std::int64_t>(load_.size()) < max_parallel;
        free.clear();
        for (const auto& acc : accounts) {
            if (acc.out && !slow_video) continue;
            if (_load(kind, acc.id) >= acc.threads[group]) continue;
            if (!room_for_new_account && !load_.contains(acc.id)) continue;
            free.push_back(&acc);
        }
        return !free.empty();
    };
    // Whether any account has room per kind group; it changes only with a launch. With no
    // room at all, no task of the queue can start, so the queue is not even read.
    std::array<bool, 2> room{};
    const auto update_room = [&] { room = {find_free("image"), find_free("video")}; };
    update_room();
    if (total_reached() || (!room[0] && !room[1])) return;

    // Only the columns the pass reads; the queue can be long.
    const auto queue = db::q(
        "SELECT id, kind, session_id, cont_session, account_id FROM tasks "
        "WHERE status='queued' AND origin='muse' ORDER BY project_id, seq");
    std::vector<const Account*> pool;
    for (const auto& t : queue) {
        const std::string& id = t.text("id");
        if (active.contains(id)) continue;
        const std::string cont = t.text_or_empty("cont_session");
        if (!cont.empty() && busy_sessions.contains(cont)) continue;
        if (total_reached()) return;

        const std::string& kind = t.text("kind");
        if (!room[static_cast<std::size_t>(kind_group(kind))]) continue;
        find_free(kind);

        const Account* chosen = nullptr;
        const std::string account_id = t.text_or_empty("account_id");
        const bool follow_up =
            (!t.text_or_empty("session_id").empty() || !cont.empty()) && !account_id.empty();
        if (follow_up) {
            for (const auto* acc : free) {
                if (acc->id == account_id) {
                    chosen = acc;
                    break;
                }
            }
            if (chosen == nullptr) continue;
        } else {
            pool.clear();
            for (const auto* acc : free) {
                if (!acc->out) pool.push_back(acc);
            }
            if (pool.empty()) pool = free;
            chosen = sequential ? pool.front() : pool[rr++ % pool.size()];
        }
        if (!cont.empty()) busy_sessions.insert(cont);
        _launch(t, chosen->row);
        update_room();
        if (!room[0] && !room[1]) return;
    }
}

}  // namespace corvane::worker
