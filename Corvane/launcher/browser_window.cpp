/*
 * Opens the interface as an app window of an installed browser and stays until that browser is
 * gone. run_in_browser_window starts the local server if the port is free, clears what an earlier
 * browser left in the profile and launches a new one detached. The browser writes its DevTools
 * port into the profile; cdp_port reads it, alive queries it, and _watch keeps asking until the
 * answers stop. close_window, set as the quit hook, uses the same port to ask the browser to
 * close. A server started here is stopped at the end.
 */
#include "launcher/browser_window.hpp"

#include "api/hooks.hpp"
#include "api/http/server_thread.hpp"
#include "engine/cdp.hpp"
#include "engine/chrome.hpp"
#include "launcher/local_port.hpp"
#include "launcher/process_log.hpp"
#include "launcher/runtime_check.hpp"
#include "paths.hpp"
#include "platform/browser_process.hpp"
#include "platform/process.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

#include <unistd.h>

#include <charconv>
#include <iostream>
#include <sstream>

namespace corvane::launcher {
namespace {

constexpr int kPortAttempts = 300;
constexpr double kPortAttemptPause = 0.1;
constexpr double kProbeLimit = 2;
constexpr double kWatchPause = 1;
constexpr int kMissesToGone = 3;
constexpr double kCloseHandshakeLimit = 3;
constexpr std::chrono::seconds kServerStopLimit{8};
constexpr double kLeftoverLimit = 20;
constexpr double kLeftoverPause = 0.05;

constexpr std::string_view kPortFile = "DevToolsActivePort";
constexpr std::string_view kCloseCommand = R"({"id": 1, "method": "Browser.close"})";

// Ends the browsers left running with the profile and gives them at most 20 seconds to be
// gone, so that the new browser does not hand its window over to a dying one.
void end_leftover_browsers(const fs::path& profile) {
    platform::kill_profile_processes(profile);
    const util::clock::Stopwatch waited;
    while (!platform::profile_processes(profile).empty() && waited.seconds() < kLeftoverLimit) {
        util::clock::sleep_blocking(kLeftoverPause);
    }
}

// The DevTools port once the browser both wrote it and answers on it; the last port read (or
// none) when the attempts run out first.
std::optional<int> wait_for_devtools(const fs::path& profile) {
    std::optional<int> port;
    // The pauses alone add up to 300 * 0.1 = 30, with the probes on top. Having a port is not
    // enough: the file may be half written or the browser not listening yet.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        port = cdp_port(profile);
        if (port && alive(*port)) break;
        util::clock::sleep_blocking(kPortAttemptPause);
    }
    return port;
}

}  // namespace

fs::path app_window_profile() {
    return paths::get().DATA / "appwindow";
}

std::vector<std::string> app_window_command(const fs::path& browser, int port,
                                            const fs::path& profile, bool as_root) {
    // Port 0 lets the browser choose a free one and write it to DevToolsActivePort in the profile,
    // where cdp_port finds it. The separate profile keeps an already running everyday browser from
    // taking the window over.
    std::vector<std::string> argv = {browser.string(),
                                     "--app=http://127.0.0.1:" + std::to_string(port) + "/",
                                     "--user-data-dir=" + profile.string(),
                                     "--remote-debugging-port=0",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--start-maximized"};
    // Chromium does not start as root with its sandbox on.
    if (as_root) argv.push_back("--no-sandbox");
    return argv;
}

std::optional<int> cdp_port(const fs::path& profile) {
    std::string first;
    try {
        // Reads up to the first white space, so a first line "41235" gives that port whatever
        // follows it. A missing file throws and counts as no port.
        std::istringstream(util::files::read_whole(profile / kPortFile)) >> first;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    int port = 0;
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), port);
    // The whole token must be a number from 1 to 65535: "0", "70000" and "41x" give nullopt.
    if (first.empty() || error != std::errc() || end != first.data() + first.size() || port < 1 ||
        port > 65535) {
        return std::nullopt;
    }
    return port;
}

std::optional<boost::json::object> alive(int port) {
    try {
        auto record = engine::cdp::version_record(port, kProbeLimit);
        if (record.is_object() && !record.get_object().empty()) {
            return std::move(record.get_object());
        }
    } catch (const std::exception&) {
        // refused, timed out, an error status or no JSON: no answer
    }
    return std::nullopt;
}

// Only misses in a row count: miss, miss, answer, miss leaves the count at 1, so one slow reply
// does not end the watch.
void _watch(const std::function<bool()>& answered) {
    int misses = 0;
    while (misses < kMissesToGone) {
        misses = answered() ? 0 : misses + 1;
        util::clock::sleep_blocking(kWatchPause);
    }
}

void close_window(const fs::path& profile) {
    try {
        // Port, record and address are looked up anew at each call, and a missing one ends it
        // quietly.
        const auto port = cdp_port(profile);
        if (!port) return;
        const auto info = alive(*port);
        if (!info) return;
        const auto* address = info->if_contains("webSocketDebuggerUrl");
        if (!address || !address->is_string()) return;
        engine::cdp::send_once(std::string(address->get_string()), std::string(kCloseCommand),
                               kCloseHandshakeLimit);
    } catch (const std::exception&) {
        // the watch sees a browser that did not close go on; nothing else to do
    }
}

std::string no_browser_text() {
    return std::string("Không mở được cửa sổ app và không tìm thấy Edge/Chrome.\n\n")
        .append("Cài \"Microsoft Edge WebView2 Runtime\" tại ")
        .append(WEBVIEW2_URL)
        .append(" rồi mở lại app.\n\nNhật ký: ")
        .append(log_file().string());
}

void run_in_browser_window(std::string_view reason, const BrowserWindowSetup& setup) {
    std::cerr << "Mở giao diện bằng trình duyệt vì: " << reason << std::endl;
    const auto browser = engine::chrome::find_app_browser();
    if (!browser) {
        setup.message(no_browser_text());
        return;
    }
    std::unique_ptr<OwnedServer> server;
    // A busy port is taken for a server already running: server stays null, so that one is not
    // stopped at the end.
    if (!api::port_busy(setup.port)) {
        server = setup.start_server();
        wait_for_server(setup.port);
    }

    std::error_code ignored;
    // An old port file has to go before the launch, or wait_for_devtools could read an earlier
    // browser's port.
    fs::remove(setup.profile / kPortFile, ignored);
    end_leftover_browsers(setup.profile);
    platform::Command command;
    command.argv = app_window_command(*browser, setup.port, setup.profile, ::geteuid() == 0);
    // Not ours to end or wait for: only its DevTools endpoint tells whether it still runs.
    platform::spawn_detached(command);
    // The hook stays set after this function returns, so it holds its own copy of the profile
    // path.
    api::hooks().set_quit_app([profile = setup.profile] { close_window(profile); });

    // A port that was read but never answered is still watched and given up after three misses.
    // With no port there is no watch, and the server is stopped right away.
    if (const auto port = wait_for_devtools(setup.profile)) {
        _watch([port = *port] { return alive(port).has_value(); });
    }
    if (server) {
        server->stop(std::chrono::duration_cast<std::chrono::milliseconds>(
            util::clock::scaled(kServerStopLimit.count())));
    }
}

}  // namespace corvane::launcher
