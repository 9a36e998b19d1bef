#include "engine/cdp.hpp"
#include "engine/chrome.hpp"
#include "engine/vpn/store.hpp"
#include "engine/vpn/vpn.hpp"
#include "util/async.hpp"

#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/timeout.hpp"
#include "util/utf8.hpp"

#include <boost/regex.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace corvane::engine::vpn {

util::AsyncMutex _lock;

namespace {

namespace json = boost::json;
using Result = std::pair<std::string, std::string>;

constexpr double kLoadLimit = 30;
constexpr double kPoll = 0.5;
constexpr int kTargetTries = 20;
constexpr int kButtonTries = 20;
constexpr int kListTries = 40;
constexpr double kAfterMove = 3;
constexpr double kMoveSettles = 2;
constexpr double kClickAgainAfter = 10;
constexpr double kConnectPoll = 1.5;
constexpr std::string_view kDefaultVersion = "140.0";
constexpr std::string_view kNotLoaded = "chưa tải xong";

// The panel's scripts, sent exactly as the extension's page expects them.
const std::string kButtonPresent = "!!document.getElementById('ConnectionButton')";
const std::string kLocationText =
    "(document.querySelector('.browsingFromlocation')||{}).innerText||''";
const std::string kListLoaded = "document.querySelectorAll('#Locations .list .row').length > 2";
const std::string kButtonClass = "(document.getElementById('ConnectionButton')||{}).className||''";
const std::string kClickButton = "document.getElementById('ConnectionButton').click()";

std::string choose_row_script(const std::string& location) {
    return "(()=>{const r=[...document.querySelectorAll('#Locations .list .row')].find(e=>e."
           "innerText.trim()===" +
           util::json_text(json::string(location), util::kJsonAscii) +
           ");if(!r)return false;r.click();return true})()";
}

std::string text_of(const json::value& value) {
    return value.is_string() ? std::string(value.get_string()) : std::string();
}

bool is_true(const json::value& value) {
    return value.is_bool() && value.get_bool();
}

std::string trimmed_text(const json::value& value) {
    return util::utf8::strip(text_of(value));
}

// The browser's version from the record's "Browser" field ("Chrome/140.0.7339.81").
std::string chrome_version_of(const json::value& record) {
    const auto* object = record.if_object();
    const auto* browser = object ? object->if_contains("Browser") : nullptr;
    const std::string field = browser ? text_of(*browser) : std::string();
    static const boost::regex version(R"(/([\d.]+))");
    boost::smatch found;
    if (boost::regex_search(field, found, version)) return found[1].str();
    return std::string(kDefaultVersion);
}

std::string browser_address(const json::value& record) {
    const auto* object = record.if_object();
    const auto* address = object ? object->if_contains("webSocketDebuggerUrl") : nullptr;
    const std::string text = address ? text_of(*address) : std::string();
    if (text.empty()) throw Error("Chrome không cho biết địa chỉ điều khiển");
    return text;
}

// The debugging address of the target `id` in the browser's list, or "".
std::string debugger_url_of(const json::value& targets, const std::string& id) {
    const auto* list = targets.if_array();
    if (!list) return {};
    for (const auto& entry : *list) {
        const auto* target = entry.if_object();
        const auto* target_id = target ? target->if_contains("id") : nullptr;
        if (!target_id || text_of(*target_id) != id) continue;
        const auto* address = target->if_contains("webSocketDebuggerUrl");
        return address ? text_of(*address) : std::string();
    }
    return {};
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const util::TimeoutError&) {
        return {};
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return {};
    }
}

// Command parameters are built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside them. See docs/DEVELOPING.md, coroutine pitfalls.
json::object load_params(const fs::path& path) {
    return {{"path", path.string()}};
}

json::object panel_params(const std::string& ext_id) {
    return {{"url", "chrome-extension://" + ext_id + "/panel/index.html"}, {"background", true}};
}

json::object target_params(const std::string& target_id) {
    return {{"targetId", target_id}};
}

// Loads the unpacked extension; gives the id the browser gave it. Without an id in the reply
// the store's id stands in.
asio::awaitable<std::string> load_extension(cdp::CDPSession& browser, const fs::path& path) {
    json::object reply;
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        reply = co_await browser.send("Extensions.loadUnpacked", load_params(path), kLoadLimit);
    }());
    if (failure) {
        throw Error("Chrome không cho nạp tiện ích VPN (" + failure_text(failure) +
                    "). Mở lại Chrome của tài khoản rồi thử lại.");
    }
    const auto* id = reply.if_contains("id");
    const std::string loaded = id ? text_of(*id) : std::string();
    co_return loaded.empty() ? store().ext_id : loaded;
}

asio::awaitable<bool> poll_until_true(cdp::CDPSession& panel, const std::string& script,
                                      int tries) {
    for (int i = 0; i < tries; ++i) {
        if (is_true(co_await panel.evaluate(script))) co_return true;
        co_await util::clock::sleep(kPoll);
    }
    co_return false;
}

// One call's visit to the extension's panel: the tab and the sessions it makes, closed again
// by clean_up however the call ends.
class PanelVisit {
public:
    PanelVisit(int port, std::shared_ptr<cdp::CDPSession> browser, const LogFn& log)
        : port_(port), browser_(std::move(browser)), log_(log) {}

