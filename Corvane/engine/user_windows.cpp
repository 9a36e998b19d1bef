#include "engine/chrome.hpp"
#include "util/async.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

namespace corvane::engine::chrome {

std::set<std::string> USER_TABS;
std::map<std::string, std::shared_ptr<cdp::CDPSession>> USER_SESSIONS;

namespace {

// A logged-in browser opens only web pages: https anywhere, plain http on this machine only.
void check_viewable(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    const bool viewable =
        parsed && (parsed->scheme() == "https" ||
                   (parsed->scheme() == "http" &&
                    (parsed->host() == "127.0.0.1" || parsed->host() == "localhost" ||
                     parsed->host() == "[::1]")));
    if (!viewable) throw ValidationError("Địa chỉ không hợp lệ: chỉ mở được trang https");
}

const json::value& member(const json::object& reply, std::string_view key) {
    const auto* value = reply.if_contains(key);
    if (!value || value->is_null()) throw Error("Chrome trả lời thiếu " + std::string(key));
    return *value;
}

std::string text_member(const json::object& reply, std::string_view key) {
    const auto& value = member(reply, key);
    if (!value.is_string()) throw Error("Chrome trả lời thiếu " + std::string(key));
    return std::string(value.get_string());
}

// Command parameters are built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside them. See docs/DEVELOPING.md, coroutine pitfalls.
json::object bounds_of(const json::value& window_id, json::object bounds) {
    return {{"windowId", window_id}, {"bounds", std::move(bounds)}};
}

json::object normal_state() {
    return {{"windowState", "normal"}};
}

json::object on_screen() {
    return {{"left", ONSCREEN.left},
            {"top", ONSCREEN.top},
            {"width", ONSCREEN.width},
            {"height", ONSCREEN.height}};
}

json::object off_screen() {
    return {{"left", OFFSCREEN.first}, {"top", OFFSCREEN.second}};
}

json::object blank_window() {
    return {{"url", "about:blank"}, {"newWindow", true}};
}

json::object target_of(const std::string& target_id) {
    return {{"targetId", target_id}};
}

json::object navigation_to(const std::string& url) {
    return {{"url", url}};
}

asio::awaitable<void> set_bounds(cdp::CDPSession& session, const json::value& window_id,
                                 json::object bounds) {
    co_await session.send("Browser.setWindowBounds", bounds_of(window_id, std::move(bounds)));
}

// The normal state gets a command of its own, before the placement: a maximised or
// minimised window does not take bounds.
asio::awaitable<void> place_on_screen(cdp::CDPSession& session, const json::value& window_id) {
    co_await set_bounds(session, window_id, normal_state());
    co_await set_bounds(session, window_id, on_screen());
}

// Creates the blank window on the browser-wide session; its id enters USER_TABS at once.
asio::awaitable<std::string> create_window(cdp::CDPSession& browser) {
    const auto created = co_await browser.send("Target.createTarget", blank_window());
    std::string target_id = text_member(created, "targetId");
    USER_TABS.insert(target_id);
    const auto window = co_await browser.send("Browser.getWindowForTarget", target_of(target_id));
    co_await place_on_screen(browser, member(window, "windowId"));
    co_return target_id;
}

// Runs `step`, then `finish` however the step ended (also after a cancellation), then passes
// the step's failure on.
template <class Step, class Finish>
asio::awaitable<void> then_always(Step step, Finish finish) {
    const auto failure = co_await util::caught(step());
    if (failure) co_await asio::this_coro::reset_cancellation_state();
    co_await finish();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> ChromeInstance::open_view(std::string url) {
    check_viewable(url);
    const int browser_port = port_.value_or(0);
    const auto version = cdp::version_record(browser_port);
    auto browser =
        std::make_shared<cdp::CDPSession>(text_member(version.as_object(), "webSocketDebuggerUrl"));
    co_await browser->connect();
    std::string target_id;
    co_await then_always(
        [&]() -> asio::awaitable<void> { target_id = co_await create_window(*browser); },
        [&] { return browser->close(); });

    const auto targets = cdp::list_targets(browser_port);
    const json::object* window = nullptr;
    for (const auto& entry : targets.as_array()) {
        const auto& target = entry.as_object();
        const auto* id = target.if_contains("id");
        if (id && id->is_string() && id->get_string() == target_id) {
            window = &target;
            break;
        }
    }
    if (!window) throw Error("Không tìm thấy cửa sổ vừa mở trong Chrome");

    auto page = std::make_shared<cdp::CDPSession>(text_member(*window, "webSocketDebuggerUrl"));
    co_await page->connect();
    // A window that needs the proxy log-in keeps its session: it answers the challenges of
    // every page the user opens there.
    co_await then_always(
        [&]() -> asio::awaitable<void> {
            if (needs_proxy_auth()) {
                co_await _proxy_auth(page);
                USER_SESSIONS[target_id] = page;
            }
            co_await page->send("Page.navigate", navigation_to(url));
            co_await page->send("Page.bringToFront");
        },
        [&]() -> asio::awaitable<void> {
            if (!USER_SESSIONS.contains(target_id)) co_await page->close();
        });
}

asio::awaitable<void> ChromeInstance::set_visible(std::shared_ptr<cdp::CDPSession> s,
                                                  bool visible) {
    if (!s) co_return;
    co_await util::failure_of([&]() -> asio::awaitable<void> {
        const auto window = co_await s->send("Browser.getWindowForTarget");
        const auto& window_id = member(window, "windowId");
        if (visible) {
            co_await place_on_screen(*s, window_id);
            co_await s->send("Page.bringToFront");
        } else {
            // Only moved away, never minimised, and its size stays.
            co_await set_bounds(*s, window_id, normal_state());
            co_await set_bounds(*s, window_id, off_screen());
        }
    }());
}

bool ChromeInstance::has_working_window() const {
    return !working_.expired();
}

asio::awaitable<void> ChromeInstance::set_visible(bool visible) {
    co_await set_visible(working_.lock(), visible);
}

}  // namespace corvane::engine::chrome
