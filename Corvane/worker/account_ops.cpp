// Operations on one account: quota reading, login check, session refresh, finding the owners
// of conversations, dropping an account's client, and the runner's shut-down.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "engine/muse/errors.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "worker/outcome.hpp"
#include "worker/proxy.hpp"
#include "worker/quota.hpp"

#include <sstream>

namespace corvane::worker {

using engine::muse::NotLoggedIn;

namespace {

// Gives nothing for an unknown id; the quota reading, check and refresh then end without asking
// for a client.
std::optional<db::Row> account_row(const std::string& account_id) {
    return db::one("SELECT * FROM accounts WHERE id=?", {account_id});
}

void log_for(const db::Row& acc, const std::string& text) {
    db::log("[" + acc.text("name") + "] " + text);
}

// Leaves checked_at alone, so marking an account as being checked does not pass for a finished
// check; set_checked stamps the time.
void set_status(const std::string& account_id, std::string_view status, const std::string& msg) {
    db::update("accounts", account_id, {{"status", status}, {"status_msg", msg}});
}

void set_checked(const std::string& account_id, std::string_view status, const std::string& msg) {
    db::update("accounts", account_id,
               {{"status", status}, {"status_msg", msg}, {"checked_at", util::clock::now()}});
}

// A number of the reading as the log shows it; an absent one shows as "?".
std::string shown(const std::optional<double>& v) {
    if (!v) return "?";
    std::ostringstream out;
    // A stream prints six significant digits by default and drops trailing zeros: 12.50 shows as
    // 12.5.
    out << *v;
    return out.str();
}

// Records how an operation that asks Muse ended; the lines differ per operation.
struct Outcome {
    std::string ok_msg;
    std::string ok_line;
    std::string logged_out_line;
    std::string error_line;
};

// Ends the "checking" state that check_account and refresh_session set: each branch writes a final
// status with its time and one log line. A lost login gets a status of its own, by which owners_of
// passes the account over.
void record_outcome(const db::Row& acc, std::exception_ptr failure, const Outcome& outcome) {
    const std::string id = acc.text("id");
    if (!failure) {
        set_checked(id, "ok", outcome.ok_msg);
        log_for(acc, outcome.ok_line);
    } else if (is_a<NotLoggedIn>(failure)) {
        set_checked(id, "logged_out", failure_text(failure));
        log_for(acc, outcome.logged_out_line);
    } else {
        const std::string text = failure_text(failure);
        // The status keeps the first 300 code points, so no character is split; the log line gets
        // the whole text.
        set_checked(id, "error", util::utf8::cut(text, 300));
        log_for(acc, outcome.error_line + text);
    }
}

}  // namespace

// Reads the quota and, on success, also marks the account as logged in. With `quiet`, success and
// ordinary errors go unlogged, but a lost login is still recorded and logged. An ordinary error
// leaves the stored status as it was.
asio::awaitable<void> Runner::check_quota(std::string account_id, bool quiet) {
    const auto acc = account_row(account_id);
    if (!acc) co_return;
    const auto c = client(account_id);
    QuotaInfo info;
    // The lambda object must outlive its coroutine, which reaches the captures through it;
    // awaiting in the same full expression keeps the temporary alive until the work ends.
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        co_await c.page->ensure_ready(proxy_of(*acc));
        info = co_await c.page->quota();
        const double now = util::clock::now();
        db::Fields fields = quota_columns(info, now);
        fields.emplace_back("status", "ok");
        fields.emplace_back("status_msg", "Đã đăng nhập");
        fields.emplace_back("checked_at", now);
        db::update("accounts", account_id, std::move(fields));
    }());
    if (!failure) {
        if (!quiet) {
            log_for(*acc, "Hạn mức: " + info.tier + " · đã dùng " + shown(info.pct) + "% · " +
                              info.subtitle + " · token bổ sung: " + info.topupLabel);
        }
    } else if (is_a<NotLoggedIn>(failure)) {
        set_checked(account_id, "logged_out", failure_text(failure));
        log_for(*acc, "Chưa đăng nhập, không đọc được hạn mức.");
    } else if (!quiet) {
        log_for(*acc, "Lỗi đọc hạn mức: " + failure_text(failure));
    }
}

