// Opening the Muse page, telling a ready page from a lost login or a sleeping machine, and
// loading the page anew.
#include "engine/muse/address.hpp"
#include "engine/muse/client.hpp"
#include "engine/muse/error_text.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/page_records.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"

#include <chrono>
#include <cmath>

namespace corvane::engine::muse {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kStateLimit = 20;
constexpr double kAuthLimit = 20;
constexpr double kAfterNavigation = 3;
constexpr double kRound = 2;
constexpr double kFirstProbeAfter = 8;
constexpr double kProbeEvery = 15;
constexpr double kReadyLimit = 180;

// Command parameters are built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside them. See docs/DEVELOPING.md, coroutine pitfalls.
json::object navigation_to(const std::string& url) {
    return {{"url", url}};
}

// None and a record differ; two records differ when any field does.
bool differs(const std::optional<ProxyRecord>& a, const std::optional<ProxyRecord>& b) {
    return a.has_value() != b.has_value() || (a && *a != *b);
}

bool login_over(const AuthProbe& probe) {
    return probe.http == 401 || probe.http == 403;
}

std::string not_awake(double timeout, const AuthProbe& probe) {
    return "Máy ảo Muse chưa dậy sau " +
           std::to_string(static_cast<long long>(std::trunc(timeout))) + " giây (trạng thái " +
           probe.vm.value_or("None") + "), thử lại sau";
}

}  // namespace

// Undoes the marks of a page refresh however it ends, before send_lock is given back.
class MuseClient::RefreshMark {
public:
    explicit RefreshMark(MuseClient& client) : client_(client) { client_.not_refreshing.clear(); }
    ~RefreshMark() {
        ++client_.refresh_gen_;
        client_.not_refreshing.set();
    }
    RefreshMark(const RefreshMark&) = delete;
    RefreshMark& operator=(const RefreshMark&) = delete;

private:
    MuseClient& client_;
};

asio::awaitable<std::optional<std::string>> MuseClient::vpn_step() {
    const bool wanted = vpn_ && (!proxy_ || proxy_->empty()) && vpn_port_ != chrome_.port();
    if (!wanted || !vpn_hooks_.ensure || !vpn_hooks_.pick_location) co_return std::nullopt;
    std::optional<std::string> state;
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        const std::string location = vpn_hooks_.pick_location(vpn_location_, account_id);
        auto [result, in_use] = co_await vpn_hooks_.ensure(*chrome_.port(), log_, location);
        state = result;
        write("[VPN] Touch VPN đang bật trong Chrome tài khoản (" + in_use + ")");
    }());
    if (failure)
        write("[VPN] ⚠ Không bật được Touch VPN, chạy tiếp không VPN: " + error_text(failure));
    // Tried once per running browser, whatever came of it.
    vpn_port_ = chrome_.port();
    co_return state;
}

asio::awaitable<void> MuseClient::put_tab_on_muse(const std::optional<std::string>& vpn_state) {
    const auto s = session_;
    const json::value address = co_await s->evaluate("location.href");
    const std::string href = address.is_string() ? std::string(address.get_string()) : "";
    if (href.find(muse_host()) == std::string::npos) {
        co_await s->send("Page.navigate", navigation_to(MUSE_URL()));
        co_await util::clock::sleep(kAfterNavigation);
    } else if (vpn_state == "turned_on") {
        co_await s->send("Page.reload");
        co_await util::clock::sleep(kAfterNavigation);
    }
}

asio::awaitable<void> MuseClient::open(std::optional<ProxyRecord> wanted, bool visible) {
    if (differs(wanted, proxy_) && session_) co_await close();
    proxy_ = wanted;
    co_await chrome_.start(wanted, visible);
    const auto vpn_state = co_await vpn_step();
    if (!session_ || !session_->alive()) {
        const auto guard = co_await reconnect_lock_.lock();
        if (!session_ || !session_->alive()) {
            session_ = co_await chrome_.page_session(muse_host());
            co_await session_->send("Page.enable");
        }
    }
    co_await put_tab_on_muse(vpn_state);
    co_await engine::chrome::ChromeInstance::set_visible(session_, visible);
}

asio::awaitable<PageState> MuseClient::state() {
    std::string error;
    try {
        co_return page_state_of(co_await _js("window.__cv.state()", kStateLimit));
    } catch (const cdp::CDPError& failure) {
        error = failure.what();
    }
    PageState failed;
    failed.error = error;
    co_return failed;
}

asio::awaitable<PageState> MuseClient::wait_ready(double timeout) {
    const auto start = Clock::now();
    const auto since = [](Clock::time_point moment) { return Clock::now() - moment; };
    std::optional<Clock::time_point> probed_at;
    std::optional<AuthProbe> last_probe;
    while (since(start) < util::clock::scaled(timeout)) {
        const PageState page = co_await state();
        if (page.ready()) co_return page;
        if (page.loginPage) throw NotLoggedIn(std::string(NOT_LOGGED_IN));
        if ((!probed_at || since(*probed_at) > util::clock::scaled(kProbeEvery)) &&
            since(start) > util::clock::scaled(kFirstProbeAfter)) {
            probed_at = Clock::now();
            last_probe = auth_probe_of(co_await _js("window.__cv.auth()", kAuthLimit));
            if (login_over(*last_probe)) throw NotLoggedIn(std::string(SESSION_OVER));
        }
        co_await util::clock::sleep(kRound);
    }
    // A service that answered the probe with anything but 401 or 403 (it is down, say) has not
    // ended the login: the account must not be marked logged out for it.
    if (last_probe && !login_over(*last_probe))
        throw GenerationError(not_awake(timeout, *last_probe));
    throw NotLoggedIn(std::string(NOT_LOGGED_IN));
}

asio::awaitable<PageState> MuseClient::ensure_ready(std::optional<ProxyRecord> wanted) {
    const auto guard = co_await ready_lock.lock();
    co_await open(std::move(wanted), false);
    co_return co_await wait_ready(kReadyLimit);
}

asio::awaitable<PageState> MuseClient::refresh_session() {
    const auto guard = co_await send_lock.lock();
    const RefreshMark mark(*this);
    if (!session_ || !session_->alive()) co_await _reconnect();
    co_await session_->send("Page.navigate", navigation_to(MUSE_URL()));
    co_await util::clock::sleep(kAfterNavigation);
    // A new load may move the tab to another browser process, which ends the connection.
    co_await _reconnect();
    co_return co_await wait_ready(kReadyLimit);
}

}  // namespace corvane::engine::muse
