#pragma once

// One Muse account's connection to the Muse page: the account's browser and one DevTools
// session on its working tab. Every page-level operation is a page call (_js): the page
// helper is evaluated in the tab, then one of its operations.
//
// Everything here runs on the event loop; several tasks use one client at a time. Page calls
// take no lock. `send_lock` keeps sends, quota readings and page refreshes apart,
// `ready_lock` lets one opening-and-waiting run at a time, and reconnections are serialised:
// calls that find the session dead wait for one reconnection and then share its session.

#include "engine/chrome.hpp"
#include "engine/muse/attachment.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/page.hpp"
#include "engine/muse/records.hpp"
#include "engine/proxy_record.hpp"
#include "engine/vpn/vpn.hpp"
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

// Gives the whole page helper script; may block.
using HelperSource = std::function<std::string()>;

class PieceSink;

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

class MuseClient final : public MusePage {
public:
    // Starts nothing. `workers` run the blocking parts (fetching the helper text); without
    // `log`, lines go to standard output.
    MuseClient(std::string account_id, asio::any_io_executor workers, LogFn log = {});
    MuseClient(const MuseClient&) = delete;
    MuseClient& operator=(const MuseClient&) = delete;

    const std::string account_id;
    util::AsyncMutex send_lock;
    util::AsyncMutex ready_lock;
    // Clear while a page refresh runs.
    util::AsyncEvent not_refreshing;

    // The account's browser.
    engine::chrome::ChromeInstance& chrome() { return chrome_; }
    const engine::chrome::ChromeInstance& chrome() const { return chrome_; }
    // The session of the working tab, or none.
    const std::shared_ptr<cdp::CDPSession>& session() const { return session_; }
    // Grows by one at the end of every page refresh.
    int refresh_gen() const { return refresh_gen_; }

    // Whether the Touch VPN is wanted and where; the browser port it was last handled in.
    void set_vpn(bool on, std::string location) override;
    void forget_vpn_port() override { vpn_port_.reset(); }
    std::optional<int> vpn_port() const { return vpn_port_; }

    // Where the page helper comes from (the embedded script unless set).
    const HelperSource& helper_source() const { return helper_source_; }
    void set_helper_source(HelperSource source) { helper_source_ = std::move(source); }
    // The Touch VPN step runs only once these are given (the VPN module's unless set).
    void set_vpn_hooks(VpnHooks hooks) { vpn_hooks_ = std::move(hooks); }

    // One page call: the helper, then `expr`, awaited for `timeout` seconds (plus 5). Errors
    // pass unchanged: CDPError, util::TimeoutError, and those of reconnecting.
    asio::awaitable<json::value> _js(std::string expr, double timeout = 120) override;
    bool session_alive() const override { return session_ && session_->alive(); }
    // Attaches to the working tab anew; CDPError BROWSER_CLOSED when the browser does not
    // answer.
    asio::awaitable<void> _reconnect();
    // Closes the session; the browser keeps running.
    asio::awaitable<void> close() override;
    // Closes the session and stops the browser.
    asio::awaitable<void> shutdown();

    // Browser started (or reused) with `proxy`, the Touch VPN handled, the working tab on
    // Muse, the window shown or moved off screen. Does not check the login.
    asio::awaitable<void> open(std::optional<ProxyRecord> proxy = std::nullopt,
                               bool visible = false) override;
    // One look at the page; a CDPError becomes a record with only `error`.
    asio::awaitable<PageState> state() override;
    // The page state once ready; NotLoggedIn or GenerationError when it does not get there.
    asio::awaitable<PageState> wait_ready(double timeout = 180);
    // open (hidden) and wait_ready, one run at a time.
    asio::awaitable<PageState> ensure_ready(
        std::optional<ProxyRecord> proxy = std::nullopt) override;
    // Loads the Muse page anew and waits until it is ready, while no send can run. The
    // caller must not hold send_lock.
    asio::awaitable<PageState> refresh_session() override;

    // The account's quota. When the page has not built its quota query yet, the tab visits
    // the settings page for it and comes back, all under send_lock.
    asio::awaitable<QuotaInfo> quota() override;

    // Whether a send's answer says that the page's connection to Muse broke.
    static bool _transport_failed(const SendResult& r);
    // The error for the refused send `r`; `what` names what was refused.
    GenerationError _send_error(const SendResult& r,
                                std::string_view what = "yêu cầu") const override;
    // Sends one message (none as `session_id`: into a new conversation) and gives the page's
    // answer, refusals included. A broken connection is mended with one page refresh and one
    // resend.
    asio::awaitable<SendResult> _send(std::string text, std::vector<Attachment> atts,
                                      std::optional<std::string> session_id) override;
    // Sends a generation request with its references packed; gives the conversation's id.
    asio::awaitable<std::string> submit(
        std::string kind, std::string prompt, std::string ratio, std::vector<RefItem> refs,
        std::optional<std::string> session_id = std::nullopt) override;
    // Sends a plain chat line into a conversation.
    asio::awaitable<void> say(std::string session_id, std::string text) override;

    // Answers "deny" to the pending approval requests raised from `since_ms` on that offer it;
    // gives how many were answered. Never approves anything.
    asio::awaitable<int> deny_approvals(std::int64_t since_ms) override;

    // The ids of the conversations the page lists.
    asio::awaitable<std::vector<std::string>> conversation_ids() override;
    // The identities (media_key) of every file the conversation holds now.
    asio::awaitable<std::vector<std::string>> media_paths(std::string session_id) override;
    // The conversation's new files of the request's kind once Muse has finished with them.
    // Raises GenerationError after its time limit and NoMediaReply for an answer without
    // files.
    asio::awaitable<std::vector<MediaItem>> wait_result(WaitRequest request) override;
    // Asks the page to stop the conversation's run; gives the page's answer, or the text of the
    // call's error.
    asio::awaitable<json::value> cancel(std::string session_id) override;

    // The whole content of a result file, read piece by piece through the page.
    asio::awaitable<std::string> download(std::string path) override;
    // The same, streamed into the new file `target` (written under a temporary name beside
    // it first); never replaces a file. Nothing is left behind when it fails.
    asio::awaitable<void> download_to(std::string path, std::filesystem::path target) override;

private:
    class RefreshMark;

    engine::chrome::ChromeInstance chrome_;
    std::shared_ptr<cdp::CDPSession> session_;
    LogFn log_;
    int refresh_gen_ = 0;
    std::optional<ProxyRecord> proxy_;
    bool vpn_ = false;
    std::optional<int> vpn_port_;
    std::string vpn_location_;
    HelperSource helper_source_;
    VpnHooks vpn_hooks_;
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

// The real accounts: one MuseClient per account, its blocking parts run on `workers`.
AccountFactory muse_accounts(asio::any_io_executor workers);

}  // namespace corvane::engine::muse
