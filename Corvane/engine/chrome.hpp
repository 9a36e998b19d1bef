#pragma once

// One real browser per account: its own profile folder, DevTools port and proxy; the working
// tab with proxy log-in; windows shown to the user. Runs on the event loop and keeps no thread
// of its own.

#include "engine/account_browser.hpp"
#include "engine/cdp.hpp"
#include "engine/proxy_record.hpp"
#include "platform/child_handle.hpp"
#include "util/async.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::engine::chrome {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

// Browser executables tried first, in this order (%LOCALAPPDATA% expanded once at start).
extern const std::vector<std::string> CANDIDATES;
// Inside macOS application bundles, looked for in /Applications on a macOS build.
inline constexpr std::array<std::string_view, 3> MAC_APPS = {
    "Google Chrome.app/Contents/MacOS/Google Chrome",
    "Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "Brave Browser.app/Contents/MacOS/Brave Browser"};
// Names looked up on the search path after the candidates, in this order.
inline constexpr std::array<std::string_view, 7> PATH_NAMES = {
    "chrome",   "msedge",           "google-chrome", "google-chrome-stable",
    "chromium", "chromium-browser", "microsoft-edge"};

struct WindowBounds {
    int left;
    int top;
    int width;
    int height;
};
// Where a hidden window sits (left, top), and where a shown one goes.
inline constexpr std::pair<int, int> OFFSCREEN{-3000, -3000};
inline constexpr WindowBounds ONSCREEN{80, 40, 1280, 860};

// Written into every port file; a browser of another launch version is never reused.
inline constexpr int LAUNCH_VER = 3;

// Pages that must never become a working tab: user windows and, while it is worked, the VPN
// panel. Touched only on the event loop's thread.
extern std::set<std::string> USER_TABS;
// Page sessions kept open for user windows that need proxy log-in, by target id.
extern std::map<std::string, std::shared_ptr<cdp::CDPSession>> USER_SESSIONS;

inline constexpr std::string_view NO_BROWSER = "Không tìm thấy Google Chrome hoặc Edge trên máy";
inline constexpr std::string_view NO_DEVTOOLS_PORT = "Chrome không mở được cổng điều khiển";

// The browser executable to launch, or none.
std::optional<fs::path> find_browser();

// Where the app window's browser is looked for first, in this order: Edge under each of the
// roots ProgramFiles(x86), ProgramFiles and LOCALAPPDATA (the first two with their Windows
// defaults when unset, the last skipped when unset), then Chrome under the same roots.
std::vector<fs::path> app_browser_candidates();
// Names looked up on the search path after those candidates, in this order.
inline constexpr std::array<std::string_view, 7> APP_PATH_NAMES = {
    "msedge",   "chrome",          "microsoft-edge", "google-chrome", "google-chrome-stable",
    "chromium", "chromium-browser"};

// The browser for the app window when the embedded one cannot be used, or none. Candidates
// that are not absolute paths on this system are passed over.
std::optional<fs::path> find_app_browser();

// A TCP port that was free on 127.0.0.1 a moment ago.
int free_port();

// The account's profile folder under paths::CHROME_PROFILES (not created here). The id must
// be one plain path step.
fs::path profile_dir(const std::string& account_id);

// The browser's command line, the executable first. `as_root`: the program runs as root (as in
// many containers), where the browser will not start with its sandbox.
std::vector<std::string> launch_command(const fs::path& executable, const fs::path& profile,
                                        int port, bool visible,
                                        const std::optional<ProxyRecord>& proxy, bool as_root);

// The record of one account's browser. Lives on the event loop: every member is used there.
class ChromeInstance final : public AccountBrowser {
public:
    explicit ChromeInstance(std::string account_id);

    const std::string account_id;
    const fs::path dir;
    const fs::path port_file;
    // The standard error of the browser this record launched last.
    const fs::path error_file;

    // The browser this record launched; none for one found again through the port file.
    const std::optional<platform::ChildHandle>& proc() const { return proc_; }
    std::optional<int> port() const override { return port_; }
    const std::optional<ProxyRecord>& proxy() const { return proxy_; }
    // The browser to use: at `port`, with `proxy` (what the settings change).
    void set_port(std::optional<int> port) { port_ = port; }
    void set_proxy(std::optional<ProxyRecord> proxy) { proxy_ = std::move(proxy); }
    void adopt(int port, std::optional<ProxyRecord> proxy) override;

    // The port from the port file, or none; with `need_ver`, only from a file of LAUNCH_VER.
    std::optional<int> _saved_port(bool need_ver = false) const override;

    // Whether this profile's browser answers its target list on `port` (0 or none: on
    // port()) within 1.5 s. A listener that is not a browser of this profile and of our user
    // never counts: nothing, not even a password, is sent to a stranger.
    bool reachable(std::optional<int> port = std::nullopt) const override;

    // Reuses the account's running browser when it has the same proxy, else stops it and
    // launches a new one; completes once the browser answers on `port`.
    asio::awaitable<void> start(std::optional<ProxyRecord> proxy = std::nullopt,
                                bool visible = false) override;
    // Ends the account's browser and waits until its profile is free.
    asio::awaitable<void> stop() override;

    // A new session on the working tab: the first page (not a user window) whose address
    // holds `url_hint`, else the first page, else a new blank tab. With a proxy that needs a
    // log-in, its challenges are answered on that session.
    asio::awaitable<std::shared_ptr<cdp::CDPSession>> page_session(std::string_view url_hint);
    // Makes the session release every request and answer the proxy's log-in challenges.
    asio::awaitable<void> _proxy_auth(std::shared_ptr<cdp::CDPSession> s);

    // Opens `url` (https, or http on this machine) in a new on-screen window of the browser.
    asio::awaitable<void> open_view(std::string url) override;
    // Shows the window of `s`'s page on screen and in front, or moves it off screen. Never
    // fails: errors leave the window where it is.
    static asio::awaitable<void> set_visible(std::shared_ptr<cdp::CDPSession> s, bool visible);
    // The same for the working window, while a session of it is open.
    bool has_working_window() const override;
    asio::awaitable<void> set_visible(bool visible) override;

    bool _profile_busy() const;
    void _kill_profile_chrome() const;
    asio::awaitable<void> _wait_profile_free(int timeout = 12) const;

private:
    // Where a freshly launched browser's debugging endpoint ended up.
    enum class Endpoint { ours, elsewhere, silent };

    std::optional<platform::ChildHandle> proc_;
    std::optional<int> port_;
    std::optional<ProxyRecord> proxy_;
    // The latest session of the working tab; its holder decides how long it lives.
    std::weak_ptr<cdp::CDPSession> working_;
    // Serialises start and stop, so two starts never put two browsers on one profile.
    util::AsyncMutex lifecycle_;

    asio::awaitable<void> stop_locked();
    asio::awaitable<void> close_browser(int port) const;
    asio::awaitable<void> launch(std::optional<ProxyRecord> wanted, bool visible);
    asio::awaitable<Endpoint> await_endpoint() const;
    bool needs_proxy_auth() const;
};

}  // namespace corvane::engine::chrome
