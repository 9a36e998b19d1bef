#pragma once

// One account's Muse page as the other subsystems use it: made ready, sent to, waited on,
// read from. Every coroutine runs on the event loop; the page orders its own calls (its
// ready and send locks). MuseClient is the real one; tests plug in fakes.

#include "engine/account_browser.hpp"
#include "engine/muse/attachment.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/records.hpp"
#include "engine/proxy_record.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine::muse {

// Gets a wait's progress in percent.
using ProgressFn = std::function<void(int percent)>;

// One wait for a conversation's result.
struct WaitRequest {
    std::string session_id;
    std::string kind;  // "image" or "video"
    double timeout = 0;
    ProgressFn on_progress;
    // Files the conversation held before (media_key): never taken as the result.
    std::vector<std::string> skip_paths;
    // Muse answers into a conversation that had turns before.
    bool continuing = false;
    // Approval requests raised before this (ms since the epoch) are not answered.
    std::optional<std::int64_t> since_ms;
};

class MusePage {
public:
    virtual ~MusePage() = default;

    // The Touch VPN settings, applied when the page is next opened.
    virtual void set_vpn(bool on, std::string location) = 0;
    // Makes the next opening apply the VPN settings again.
    virtual void forget_vpn_port() = 0;

    // Browser started or reused, page ready and logged in; raises NotLoggedIn,
    // GenerationError or CDPError.
    virtual boost::asio::awaitable<PageState> ensure_ready(std::optional<ProxyRecord> proxy) = 0;
    // Browser started or reused and the Muse tab attached, its window shown or hidden. Does
    // not check the login.
    virtual boost::asio::awaitable<void> open(std::optional<ProxyRecord> proxy, bool visible) = 0;
    // One look at the page; a DevTools failure is carried in `error`, not raised.
    virtual boost::asio::awaitable<PageState> state() = 0;

    // Sends a generation request with its references into `session_id`, or into a new
    // conversation when none; gives the conversation's id.
    virtual boost::asio::awaitable<std::string> submit(
        std::string kind, std::string prompt, std::string ratio, std::vector<RefItem> refs,
        std::optional<std::string> session_id = std::nullopt) = 0;
    // Sends a plain chat line into a conversation.
    virtual boost::asio::awaitable<void> say(std::string session_id, std::string text) = 0;
    // The identities (media_key) of every file the conversation holds now.
    virtual boost::asio::awaitable<std::vector<std::string>> media_paths(
        std::string session_id) = 0;
    // The conversation's new files of the kind once Muse has finished with them. Raises
    // GenerationError after the time limit and NoMediaReply for an answer without files.
    virtual boost::asio::awaitable<std::vector<MediaItem>> wait_result(WaitRequest request) = 0;
    // The whole content of a result file.
    virtual boost::asio::awaitable<std::string> download(std::string path) = 0;
    // The same, streamed into the new file `target` (written under a temporary name beside
    // it first); never replaces a file. Nothing is left behind when it fails.
    virtual boost::asio::awaitable<void> download_to(std::string path,
                                                     std::filesystem::path target) = 0;
    // Asks Muse to stop the conversation's run; gives the page's answer, or the text of the
    // call's error.
    virtual boost::asio::awaitable<boost::json::value> cancel(std::string session_id) = 0;
    virtual boost::asio::awaitable<QuotaInfo> quota() = 0;
    // Loads the page anew and waits until it is ready, while no send can run.
    virtual boost::asio::awaitable<PageState> refresh_session() = 0;
    // The ids of the account's conversations.
    virtual boost::asio::awaitable<std::vector<std::string>> conversation_ids() = 0;

    // --- what the media browser and the writer use besides ---
    // Whether the page session is there and its connection still alive.
    virtual bool session_alive() const = 0;
    // One page call: the helper, then `expr`, awaited for `timeout` seconds. Errors pass
    // unchanged (CDPError, util::TimeoutError, those of reconnecting).
    virtual boost::asio::awaitable<boost::json::value> _js(std::string expr,
                                                           double timeout = 120) = 0;
    // Sends one message as it is (none as `session_id`: into a new conversation); gives the
    // page's answer, refusals included. A broken connection is mended with one page refresh
    // and one resend.
    virtual boost::asio::awaitable<SendResult> _send(std::string text, std::vector<Attachment> atts,
                                                     std::optional<std::string> session_id) = 0;
    // The error for the refused send `r`; `what` names what was refused.
    virtual GenerationError _send_error(const SendResult& r,
                                        std::string_view what = "yêu cầu") const = 0;
    // Answers "deny" to the pending approval requests raised from `since_ms` on that offer it;
    // gives how many were answered. Never approves anything and never raises for the page.
    virtual boost::asio::awaitable<int> deny_approvals(std::int64_t since_ms) = 0;

    // Closes the page session; the browser keeps running.
    virtual boost::asio::awaitable<void> close() = 0;
};

// One account's Muse page and its browser.
struct MuseAccount {
    std::shared_ptr<MusePage> page;
    std::shared_ptr<AccountBrowser> browser;
};

// Writes one activity-log line.
using LogFn = std::function<void(const std::string& line)>;
// Makes the page and browser of one account.
using AccountFactory = std::function<MuseAccount(const std::string& account_id, LogFn log)>;

}  // namespace corvane::engine::muse
