/*
 * Supplies an AccountClient for a build that has no Muse driver. Operations that would need Muse
 * throw a GenerationError with one fixed message, while questions about the browser are answered
 * as if none existed. Closing, shutting down and the VPN calls do nothing and succeed, so a caller
 * can tidy up as usual. The objects hold no state, so calls may come in any order.
 */
#include "worker/unavailable_client.hpp"

#include "engine/muse/errors.hpp"

namespace corvane::worker {
namespace {

constexpr const char* kNoDriver = "Bản này chưa có trình điều khiển Muse — chưa chạy được tác vụ";

class UnavailableClient final : public AccountClient {
public:
    void set_vpn(bool, const std::string&) override {}
    void forget_vpn_port() override {}

    asio::awaitable<void> ensure_ready(std::optional<ProxyRecord>) override {
        // The co_return after fail() is never reached, but it makes the function a coroutine. The
        // exception therefore comes out where the result is awaited; without it, the call itself
        // would throw.
        fail();
        co_return;
    }
    asio::awaitable<void> open(std::optional<ProxyRecord>, bool) override {
        fail();
        co_return;
    }
    // Reports the missing driver in the error field instead of throwing, so asking for the state
    // still gives an answer.
    asio::awaitable<PageState> state() override { co_return PageState{.error = kNoDriver}; }
    asio::awaitable<std::string> submit(std::string, std::string, std::string,
                                        std::vector<db::RefItem>, std::string) override {
        fail();
        co_return "";
    }
    asio::awaitable<void> say(std::string, std::string) override {
        fail();
        co_return;
    }
    asio::awaitable<std::vector<std::string>> media_paths(std::string) override {
        fail();
        co_return std::vector<std::string>{};
    }
    asio::awaitable<std::vector<MediaItem>> wait_result(WaitRequest) override {
        fail();
        co_return std::vector<MediaItem>{};
    }
    asio::awaitable<std::string> download(std::string) override {
        fail();
        co_return "";
    }
    // Gives the message back as its result, so stopping a task does not fail here.
    asio::awaitable<std::string> cancel(std::string) override { co_return kNoDriver; }
    asio::awaitable<QuotaInfo> quota() override {
        fail();
        co_return QuotaInfo{};
    }
    asio::awaitable<void> refresh_session() override {
        fail();
        co_return;
    }
    asio::awaitable<std::vector<std::string>> conversation_ids() override {
        fail();
        co_return std::vector<std::string>{};
    }
    asio::awaitable<void> close() override { co_return; }
    asio::awaitable<void> shutdown() override { co_return; }

    bool has_page_session() const override { return false; }
    asio::awaitable<void> set_visible(bool) override { co_return; }
    std::optional<int> browser_port() const override { return std::nullopt; }
    // No port is reported, in keeping with has_page_session and reachable, so nothing suggests a
    // browser to adopt.
    std::optional<int> saved_port(bool) const override { return std::nullopt; }
    bool reachable(int) const override { return false; }
    void adopt_browser(int, std::optional<ProxyRecord>) override {}
    asio::awaitable<void> start_browser(std::optional<ProxyRecord>, bool) override {
        fail();
        co_return;
    }
    asio::awaitable<void> open_view(std::string) override {
        fail();
        co_return;
    }

private:
    [[noreturn]] static void fail() { throw engine::muse::GenerationError(kNoDriver); }
};

}  // namespace

// Ignores both arguments and makes a new client on each call.
ClientFactory unavailable_client_factory() {
    return [](const std::string&, std::function<void(const std::string&)>) {
        return std::make_shared<UnavailableClient>();
    };
}

}  // namespace corvane::worker
