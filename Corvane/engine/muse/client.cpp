#include "engine/muse/client.hpp"

#include "engine/muse/address.hpp"
#include "engine/vpn.hpp"

#include <iostream>

namespace corvane::engine::muse {
namespace {

constexpr double kHelperLimit = 30;

}  // namespace

asio::awaitable<std::string> _helper(asio::any_io_executor workers, HelperSource source) {
    co_return co_await util::run_blocking(workers, std::move(source));
}

MuseClient::MuseClient(std::string account_id, asio::any_io_executor workers, LogFn log)
    : account_id(std::move(account_id)),
      chrome(this->account_id),
      log(std::move(log)),
      helper_source([] { return std::string(page_helper_text()); }),
      workers_(std::move(workers)) {
    not_refreshing.set();
    vpn_hooks.pick_location = vpn::pick_location;
    vpn_hooks.ensure = [workers = workers_](int port, LogFn log, std::string location) {
        return vpn::ensure(workers, port, std::move(log), std::move(location));
    };
}

void MuseClient::write(const std::string& line) const {
    if (log) {
        log(line);
    } else {
        std::cout << line << std::endl;
    }
}

asio::awaitable<void> MuseClient::reconnect_locked() {
    if (auto old = std::exchange(session, nullptr)) co_await old->close();
    if (!chrome.reachable()) throw cdp::CDPError(std::string(BROWSER_CLOSED));
    session = co_await chrome.page_session(muse_host());
    co_await session->send("Page.enable");
}

asio::awaitable<void> MuseClient::_reconnect() {
    const auto guard = co_await reconnect_lock_.lock();
    co_await reconnect_locked();
}

asio::awaitable<std::shared_ptr<cdp::CDPSession>> MuseClient::live_session(
    std::shared_ptr<cdp::CDPSession> current) {
    if (current && current->alive()) co_return current;
    const auto guard = co_await reconnect_lock_.lock();
    // Another call may have reconnected while this one waited.
    if (session && session != current && session->alive()) co_return session;
    co_await reconnect_locked();
    co_return session;
}

asio::awaitable<void> MuseClient::evaluate_helper(const std::shared_ptr<cdp::CDPSession>& s) {
    std::string text = co_await _helper(workers_, helper_source);
    co_await s->evaluate(std::move(text), kHelperLimit);
}

asio::awaitable<json::value> MuseClient::_js(std::string expr, double timeout) {
    auto s = co_await live_session(session);
    bool helper_failed = false;
    try {
        co_await evaluate_helper(s);
    } catch (const cdp::CDPError&) {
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
    if (auto old = std::exchange(session, nullptr)) co_await old->close();
}

asio::awaitable<void> MuseClient::shutdown() {
    co_await close();
    co_await chrome.stop();
}

}  // namespace corvane::engine::muse
