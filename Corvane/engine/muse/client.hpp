#pragma once

// One Muse account's connection to the Muse page: the account's browser and one DevTools
// session on its working tab. Every page-level operation is a page call (_js): the page
// helper is evaluated in the tab, then one of its operations.
//
// Everything here runs on the event loop; several tasks use one client at a time. Page calls
// take no lock. `send_lock` keeps sends, quota readings and page refreshes apart,
// `ready_lock` lets one opening-and-waiting run at a time, and reconnections are serialised:
// calls that find the session dead wait for one reconnection and then share its session.

#include "db/task_rows.hpp"
#include "engine/chrome.hpp"
#include "engine/muse/attachment.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/records.hpp"
#include "engine/proxy_record.hpp"
#include "engine/vpn.hpp"
#include "util/async.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::engine::muse {

namespace asio = boost::asio;
namespace json = boost::json;

inline constexpr std::string_view BROWSER_CLOSED = "Chrome của tài khoản đã đóng";
inline constexpr std::string_view NOT_LOGGED_IN = "Tài khoản chưa đăng nhập Muse";
inline constexpr std::string_view SESSION_OVER = "Phiên đăng nhập Muse đã hết";

// Writes one activity-log line.
using vpn::LogFn;
// Gives the whole page helper script; may block.
using HelperSource = std::function<std::string()>;

class PieceSink;

// Gets a wait's progress in percent.
using ProgressFn = std::function<void(int percent)>;

// The embedded page helper script.
std::string_view page_helper_text();

// The page helper text from `source`, fetched on a worker thread.
asio::awaitable<std::string> _helper(asio::any_io_executor workers, HelperSource source);

// The Touch VPN step of opening, as the VPN module offers it: the location for an account,
// and switching the extension on in the browser at a port, which gives the state ("on" or
// "turned_on") and the location in use.
struct VpnHooks {
    std::function<std::string(std::string_view setting, std::string_view account_id)> pick_location;
    std::function<asio::awaitable<std::pair<std::string, std::string>>(int port, LogFn log,
                                                                       std::string location)>
        ensure;
};

class MuseClient {
public:
    // Starts nothing. `workers` run the blocking parts (fetching the helper text); without
    // `log`, lines go to standard output.
    MuseClient(std::string account_id, asio::any_io_executor workers, LogFn log = {});
    MuseClient(const MuseClient&) = delete;
    MuseClient& operator=(const MuseClient&) = delete;

    const std::string account_id;
    chrome::ChromeInstance chrome;
    // The session of the working tab, or none.
    std::shared_ptr<cdp::CDPSession> session;
    LogFn log;
    util::AsyncMutex send_lock;
    util::AsyncMutex ready_lock;
    // Clear while a page refresh runs.
    util::AsyncEvent not_refreshing;
    // Grows by one at the end of every page refresh.
    int refresh_gen = 0;
    std::optional<ProxyRecord> proxy;
    // Whether the Touch VPN is wanted, the browser port it was last handled in, and where.
    bool vpn = false;
    std::optional<int> vpn_port;
    std::string vpn_location;

    // Where the page helper comes from: the embedded script.
    HelperSource helper_source;
    // The Touch VPN step runs only once these are given.
    VpnHooks vpn_hooks;

    // One page call: the helper, then `expr`, awaited for `timeout` seconds (plus 5). Errors
    // pass unchanged: CDPError, util::TimeoutError, and those of reconnecting.
    asio::awaitable<json::value> _js(std::string expr, double timeout = 120);
    // Attaches to the working tab anew; CDPError BROWSER_CLOSED when the browser does not
    // answer.
    asio::awaitable<void> _reconnect();
    // Closes the session; the browser keeps running.
    asio::awaitable<void> close();
    // Closes the session and stops the browser.
    asio::awaitable<void> shutdown();