// Counts the tasks asked to stop, without waiting for them to end. The cancelling runs on the
// event loop, where the account tasks live; afterwards rows still marked "checking" become
// "unknown", so they stop showing a check that was cut off.
std::size_t Runner::stop_ops() {
    const std::size_t cancelled =
        util::run_on_loop(loop_, [this] { return account_tasks_.stop_all().size(); });
    db::x(
        "UPDATE accounts SET status='unknown', status_msg='Đã dừng kiểm tra' WHERE "
        "status='checking'");
    return cancelled;
}

asio::awaitable<std::set<std::string>> Runner::account_sessions(db::Row acc) {
    const auto c = client(acc.text("id"));
    co_await c.page->ensure_ready(proxy_of(acc));
    const auto ids = co_await c.page->conversation_ids();
    co_return std::set<std::string>(ids.begin(), ids.end());
}

// Asks accounts one after another in seq order and credits each conversation to the first that
// holds it. If account 1 holds a, and account 2 holds a and b, then a goes to 1, b to 2, and later
// accounts are not asked. Ids found nowhere are absent from the result.
asio::awaitable<std::map<std::string, db::Row>> Runner::owners_of(
    std::vector<std::string> session_ids, std::optional<std::string> account_id) {
    std::string sql = "SELECT * FROM accounts WHERE enabled=1 AND status NOT IN ('logged_out')";
    db::Args args;
    if (account_id) {
        sql += " AND id=?";
        args.emplace_back(*account_id);
    }
    sql += " ORDER BY seq";
    // Duplicate ids collapse here, which the size test that ends the loop depends on: a, b, b must
    // count as two.
    const std::set<std::string> want(session_ids.begin(), session_ids.end());
    std::map<std::string, db::Row> found;
    for (const auto& acc : db::q(sql, args)) {
        std::set<std::string> held;
        const auto failure = co_await util::failure_of(
            [&]() -> asio::awaitable<void> { held = co_await account_sessions(acc); }());
        if (failure) {
            log_for(acc, "Không kiểm tra được hội thoại: " + failure_text(failure));
            continue;
        }
        for (const auto& id : want) {
            if (held.contains(id)) found.try_emplace(id, acc);
        }
        if (found.size() == want.size()) break;
    }
    co_return found;
}

asio::awaitable<void> Runner::check_account(std::string account_id) {
    const auto acc = account_row(account_id);
    if (!acc) co_return;
    set_status(account_id, "checking", "Đang kiểm tra");
    const auto c = client(account_id);
    const auto failure = co_await util::failure_of(
        [&]() -> asio::awaitable<void> { co_await c.page->ensure_ready(proxy_of(*acc)); }());
    record_outcome(
        *acc, failure,
        {"Đã đăng nhập", "Đã đăng nhập Muse.", "Chưa đăng nhập Muse.", "Lỗi kiểm tra: "});
}

asio::awaitable<void> Runner::refresh_session(std::string account_id) {
    const auto acc = account_row(account_id);
    if (!acc) co_return;
    set_status(account_id, "checking", "Đang làm mới phiên");
    const auto c = client(account_id);
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        co_await c.page->open(proxy_of(*acc), false);
        co_await c.page->refresh_session();
    }());
    record_outcome(*acc, failure,
                   {"Phiên tốt (vừa làm mới)", "Đã làm mới phiên Muse.",
                    "Phiên đã hết, cần đăng nhập lại.", "Lỗi làm mới phiên: "});
}

asio::awaitable<void> Runner::close_account(std::string account_id) {
    const auto found = clients_.find(account_id);
    if (found == clients_.end()) co_return;
    // Copied and taken out of the map before the first wait: a second close_account for this id
    // then finds nothing and returns, while this copy still serves the closing.
    const auto c = found->second;
    clients_.erase(found);
    co_await c.page->close();
    co_await c.browser->stop();
}

asio::awaitable<void> Runner::shutdown() {
    shutting_down_ = true;
    // The dispatcher stops first, so no new run starts while the program closes.
    if (loop_task_) loop_task_->cancel();
    active_.cancel_all();
    // Account operations end before the clients close, so none opens a page again.
    const auto stopped = account_tasks_.stop_all();
    for (const auto& task : stopped)
        co_await task.join();
    // Walks a copy, since other work on the loop may erase clients during the waits. A failed
    // close is dropped so that the remaining pages still get theirs.
    for (const auto& [account_id, c] : std::map(clients_)) {
        co_await util::failure_of(c.page->close());
    }
}

}  // namespace corvane::worker
