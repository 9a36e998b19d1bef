/*
 * Drives ensure() against a real browser, a local store and a test extension, checking the
 * returned pair, the log lines and the tabs left behind. The fixture serves a package and starts
 * the browser; connect() then runs one call on the loop, and failure() turns its Error into text.
 * Log lines are taken after each call, so every expectation covers that call alone. Most tests end
 * in expect_nothing_left(), because a panel left open would stay in the user's browser.
 */
#include "engine/chrome.hpp"
#include "engine/vpn/vpn.hpp"

#include "support/engine_env.hpp"
#include "support/packages.hpp"
#include "support/store_server.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

namespace corvane::engine::vpn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Result = std::pair<std::string, std::string>;

// Makes a line of script for the panel. For example, (1, false) asks for one ignored click and a
// connection that does come after 400 ms.
std::string behaviour(int ignored_clicks, bool never_connects) {
    return "window.BEHAVIOUR = {connectMs: 400, ignoredClicks: " + std::to_string(ignored_clicks) +
           ", neverConnects: " + (never_connects ? "true" : "false") + ", listMs: 300};\n";
}

// The test extension packed by Chromium, once per behaviour.
const std::string& packed(const std::string& panel_behaviour = {}) {
    // Shared by all tests in the process, so each behaviour is packed once and later calls return
    // the stored bytes.
    static test::TempDir work;
    static std::map<std::string, std::string> packages;
    // The lookup inserts an empty entry when there is none, so size() below already counts it and
    // the first folder is "ext1". References into a map stay valid as it grows, so earlier results
    // remain usable.
    auto& crx = packages[panel_behaviour];
    if (crx.empty()) {
        const fs::path folder = work / ("ext" + std::to_string(packages.size()));
        test::copy_test_extension(folder, panel_behaviour);
        crx = test::chromium_pack(folder, test::developer_key(), work.path());
    }
    return crx;
}