    // Browser started (or reused) with `proxy`, the Touch VPN handled, the working tab on
    // Muse, the window shown or moved off screen. Does not check the login.
    asio::awaitable<void> open(std::optional<ProxyRecord> proxy = std::nullopt,
                               bool visible = false);
    // One look at the page; a CDPError becomes a record with only `error`.
    asio::awaitable<PageState> state();
    // The page state once ready; NotLoggedIn or GenerationError when it does not get there.
    asio::awaitable<PageState> wait_ready(double timeout = 180);
    // open (hidden) and wait_ready, one run at a time.
    asio::awaitable<PageState> ensure_ready(std::optional<ProxyRecord> proxy = std::nullopt);
    // Loads the Muse page anew and waits until it is ready, while no send can run. The
    // caller must not hold send_lock.
    asio::awaitable<PageState> refresh_session();

    // The account's quota. When the page has not built its quota query yet, the tab visits
    // the settings page for it and comes back, all under send_lock.
    asio::awaitable<QuotaInfo> quota();

    // Whether a send's answer says that the page's connection to Muse broke.
    static bool _transport_failed(const SendResult& r);
    // The error for the refused send `r`; `what` names what was refused.
    GenerationError _send_error(const SendResult& r, std::string_view what = "yêu cầu") const;
    // Sends one message (none as `session_id`: into a new conversation) and gives the page's
    // answer, refusals included. A broken connection is mended with one page refresh and one
    // resend.
    asio::awaitable<SendResult> _send(std::string text, std::vector<Attachment> atts,
                                      std::optional<std::string> session_id);
    // Sends a generation request with its references packed; gives the conversation's id.
    asio::awaitable<std::string> submit(std::string kind, std::string prompt, std::string ratio,
                                        std::vector<db::RefItem> refs,
                                        std::optional<std::string> session_id = std::nullopt);
    // Sends a plain chat line into a conversation.
    asio::awaitable<void> say(std::string session_id, std::string text);

    // Answers "deny" to the pending approval requests raised from `since_ms` on that offer it;
    // gives how many were answered. Never approves anything.
    asio::awaitable<int> deny_approvals(std::int64_t since_ms);

    // The ids of the conversations the page lists.
    asio::awaitable<std::vector<std::string>> conversation_ids();
    // The identities (media_key) of every file the conversation holds now.
    asio::awaitable<std::vector<std::string>> media_paths(std::string session_id);
    // The conversation's new files of `kind` once Muse has finished with them. Raises
    // GenerationError after `timeout` seconds and NoMediaReply for an answer without files.
    asio::awaitable<std::vector<MediaItem>> wait_result(
        std::string session_id, std::string kind, double timeout, ProgressFn on_progress = {},
        std::vector<std::string> skip_paths = {}, bool continuing = false,
        std::optional<std::int64_t> since_ms = std::nullopt);
    // Asks the page to stop the conversation's run; gives the page's answer, or the text of the
    // call's error.
    asio::awaitable<json::value> cancel(std::string session_id);

    // The whole content of a result file, read piece by piece through the page.
    asio::awaitable<std::string> download(std::string path);
    // The same, streamed into the new file `target` (written under a temporary name beside
    // it first); never replaces a file. Nothing is left behind when it fails.
    asio::awaitable<void> download_to(std::string path, std::filesystem::path target);

private:
    asio::any_io_executor workers_;
    util::AsyncMutex reconnect_lock_;
    // Malformed approval entries already warned about, so a wait warns once for each.
    std::set<std::string> malformed_approvals_;

    void write(const std::string& line) const;
    // A live session: `current` when it still is, else the one a reconnection gives.
    asio::awaitable<std::shared_ptr<cdp::CDPSession>> live_session(
        std::shared_ptr<cdp::CDPSession> current);
    asio::awaitable<void> reconnect_locked();
    asio::awaitable<void> evaluate_helper(const std::shared_ptr<cdp::CDPSession>& s);
    // The VPN state when the VPN step ran and switched the extension on.
    asio::awaitable<std::optional<std::string>> vpn_step();
    asio::awaitable<void> put_tab_on_muse(const std::optional<std::string>& vpn_state);
    // One attempt of a send: the page call under send_lock.
    asio::awaitable<SendResult> send_once(std::string expression);
    // The request as the page lists it, or none (warned about once) when it is malformed.
    std::optional<ApprovalRequest> approval_of(const json::value& entry);
    // Reads a result file piece by piece into `sink`, then closes it on the page.
    asio::awaitable<void> read_raw(std::string path, PieceSink& sink);
};

}  // namespace corvane::engine::muse
