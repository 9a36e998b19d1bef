#include "engine/chrome.hpp"
#include "util/async.hpp"

#include "platform/browser_process.hpp"
#include "platform/process.hpp"
#include "platform/profile_lock.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"
#include "util/join.hpp"
#include "util/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <charconv>
#include <deque>
#include <fstream>
#include <system_error>

namespace corvane::engine::chrome {
namespace {

constexpr double kProbeLimit = 1.5;
constexpr double kCloseReplyLimit = 5;
constexpr double kPause = 0.25;
constexpr int kLaunchProbes = 60;
// Another process may take the free port before the browser binds it; that many launches try.
constexpr int kPortAttempts = 3;
constexpr std::string_view kListeningMark = "DevTools listening on ws://";
constexpr std::string_view kNoEndpointMark = "Cannot start http server for devtools";
// What of the browser's standard error a failed launch puts in the diagnostic log.
constexpr std::size_t kErrorLines = 20;
constexpr std::streamoff kErrorTail = 16384;

std::optional<int> whole_number(std::string_view word) {
    int value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// A missing or empty record stands for no proxy.
const ProxyRecord* effective(const std::optional<ProxyRecord>& proxy) {
    return proxy && !proxy->empty() ? &*proxy : nullptr;
}

bool same_proxy(const std::optional<ProxyRecord>& a, const std::optional<ProxyRecord>& b) {
    const ProxyRecord* left = effective(a);
    const ProxyRecord* right = effective(b);
    return left && right ? *left == *right : left == right;
}

void write_port_file(const fs::path& file, int port) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << port << ' ' << LAUNCH_VER;
    out.close();
    if (!out) {
        throw fs::filesystem_error("cannot write the port file", file,
                                   std::make_error_code(std::errc::io_error));
    }
}

// The last lines of the file, read from its last kErrorTail bytes at most.
std::deque<std::string> last_lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    std::deque<std::string> lines;
    if (!in) return lines;
    const std::streamoff size = in.tellg();
    const std::streamoff start = std::max<std::streamoff>(0, size - kErrorTail);
    in.seekg(start);
    std::string line;
    // A line cut by the start of the tail is no line of its own.
    if (start > 0) std::getline(in, line);
    while (std::getline(in, line)) {
        lines.push_back(util::utf8::decode_lossy(line));
        if (lines.size() > kErrorLines) lines.pop_front();
    }
    return lines;
}

// A failed launch, in the diagnostic log: the command line (it carries no secret: a proxy's
// log-in never goes on it) and the last lines the browser wrote to its standard error.
void log_failed_launch(const std::vector<std::string>& argv, const fs::path& error_file) {
    const auto log = util::diag::logger("chrome");
    log->error("{}: {}", NO_DEVTOOLS_PORT, util::join(argv, " "));
    for (const auto& line : last_lines(error_file))
        log->error("stderr: {}", line);
}

// Where the browser says its debugging endpoint listens ("127.0.0.1:9222"), an empty text when
// it says it could open none, or nothing before it has said either. Finding 127.0.0.1 taken, the
// browser falls back to [::1] on the same port, and a probe of 127.0.0.1 would then reach
// whatever took it.
std::optional<std::string> endpoint_said(const fs::path& error_file) {
    std::ifstream in(error_file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line.find(kNoEndpointMark) != std::string::npos) return std::string();
        const auto mark = line.find(kListeningMark);
        if (mark == std::string::npos) continue;
        const auto start = mark + kListeningMark.size();
        return line.substr(start, line.find('/', start) - start);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> launch_command(const fs::path& executable, const fs::path& profile,
                                        int port, bool visible,
                                        const std::optional<ProxyRecord>& proxy, bool as_root) {
    std::vector<std::string> argv = {
        executable.string(),
        "--user-data-dir=" + profile.string(),
        "--remote-debugging-port=" + std::to_string(port),
        "--remote-debugging-address=127.0.0.1",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=Translate,MediaRouter,CalculateNativeWinOcclusion",
        "--lang=vi-VN",
        "--window-size=" + std::to_string(ONSCREEN.width) + "," + std::to_string(ONSCREEN.height),
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
        "--disable-background-timer-throttling",
        "--enable-unsafe-extension-debugging"};
    if (!visible) {
        argv.push_back("--window-position=" + std::to_string(OFFSCREEN.first) + "," +
                       std::to_string(OFFSCREEN.second));
    }
    // Host and port only: the log-in is answered over DevTools, never put on a command line.
    if (const ProxyRecord* p = effective(proxy)) {
        argv.push_back("--proxy-server=http://" + p->host + ":" + std::to_string(p->port));
    }
    if (as_root) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    return argv;
}

ChromeInstance::ChromeInstance(std::string account_id)
    : account_id(std::move(account_id)),
      dir(profile_dir(this->account_id)),
      port_file(dir / "cdp_port"),
      error_file(dir / "chrome_stderr.log") {}

std::optional<int> ChromeInstance::_saved_port(bool need_ver) const {
    // An unreadable file (a folder of that name, say) gives no words: no saved port.
    std::vector<std::string> words;
    std::ifstream in(port_file);
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty()) return std::nullopt;
    if (need_ver && (words.size() < 2 || whole_number(words[1]) != LAUNCH_VER)) {
        return std::nullopt;
    }
    return whole_number(words[0]);
}

bool ChromeInstance::reachable(std::optional<int> probe_port) const {
    const auto target = probe_port && *probe_port != 0 ? probe_port : port_;
    if (!target) return false;
    try {
        if (!platform::port_held_by_profile(*target, dir)) return false;
        cdp::list_targets(*target, kProbeLimit);
        return true;
    } catch (...) {
        return false;
    }
}

void ChromeInstance::adopt(int browser_port, std::optional<ProxyRecord> wanted) {
    port_ = browser_port;
    if (!proxy_) proxy_ = std::move(wanted);
}

asio::awaitable<void> ChromeInstance::start(std::optional<ProxyRecord> wanted, bool visible) {
    const auto guard = co_await lifecycle_.lock();
    fs::create_directories(dir);
    const auto saved = _saved_port(true);
    if (saved && *saved != 0 && reachable(*saved) && same_proxy(wanted, proxy_)) {
        port_ = saved;
        co_return;
    }
    co_await stop_locked();
    co_await _wait_profile_free();
    co_await launch(std::move(wanted), visible);
}

asio::awaitable<void> ChromeInstance::launch(std::optional<ProxyRecord> wanted, bool visible) {
    const auto executable = find_browser();
    if (!executable) throw Error(std::string(NO_BROWSER));
    proxy_ = std::move(wanted);
    for (int attempt = 1;; ++attempt) {
        port_ = free_port();
        platform::Command command;
        command.argv = launch_command(*executable, dir, *port_, visible, proxy_, ::geteuid() == 0);
        proc_.emplace(platform::spawn_detached(command, error_file));
        const auto outcome = co_await await_endpoint();
        if (outcome == Endpoint::ours) break;
        if (outcome == Endpoint::elsewhere && attempt < kPortAttempts) {
            util::diag::logger("chrome")->warn("port {} was taken; launching again", *port_);
            proc_->terminate();
            co_await _wait_profile_free();
            continue;
        }
        log_failed_launch(command.argv, error_file);
        throw Error(std::string(NO_DEVTOOLS_PORT));
    }
    write_port_file(port_file, *port_);
}

asio::awaitable<ChromeInstance::Endpoint> ChromeInstance::await_endpoint() const {
    const std::string wanted = "127.0.0.1:" + std::to_string(*port_);
    for (int probe = 0; probe < kLaunchProbes; ++probe) {
        const auto address = endpoint_said(error_file);
        if (address && *address != wanted) co_return Endpoint::elsewhere;
        // Only once the browser has said where it listens is an answer on the port its own.
        if (address && reachable(*port_)) co_return Endpoint::ours;
        co_await util::clock::sleep(kPause);
    }
    co_return Endpoint::silent;
}

asio::awaitable<void> ChromeInstance::stop() {
    const auto guard = co_await lifecycle_.lock();
    co_await stop_locked();
}

asio::awaitable<void> ChromeInstance::stop_locked() {
    const auto known = port_ && *port_ != 0 ? port_ : _saved_port();
    if (known && reachable(*known)) co_await close_browser(*known);
    if (proc_ && proc_->running()) proc_->terminate();
    proc_.reset();
    std::error_code ignored;
    fs::remove(port_file, ignored);
    co_await _wait_profile_free();
}

asio::awaitable<void> ChromeInstance::close_browser(int browser_port) const {
    std::shared_ptr<cdp::CDPSession> session;
    const auto failure = co_await util::caught([&]() -> asio::awaitable<void> {
        const auto targets = cdp::list_targets(browser_port);
        for (const auto& entry : targets.as_array()) {
            const auto* address = entry.as_object().if_contains("webSocketDebuggerUrl");
            if (address && address->is_string() && !address->get_string().empty()) {
                session = std::make_shared<cdp::CDPSession>(std::string(address->get_string()));
                break;
            }
        }
        if (session) {
            co_await session->connect();
            // The browser may drop the connection before it answers; that is its way of closing.
            co_await session->send("Browser.close", {}, kCloseReplyLimit);
        }
    }());
    if (session) co_await session->close();
    co_await util::rethrow_if_cancelled(failure);
}

bool ChromeInstance::_profile_busy() const {
    return platform::profile_busy(dir);
}

void ChromeInstance::_kill_profile_chrome() const {
    platform::kill_profile_processes(dir);
}

asio::awaitable<void> ChromeInstance::_wait_profile_free(int timeout) const {
    for (int check = 0; check < timeout * 4; ++check) {
        if (!_profile_busy()) co_return;
        // Forced once, at half time: a browser of the profile that does not close by itself.
        if (check == timeout * 2) _kill_profile_chrome();
        co_await util::clock::sleep(kPause);
    }
}

}  // namespace corvane::engine::chrome
