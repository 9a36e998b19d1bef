#pragma once

// The app window's stand-in when the embedded window cannot be used: the interface in a
// Chromium-family browser in app mode, with a profile of its own. The program lives as long
// as that browser window does; the quit hook closes it over DevTools.

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::launcher {

namespace fs = std::filesystem;

// The browser profile of the app window: "appwindow" in the data folder.
fs::path app_window_profile();

// The browser's command line: the executable, then app mode on the local server, the profile
// and a DevTools port of the browser's choosing on 127.0.0.1. `as_root`: the program runs as
// root, where the browser will not start with its sandbox.
std::vector<std::string> app_window_command(const fs::path& browser, int port,
                                            const fs::path& profile, bool as_root);

// The port in the profile's "DevToolsActivePort" file, read afresh: its first word, when that
// is a port number; none on any failure.
std::optional<int> cdp_port(const fs::path& profile);

// The browser's version record at 127.0.0.1:`port`, when it answers one within 2 seconds.
std::optional<boost::json::object> alive(int port);

// Probes once a second until three probes in a row have gone unanswered; an answer starts the
// count again.
void _watch(const std::function<bool()>& answered);

// The quit hook of this mode: asks the profile's browser to close through its browser-wide
// DevTools target. Never throws; nothing happens when the browser does not answer.
void close_window(const fs::path& profile);

// A local server that the fallback started and stops again.
class OwnedServer {
public:
    virtual ~OwnedServer() = default;
    // Asks the server to stop and waits for it at most `limit`.
    virtual void stop(std::chrono::milliseconds limit) = 0;
};

struct BrowserWindowSetup {
    int port;          // the local server's port
    fs::path profile;  // app_window_profile() for the program
    // Makes and starts the local server on a thread of its own.
    std::function<std::unique_ptr<OwnedServer>()> start_server;
    // Shows an information box with this text.
    std::function<void(const std::string& text)> message;
};

// The text of the information box when no browser can be found.
std::string no_browser_text();

// Shows the interface in a browser window and returns when that window is gone: the server is
// ensured (started here unless the port already answers), leftover browsers of the profile
// are ended, the browser is started, the quit hook set to close_window, and the browser
// followed through its DevTools port. Returns at once, after the message, when there is no
// browser; and without watching when the browser never writes its port file. The server
// started here is stopped on the way out. `reason` goes to standard error.
void run_in_browser_window(std::string_view reason, const BrowserWindowSetup& setup);

}  // namespace corvane::launcher