// Lines come from the loop's thread and from the download's worker thread.
class LogLines {
public:
    LogFn fn() {
        // The function keeps a pointer to this object, which must outlive whatever logs through
        // it.
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    Strings take() {
        std::lock_guard lock(mutex_);
        // Leaves an empty list behind, so the next call returns just the lines logged since.
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    Strings lines_;
};

std::string downloaded_line(std::size_t bytes) {
    // Whole kilobytes, rounded down: 5000 bytes are logged as 4 KB.
    return "[VPN] Đã tải Touch VPN từ Chrome Web Store (" + std::to_string(bytes / 1024) + " KB)";
}

class Connection : public test::BrowserTest {
protected:
    void SetUp() override {
        BrowserTest::SetUp();
        util::clock::set_scale(0.5);
        // The store has its package before any test calls ensure().
        serve(packed());
        run(browser_.start());
    }

    void serve(const std::string& package) {
        // Kept for downloaded_line(), which needs the size of the package now being served.
        package_size_ = package.size();
        store_.serve(package);
    }

    Result connect(const std::string& location, double connect_timeout = 60) {
        return run(ensure(workers_.get_executor(), *browser_.port(), log_.fn(), location,
                          connect_timeout));
    }

    // Catches the engine's own Error; any other exception passes through and fails the test. A
    // call that succeeds gives "no error", which matches no expected message.
    std::string failure(const std::string& location, double connect_timeout = 60) {
        try {
            connect(location, connect_timeout);
        } catch (const Error& error) {
            return error.what();
        }
        return "no error";
    }

    // Extension pages still open in the browser.
    Strings extension_pages() {
        Strings found;
        const auto targets = cdp::list_targets(*browser_.port());
        for (const auto& entry : targets.as_array()) {
            const auto& url = entry.at("url").as_string();
            if (url.starts_with("chrome-extension://")) found.emplace_back(url);
        }
        return found;
    }

    // The browser closes a tab a moment after it has answered the close command.
    void expect_nothing_left() {
        EXPECT_TRUE(chrome::USER_TABS.empty());
        // The message is evaluated just when the check fails, so front() is not called on the
        // empty list of a passing run.
        EXPECT_TRUE(test::eventually([&] { return extension_pages().empty(); }))
            << extension_pages().front();
    }

    test::StoreServer store_{test::developer_key().extension_id()};
    chrome::ChromeInstance browser_{"0123456789ab"};
    LogLines log_;
    std::size_t package_size_ = 0;
    // Declared last, so it is destroyed first and its thread is joined while the log it writes to
    // still exists.
    boost::asio::thread_pool workers_{1};
};

TEST_F(Connection, TurnsOnAtTheWantedLocationThenFindsItOn) {
    EXPECT_EQ(connect("Japan - Tokyo"), Result("turned_on", "Japan - Tokyo"));
    EXPECT_EQ(log_.take(), (Strings{downloaded_line(package_size_),
                                    "[VPN] Đổi vị trí VPN: Best Choice → Japan - Tokyo"}));
    expect_nothing_left();

    const std::string browser =
        std::string(cdp::version_record(*browser_.port()).at("Browser").as_string());
    // Keeps what follows the slash: "Name/1.2.3" gives "1.2.3". Without a slash, npos + 1 wraps to
    // 0 and the whole text is kept.
    const std::string version = browser.substr(browser.find('/') + 1);
    // The closing "&" makes the whole version match, not just the start of a longer one.
    EXPECT_NE(store_.http.requests().at(0).target.find("prodversion=" + version + "&"),
              std::string::npos);

    // The second call finds the VPN on: the state is "on" instead of "turned_on", nothing is
    // logged and the download count stays at one.
    EXPECT_EQ(connect("Japan - Tokyo"), Result("on", "Japan - Tokyo"));
    EXPECT_EQ(log_.take(), Strings{});
    EXPECT_EQ(store_.downloads(), 1u);
    expect_nothing_left();

    // Loaded under the id of its signing key, not one made from its folder path.
    const std::string panel =
        "chrome-extension://" + test::developer_key().extension_id() + "/panel/index.html";
    cdp::endpoint_request(*browser_.port(), "PUT", "/json/new?" + panel, 3);
    // The title is checked as well as the address, since a tab can show the address of a page that
    // failed to load.
    EXPECT_TRUE(test::eventually([&] {
        const auto targets = cdp::list_targets(*browser_.port());
        for (const auto& entry : targets.as_array()) {
            if (entry.at("url").as_string() == panel && entry.at("title") == "VPN") return true;
        }
        return false;
    }));
}

TEST_F(Connection, StaleCopyServesWhileTheStoreIsDown) {
    EXPECT_EQ(connect(std::string(BEST)), Result("turned_on", "Best Choice"));
    EXPECT_EQ(log_.take(), Strings{downloaded_line(package_size_)});

    // Moves the stamp back eight days, so the copy counts as stale and ensure() tries the store
    // again.
    fs::last_write_time(EXT_DIR() / ".downloaded",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    store_.go_away();
    // The failed refresh costs one log line; the VPN that the first call turned on is still found
    // on.
    EXPECT_EQ(connect(std::string(BEST)), Result("on", "Best Choice"));
    const Strings lines = log_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[VPN] Không tải được bản mới, dùng bản đã có: ")) << lines[0];
    expect_nothing_left();
}

TEST_F(Connection, LocationTheListLacksKeepsTheCurrentOne) {
    // A location missing from the panel's list is not an error: the result names the location
    // really in use, and the log says why.
    EXPECT_EQ(connect("Atlantis - Nowhere"), Result("turned_on", "Best Choice"));
    EXPECT_EQ(
        log_.take(),
        (Strings{downloaded_line(package_size_),
                 "[VPN] Touch VPN không còn vị trí \"Atlantis - Nowhere\", dùng Best Choice"}));
    expect_nothing_left();
}

TEST_F(Connection, ButtonThatIgnoresAClickIsClickedAgainLater) {
    util::clock::set_scale(0.25);
    // One ignored click means the first Connect has no effect, so the call can succeed only by
    // clicking again, which the third log line shows.
    serve(packed(behaviour(1, false)));
    EXPECT_EQ(connect("United States - New York"), Result("turned_on", "United States - New York"));
    EXPECT_EQ(log_.take(), (Strings{downloaded_line(package_size_),
                                    "[VPN] Đổi vị trí VPN: Best Choice → United States - New York",
                                    "[VPN] Touch VPN chưa kết nối, bấm Connect lại"}));
    expect_nothing_left();
}

TEST_F(Connection, ConnectionThatNeverComesFailsWithTheLastState) {
    serve(packed(behaviour(0, true)));
    // Four seconds is enough for the panel to load and report a state, and that last state ends up
    // in the message.
    EXPECT_EQ(failure(std::string(BEST), 4),
              "Touch VPN không kết nối được (trạng thái: connecting big)");
    expect_nothing_left();
    // With no time at all no state is read from the panel, so the message says that it has not
    // finished loading.
    EXPECT_EQ(failure(std::string(BEST), 0),
              "Touch VPN không kết nối được (trạng thái: chưa tải xong)");
    expect_nothing_left();
}

TEST_F(Connection, ExtensionTheBrowserRefusesLeavesNoTab) {
    // Properly packed and signed but with no version in its manifest, so it passes the download
    // and is turned down by the browser.
    serve(test::make_crx3(test::make_zip({{"manifest.json", R"({"name": "no version"})"}}),
                          test::developer_key()));
    const std::string error = failure("Japan - Tokyo");
    EXPECT_TRUE(error.starts_with("Chrome không cho nạp tiện ích VPN (")) << error;
    EXPECT_TRUE(error.ends_with("). Mở lại Chrome của tài khoản rồi thử lại.")) << error;
    // The compared text is the same message with empty brackets; being longer proves that the
    // browser's reason was filled in.
    EXPECT_GT(error.size(), std::string("Chrome không cho nạp tiện ích VPN (). Mở lại Chrome của "
                                        "tài khoản rồi thử lại.")
                                .size());
    expect_nothing_left();
}

TEST_F(Connection, TwoAccountsAtOnceShareOneDownload) {
    chrome::ChromeInstance other("0123456789cd");
    run(other.start());
    namespace asio = boost::asio;
    // Both calls are started before the loop runs, so they overlap on one loop instead of running
    // one after the other.
    auto first = asio::co_spawn(
        loop_, ensure(workers_.get_executor(), *browser_.port(), log_.fn(), "Japan - Tokyo"),
        asio::use_future);
    auto second = asio::co_spawn(
        loop_, ensure(workers_.get_executor(), *other.port(), log_.fn(), "Japan - Tokyo"),
        asio::use_future);
    // A loop that has stopped returns at once from run_one() until it is restarted.
    loop_.restart();
    for (auto* done : {&first, &second}) {
        // A zero wait polls the future without blocking, which matters because this thread is the
        // one that must run the loop. Waiting for the first call also moves the second along.
        while (done->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            loop_.run_one();
    }
    EXPECT_EQ(first.get(), Result("turned_on", "Japan - Tokyo"));
    EXPECT_EQ(second.get(), Result("turned_on", "Japan - Tokyo"));
    EXPECT_EQ(store_.downloads(), 1u);
    const Strings lines = log_.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), downloaded_line(package_size_)), 1);
    // One download shared by both, plus a change of location for each account.
    EXPECT_EQ(lines.size(), 3u);
    expect_nothing_left();
}

// Drops the result, so the call can be spawned as a task without a value. The location is left to
// its default.
boost::asio::awaitable<void> connect_at_best(boost::asio::any_io_executor workers, int port) {
    co_await ensure(workers, port, [](const std::string&) {});
}

TEST_F(Connection, CancelledWhileWaitingClosesThePanelFirst) {
    // A connection that does not come keeps the task waiting, so the cancel is sure to hit it
    // midway.
    serve(packed(behaviour(0, true)));
    const auto task = util::spawn_task(loop_.get_executor(),
                                       connect_at_best(workers_.get_executor(), *browser_.port()));
    loop_.restart();
    // Stops at the first panel page, or when the task ends early, which would otherwise leave the
    // loop waiting.
    while (!task.done() && extension_pages().empty())
        loop_.run_one();
    // Gives the task two more seconds to get from opening the panel to waiting for the connection.
    loop_.run_for(std::chrono::seconds(2));
    ASSERT_FALSE(task.done());
    task.cancel();
    // Cancelling only asks; the task closes its panel and finishes as the loop goes on running.
    while (!task.done())
        loop_.run_one();

    ASSERT_TRUE(task.error());
    try {
        std::rethrow_exception(task.error());
    } catch (const boost::system::system_error& error) {
        // The cancellation must come out as such, not as an error from the clean-up.
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    expect_nothing_left();
}

class NoBrowser : public test::EngineTest {};

TEST_F(NoBrowser, VersionRequestFailureComesFirst) {
    test::StoreServer store(test::developer_key().extension_id());
    store.serve(packed());
    boost::asio::thread_pool workers(1);
    // Nothing listens on the port, so the version request fails. The checks below show that this
    // happens before the store is asked or a folder is made.
    EXPECT_THROW(
        run(ensure(workers.get_executor(), chrome::free_port(), [](const std::string&) {})),
        std::exception);
    EXPECT_FALSE(fs::exists(EXT_DIR()));
    EXPECT_TRUE(store.http.requests().empty());
}

}  // namespace
}  // namespace corvane::engine::vpn
