/*
 * Adapts one MuseClient to the AccountClient interface, so that users of that interface see none
 * of the driver's types. Most calls pass straight through with their arguments moved. The few that
 * differ translate between the two sides: an empty conversation id becomes no id, a page state is
 * copied field by field, a JSON answer becomes text. The wrapper adds no state to the client, so
 * session, port and proxy are read from it at each call.
 */
#include "worker/muse_account_client.hpp"

#include "engine/muse/client.hpp"
#include "util/json_text.hpp"

#include <boost/json/value.hpp>

#include <utility>

namespace corvane::worker {
namespace {

namespace json = boost::json;
using engine::muse::MuseClient;

// The task runner's view of one account's MuseClient: plain forwarding.
class MuseAccountClient final : public AccountClient {
public:
    MuseAccountClient(const std::string& account_id, asio::any_io_executor workers,
                      std::function<void(const std::string&)> log)
        : muse_(account_id, std::move(workers), std::move(log)) {}

    void set_vpn(bool on, const std::string& location) override {
        // Both fields are overwritten each time, so switching off also replaces the location.
        muse_.vpn = on;
        muse_.vpn_location = location;
    }
    // Empties only the port; the switch and location from set_vpn stay.
    void forget_vpn_port() override { muse_.vpn_port.reset(); }

    asio::awaitable<void> ensure_ready(std::optional<ProxyRecord> proxy) override {
        co_await muse_.ensure_ready(std::move(proxy));
    }
    asio::awaitable<void> open(std::optional<ProxyRecord> proxy, bool visible) override {
        co_await muse_.open(std::move(proxy), visible);
    }
    asio::awaitable<PageState> state() override {
        const auto s = co_await muse_.state();
        co_return PageState{.connected = s.connected, .has_chat = s.hasChat, .error = s.error};
    }

    asio::awaitable<std::string> submit(std::string kind, std::string prompt, std::string ratio,
                                        std::vector<db::RefItem> refs,
                                        std::string session_id) override {
        std::optional<std::string> into;
        // The driver gets nullopt for an empty id, never an empty string.
        if (!session_id.empty()) into = std::move(session_id);
        co_return co_await muse_.submit(std::move(kind), std::move(prompt), std::move(ratio),
                                        std::move(refs), std::move(into));
    }
    asio::awaitable<void> say(std::string session_id, std::string text) override {
        co_await muse_.say(std::move(session_id), std::move(text));
    }
    asio::awaitable<std::vector<std::string>> media_paths(std::string session_id) override {
        co_return co_await muse_.media_paths(std::move(session_id));
    }
    asio::awaitable<std::vector<MediaItem>> wait_result(WaitRequest r) override {
        // `r` is the coroutine's own copy, so its parts can be moved out one by one; their order
        // must follow the driver's parameter list.
        co_return co_await muse_.wait_result(std::move(r.session_id), std::move(r.kind), r.timeout,
                                             std::move(r.on_progress), std::move(r.skip_paths),
                                             r.continuing, r.since_ms);
    }
    asio::awaitable<std::string> download(std::string path) override {
        co_return co_await muse_.download(std::move(path));
    }
    asio::awaitable<std::string> cancel(std::string session_id) override {
        const json::value answer = co_await muse_.cancel(std::move(session_id));
        // A JSON string is returned as its bare characters, without quotes; any other value as
        // JSON text.
        if (const auto* text = answer.if_string()) co_return std::string(*text);
        co_return util::json_text(answer, util::kJsonCompact);
    }
    asio::awaitable<QuotaInfo> quota() override { co_return co_await muse_.quota(); }
    asio::awaitable<void> refresh_session() override { co_await muse_.refresh_session(); }
    asio::awaitable<std::vector<std::string>> conversation_ids() override {
        co_return co_await muse_.conversation_ids();
    }

    asio::awaitable<void> close() override { co_await muse_.close(); }
    asio::awaitable<void> shutdown() override { co_await muse_.shutdown(); }

    bool has_page_session() const override { return muse_.session != nullptr; }
    asio::awaitable<void> set_visible(bool visible) override {
        // Without a session the call ends with no effect and no error, and `visible` is not kept
        // for later.
        if (muse_.session)
            co_await engine::chrome::ChromeInstance::set_visible(muse_.session, visible);
    }

    std::optional<int> browser_port() const override { return muse_.chrome.port; }
    std::optional<int> saved_port(bool need_ver) const override {
        return muse_.chrome._saved_port(need_ver);
    }
    bool reachable(int port) const override { return muse_.chrome.reachable(port); }
    void adopt_browser(int port, std::optional<ProxyRecord> proxy) override {
        // The port is always replaced, but a proxy already set stays and the given one is dropped.
        // Nothing is started or checked here.
        muse_.chrome.port = port;
        if (!muse_.chrome.proxy) muse_.chrome.proxy = std::move(proxy);
    }
    asio::awaitable<void> start_browser(std::optional<ProxyRecord> proxy, bool visible) override {
        co_await muse_.chrome.start(std::move(proxy), visible);
    }
    asio::awaitable<void> open_view(std::string url) override {
        co_await muse_.chrome.open_view(std::move(url));
    }

private:
    // Lives as long as the wrapper. The coroutines above use it through `this`, so the factory's
    // shared_ptr must be held until they finish.
    MuseClient muse_;
};

}  // namespace

// The returned function keeps its own copy of the executor. Each call builds a new client; two
// calls with one id give two separate clients.
ClientFactory muse_client_factory(asio::any_io_executor workers) {
    return [workers](const std::string& account_id, std::function<void(const std::string&)> log) {
        return std::make_shared<MuseAccountClient>(account_id, workers, std::move(log));
    };
}

}  // namespace corvane::worker
