// Putting an account's browser in front of the user: the interactive login, showing or
// hiding the working window, and a conversation in a window of its own.
#include "worker/runner.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/utf8.hpp"
#include "worker/outcome.hpp"
#include "worker/proxy.hpp"

#include <chrono>

namespace corvane::worker {

// Takes the account through an interactive login and records each turn in its row: "checking"
// while it waits, then "ok", "logged_out" on timeout, or "error" with the failure's text. An id
// without a row ends quietly, before a client is made.
asio::awaitable<void> Runner::login(std::string account_id) {
    const auto acc = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
    if (!acc) co_return;
    const auto c = client(account_id);
    const std::string name = "[" + acc->text("name") + "] ";
    db::update("accounts", account_id,
               {{"status", "checking"}, {"status_msg", "Đang chờ bạn đăng nhập trong Chrome"}});
    db::log(name + "Mở Chrome để đăng nhập Muse…");

    // failure_of hands a thrown exception back as a value, so the error is recorded after the
    // coroutine has ended. The lambda captures by reference and is a temporary, which lives until
    // this full expression ends, wait included.
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        co_await c.page->open(proxy_of(*acc), true);
        // 900 seconds, before scaling, are the 15 minutes named in the timeout message; change
        // both together. The steady clock keeps wall-clock changes from moving the deadline.
        const auto deadline = std::chrono::steady_clock::now() + util::clock::scaled(900);
        while (std::chrono::steady_clock::now() < deadline) {
            // The page is asked before the first sleep, so an account that is already logged in
            // finishes without a 3-second wait.
            if ((co_await c.page->state()).ready()) {
                co_await c.browser->set_visible(false);
                db::update("accounts", account_id,
                           {{"status", "ok"},
                            {"status_msg", "Đã đăng nhập"},
                            {"checked_at", util::clock::now()}});
                db::log(name + "✅ Đăng nhập Muse thành công, đã ẩn Chrome.");
                // Leaves only the lambda, with no failure, and so skips the "logged_out" update
                // after the loop.
                co_return;
            }
            co_await util::clock::sleep(3);
        }
        // The window stays on screen for the user.
        db::update("accounts", account_id,
                   {{"status", "logged_out"}, {"status_msg", "Hết 15 phút chờ đăng nhập"}});
    }());
    if (failure) {
        const std::string text = failure_text(failure);
        db::update("accounts", account_id,
                   {{"status", "error"}, {"status_msg", util::utf8::cut(text, 300)}});
        db::log(name + "Lỗi mở Chrome đăng nhập: " + text);
    }
}

// Without a client the account's browser was never opened: no client is made just to ask.
asio::awaitable<void> Runner::show_browser(std::string account_id, bool visible) {
    const auto found = clients_.find(account_id);
    if (found == clients_.end()) co_return;
    // Copied out of the map entry, so nothing after the wait depends on the iterator.
    const auto browser = found->second.browser;
    if (!browser->has_working_window()) co_return;
    co_await browser->set_visible(visible);
}

// A missing account is an error here, not a quiet return, because the user asked for one
// particular conversation.
asio::awaitable<void> Runner::open_thread(std::string account_id, std::string url) {
    const auto acc = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
    if (!acc) throw Error("Tài khoản tạo hội thoại này đã bị xoá");
    const auto browser = client(account_id).browser;
    const auto old = browser->_saved_port(true);
    const auto port = browser->port();
    // Three ways to a browser, cheapest first: the current port if it answers, else the saved port
    // if that one answers, which is adopted, else a new start.
    if (!(port && browser->reachable(*port))) {
        if (old && browser->reachable(*old)) {
            browser->adopt(*old, proxy_of(*acc));
        } else {
            co_await browser->start(proxy_of(*acc), false);
        }
    }
    co_await browser->open_view(std::move(url));
}

}  // namespace corvane::worker
