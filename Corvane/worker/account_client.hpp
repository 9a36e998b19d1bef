#pragma once

// What the task runner needs of one account's Muse client and of the account's browser. The
// program plugs in the real client; tests plug in a fake. Every coroutine runs on the event
// loop; the client orders its own page calls (its ready and send locks).

#include "db/task_rows.hpp"
#include "engine/muse/records.hpp"
#include "engine/proxy_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::worker {

namespace asio = boost::asio;
using engine::ProxyRecord;
using engine::muse::MediaItem;
using engine::muse::QuotaInfo;

// The Muse page as its helper reports it. A DevTools failure is not raised but carried in
// `error`.
struct PageState {
    bool connected = false;
    bool has_chat = false;
    std::string error;

    // Logged in and ready: connected with the chat composer shown.
    bool ready() const { return error.empty() && connected && has_chat; }
};

// Arguments of one wait for a conversation's result.
struct WaitRequest {
    std::string session_id;
    std::string kind;  // "image" or "video"
    double timeout = 0;
    std::function<void(int)> on_progress;
    std::vector<std::string> skip_paths;
    bool continuing = false;
    std::optional<std::int64_t> since_ms;
};

class AccountClient {
public:
    virtual ~AccountClient() = default;

    // VPN settings, applied when the client next opens Muse for the account.
    virtual void set_vpn(bool on, const std::string& location) = 0;
    // Makes the next opening apply the VPN settings again.
    virtual void forget_vpn_port() = 0;

    // Browser started or reused, Muse page ready and logged in; raises NotLoggedIn,
    // GenerationError or CDPError.
    virtual asio::awaitable<void> ensure_ready(std::optional<ProxyRecord> proxy) = 0;
    // Browser started or reused and the Muse tab attached, its window shown or hidden.
    virtual asio::awaitable<void> open(std::optional<ProxyRecord> proxy, bool visible) = 0;
    virtual asio::awaitable<PageState> state() = 0;

    // Sends the prompt with its references into `session_id`, or into a new conversation
    // when empty; gives the conversation's id.
    virtual asio::awaitable<std::string> submit(std::string kind, std::string prompt,
                                                std::string ratio, std::vector<db::RefItem> refs,
                                                std::string session_id) = 0;
    virtual asio::awaitable<void> say(std::string session_id, std::string text) = 0;
    // The media keys of every file the conversation holds now.
    virtual asio::awaitable<std::vector<std::string>> media_paths(std::string session_id) = 0;
    // The new files of the kind once the conversation has finished with one; raises
    // NoMediaReply, GenerationError (also on time-out) or the page's errors.
    virtual asio::awaitable<std::vector<MediaItem>> wait_result(WaitRequest request) = 0;
    virtual asio::awaitable<std::string> download(std::string path) = 0;
    // Asks Muse to stop the conversation's run; never raises an ordinary error.
    virtual asio::awaitable<std::string> cancel(std::string session_id) = 0;
    virtual asio::awaitable<QuotaInfo> quota() = 0;
    virtual asio::awaitable<void> refresh_session() = 0;
    // The ids of the account's conversations.
    virtual asio::awaitable<std::vector<std::string>> conversation_ids() = 0;

    // Closes the page session; the browser keeps running.
    virtual asio::awaitable<void> close() = 0;
    // Closes the page session and stops the browser.
    virtual asio::awaitable<void> shutdown() = 0;

    // The account's working window.
    virtual bool has_page_session() const = 0;
    // Never fails: errors leave the window where it is.
    virtual asio::awaitable<void> set_visible(bool visible) = 0;

    // The account's browser, for windows opened outside the Muse tab.
    virtual std::optional<int> browser_port() const = 0;
    // The port of the profile's port file (with `need_ver`, only of the current launch
    // version), or none.
    virtual std::optional<int> saved_port(bool need_ver) const = 0;
    // Whether the profile's browser answers on `port` within 1.5 s. Blocks.
    virtual bool reachable(int port) const = 0;
    // Takes the running browser at `port` as the account's; records `proxy` when none is.
    virtual void adopt_browser(int port, std::optional<ProxyRecord> proxy) = 0;
    virtual asio::awaitable<void> start_browser(std::optional<ProxyRecord> proxy, bool visible) = 0;
    virtual asio::awaitable<void> open_view(std::string url) = 0;
};

// Makes the client of one account; `log` writes a line to the activity log.
using ClientFactory = std::function<std::shared_ptr<AccountClient>(
    const std::string& account_id, std::function<void(const std::string&)> log)>;

}  // namespace corvane::worker