    asio::awaitable<void> open(const std::string& ext_id) {
        const auto created = co_await browser_->send("Target.createTarget", panel_params(ext_id));
        const auto* target_id = created.if_contains("targetId");
        const std::string id = target_id ? text_of(*target_id) : std::string();
        if (id.empty()) throw Error("Chrome trả lời thiếu targetId");
        tab_ = id;
        chrome::USER_TABS.insert(id);

        std::string address;
        for (int i = 0; i < kTargetTries && address.empty(); ++i) {
            address = debugger_url_of(cdp::list_targets(port_), id);
            if (address.empty()) co_await util::clock::sleep(kPoll);
        }
        if (address.empty()) throw Error("Không mở được trang Touch VPN trong Chrome");
        auto panel = std::make_shared<cdp::CDPSession>(address);
        co_await panel->connect();
        panel_ = std::move(panel);
    }

    // Moves the VPN to `location` when the panel shows another one; true when a row was
    // clicked.
    asio::awaitable<bool> choose(const std::string& location) {
        co_await poll_until_true(*panel_, kButtonPresent, kButtonTries);
        const std::string cur = trimmed_text(co_await panel_->evaluate(kLocationText));
        if (cur == location) co_return false;
        if (location != BEST) co_await poll_until_true(*panel_, kListLoaded, kListTries);
        if (is_true(co_await panel_->evaluate(choose_row_script(location)))) {
            log_("[VPN] Đổi vị trí VPN: " + (cur.empty() ? std::string("?") : cur) + " → " +
                 location);
            co_await util::clock::sleep(kAfterMove);
            co_return true;
        }
        log_("[VPN] Touch VPN không còn vị trí \"" + location + "\", dùng " +
             (cur.empty() ? std::string(BEST) : cur));
        co_return false;
    }

    // Waits until the button reads connected, clicking it while it reads disconnected.
    asio::awaitable<Result> connect(const std::string& location, bool changed,
                                    double connect_timeout) {
        std::string state;
        const util::clock::Stopwatch since_start;
        std::optional<util::clock::Stopwatch> since_click;
        while (since_start.seconds() < connect_timeout) {
            state = text_of(co_await panel_->evaluate(kButtonClass));
            if (state.starts_with("connected") &&
                (!changed || since_start.seconds() > kMoveSettles)) {
                const std::string now = trimmed_text(co_await panel_->evaluate(kLocationText));
                co_return Result{since_click || changed ? "turned_on" : "on",
                                 now.empty() ? location : now};
            }
            if (state.starts_with("disconnected") &&
                (!since_click || since_click->seconds() > kClickAgainAfter)) {
                co_await panel_->evaluate(kClickButton);
                if (since_click) log_("[VPN] Touch VPN chưa kết nối, bấm Connect lại");
                since_click.emplace();
            }
            co_await util::clock::sleep(kConnectPoll);
        }
        throw Error("Touch VPN không kết nối được (trạng thái: " +
                    (state.empty() ? std::string(kNotLoaded) : state) + ")");
    }

    // Panel session, panel tab, its USER_TABS entry, browser session: in this order, each
    // only when it was made. A failed tab close is dropped unless the call was cancelled.
    asio::awaitable<void> clean_up() {
        if (panel_) co_await panel_->close();
        std::exception_ptr close_failure;
        if (tab_) {
            // A try block rather than util::caught: a cancellation that came during the close
            // above throws at the next wait, and the tab must leave USER_TABS all the same.
            // See docs/DEVELOPING.md, coroutine pitfalls.
            try {
                co_await browser_->send("Target.closeTarget", target_params(*tab_));
            } catch (...) {
                close_failure = std::current_exception();
            }
            chrome::USER_TABS.erase(*tab_);
        }
        co_await browser_->close();
        co_await util::rethrow_if_cancelled(close_failure);
    }

private:
    int port_;
    std::shared_ptr<cdp::CDPSession> browser_;
    const LogFn& log_;
    std::optional<std::string> tab_;
    std::shared_ptr<cdp::CDPSession> panel_;
};

}  // namespace

asio::awaitable<Result> ensure(asio::any_io_executor workers, int port, LogFn log,
                               std::string location, double connect_timeout) {
    const json::value version = cdp::version_record(port);
    const std::string chrome_ver = chrome_version_of(version);

    // Held from the files through the load: no browser loads a copy while it is swapped.
    auto held = co_await _lock.lock();
    // The callable holds references only: g++ 12 mishandles the destruction of a closure
    // with owning captures inside run_blocking's co_await. This frame outlives the call.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    const fs::path path = co_await util::run_blocking(
        workers, [&chrome_ver, &log] { return _ensure_files(chrome_ver, log); });

    auto browser = std::make_shared<cdp::CDPSession>(browser_address(version));
    PanelVisit visit(port, browser, log);
    bool connected = false;
    Result result;
    // A cancellation before this wait throws here, while nothing needs cleaning up; one that
    // comes later is caught with the failure. See docs/DEVELOPING.md, coroutine pitfalls.
    const auto failure = co_await util::caught([&]() -> asio::awaitable<void> {
        co_await browser->connect();
        connected = true;
        const std::string ext_id = co_await load_extension(*browser, path);
        held.release();
        co_await visit.open(ext_id);
        const bool changed = co_await visit.choose(location);
        result = co_await visit.connect(location, changed, connect_timeout);
    }());
    if (connected) {
        if (failure) co_await asio::this_coro::reset_cancellation_state();
        co_await visit.clean_up();
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace corvane::engine::vpn
