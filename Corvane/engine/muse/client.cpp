/*
 * Keeps one DevTools session per account and runs page expressions through it. A page call first
 * obtains a live session, evaluates the helper text fetched on a worker, then evaluates its own
 * expression. Dead sessions are replaced under the reconnect lock, so concurrent callers end up
 * sharing one new session. Closing empties the shared session pointer, and a later page call
 * connects again.
 */
#include "engine/muse/client.hpp"

#include "engine/muse/address.hpp"
#include "engine/vpn/vpn.hpp"

#include <iostream>

namespace corvane::engine::muse {
namespace {

constexpr double kHelperLimit = 30;

}  // namespace

asio::awaitable<std::string> _helper(asio::any_io_executor workers, HelperSource source) {
    co_return co_await util::run_blocking(workers, std::move(source));
}

// The parameter hides the member and is moved from first, so chrome_ must be built from
// this->account_id.
MuseClient::MuseClient(std::string account_id, asio::any_io_executor workers, LogFn log)
    : account_id(std::move(account_id)),
      chrome_(this->account_id),
      log_(std::move(log)),
      helper_source_([] { return std::string(page_helper_text()); }),
      workers_(std::move(workers)) {
    not_refreshing.set();
    vpn_hooks_.pick_location = vpn::pick_location;
    // The hook holds its own copy of the executor and does not refer back to the client.
    vpn_hooks_.ensure = [workers = workers_](int port, LogFn log, std::string location) {
        return vpn::ensure(workers, port, std::move(log), std::move(location));
    };
}

void MuseClient::write(const std::string& line) const {
    if (log_) {
        log_(line);
    } else {
        std::cout << line << std::endl;
    }
}

asio::awaitable<void> MuseClient::reconnect_locked() {
    // The pointer is emptied before the close suspends, so calls running meanwhile find no session
    // instead of one being closed.
    if (auto old = std::exchange(session_, nullptr)) co_await old->close();
    if (!chrome_.reachable()) throw cdp::CDPError(std::string(BROWSER_CLOSED));
    session_ = co_await chrome_.page_session(muse_host());
    co_await session_->send("Page.enable");
}

asio::awaitable<void> MuseClient::_reconnect() {
    const auto guard = co_await reconnect_lock_.lock();
    co_await reconnect_locked();
}

// If A and B both find S dead, A takes the lock and connects T; B then gets the lock, sees that T
// is alive and not S, and returns it without reconnecting.
asio::awaitable<std::shared_ptr<cdp::CDPSession>> MuseClient::live_session(
    std::shared_ptr<cdp::CDPSession> current) {
    if (current && current->alive()) co_return current;
    const auto guard = co_await reconnect_lock_.lock();
    // Another call may have reconnected while this one waited.
    if (session_ && session_ != current && session_->alive()) co_return session_;
    co_await reconnect_locked();
    co_return session_;
}

asio::awaitable<void> MuseClient::evaluate_helper(const std::shared_ptr<cdp::CDPSession>& s) {
    std::string text = co_await _helper(workers_, helper_source_);
    co_await s->evaluate(std::move(text), kHelperLimit);
}

// Only the helper step is tried twice. The caller's expression is evaluated once and its error
// passes out, so an operation with effects is not repeated here.
asio::awaitable<json::value> MuseClient::_js(std::string expr, double timeout) {
    auto s = co_await live_session(session_);
    bool helper_failed = false;
    try {
        co_await evaluate_helper(s);
    } catch (const cdp::CDPError&) {
        // A flag carries the failure out because co_await is not allowed inside a catch handler.
        helper_failed = true;
    }
    if (helper_failed) {
        // One page error must not break the other tasks' calls on a shared live connection:
        // only a dead session is replaced.
        s = co_await live_session(s);
        co_await evaluate_helper(s);
    }
    co_return co_await s->evaluate(std::move(expr), timeout);
}

asio::awaitable<void> MuseClient::close() {
    if (auto old = std::exchange(session_, nullptr)) co_await old->close();
}

asio::awaitable<void> MuseClient::shutdown() {
    co_await close();
    co_await chrome_.stop();
}

// The browser pointer shares ownership with the client but points at its chrome_ member, so it
// must be made before the client pointer is moved into the result.
AccountFactory muse_accounts(asio::any_io_executor workers) {
    return [workers](const std::string& account_id, LogFn log) {
        auto client = std::make_shared<MuseClient>(account_id, workers, std::move(log));
        // The browser lives as long as the client that holds it.
        std::shared_ptr<AccountBrowser> browser(client, &client->chrome());
        return MuseAccount{std::move(client), std::move(browser)};
    };
}

// Only records the choice; the browser is not touched here.
void MuseClient::set_vpn(bool on, std::string location) {
    vpn_ = on;
    vpn_location_ = std::move(location);
}

}  // namespace corvane::engine::muse
