/*
 * Starts, reuses, replaces and stops browsers through ChromeInstance, and checks the processes,
 * their command lines and the saved port file. Instances made for the same account share a
 * directory, and the port file in it, a port and a launch version, is how a later instance finds a
 * browser it did not start. The tests rewrite that file, change the proxy or swap the browser's
 * executable, then use launches() to see whether a new process was started. Failed starts are
 * checked for what they leave behind in the instance, on disk and in the log.
 */
#include "engine/chrome.hpp"

#include "platform/browser_process.hpp"
#include "support/engine_env.hpp"
#include "support/fake_devtools.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::engine::chrome {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// Shared by all instances here, so a second ChromeInstance finds the port file the first one
// wrote.
constexpr const char* kAccount = "0123456789ab";

class Launch : public test::BrowserTest {
protected:
    // Signal 0 delivers nothing and only tests whether the process exists. A process that has
    // exited but was not yet waited for still counts as existing, so ended() also requires that it
    // was reaped.
    bool alive(pid_t pid) const { return ::kill(pid, 0) == 0; }
    bool ended(pid_t pid) const {
        return test::eventually([&] { return !alive(pid); });
    }
    // Reads the arguments of the live process, so the instance must have launched the browser
    // itself: proc() is empty for a reused one.
    std::vector<std::string> argv_of(const ChromeInstance& browser) const {
        return launched_argv(browser.proc()->pid());
    }

    ChromeInstance browser_{kAccount};
};

TEST_F(Launch, HiddenLaunchThenStop) {
    run(browser_.start());
    ASSERT_TRUE(browser_.proc().has_value());
    ASSERT_TRUE(browser_.port().has_value());
    const int port = *browser_.port();
    // Copied now, because proc() is empty after the stop and the process still has to be looked
    // up.
    const pid_t pid = browser_.proc()->pid();
    // The command whose order the launch tests check, hidden and without a proxy.
    EXPECT_EQ(argv_of(browser_), launch_command(test::fixtures() / "bin" / "chrome", browser_.dir,
                                                port, false, std::nullopt, ::geteuid() == 0));
    EXPECT_EQ(test::read_file(browser_.port_file), std::to_string(port) + " 3");
    EXPECT_TRUE(browser_.reachable());
    EXPECT_EQ(browser_.proxy(), std::nullopt);

    run(browser_.stop());
    EXPECT_FALSE(browser_.proc().has_value());
    EXPECT_EQ(browser_.port(), port);  // kept after a stop
    EXPECT_FALSE(fs::exists(browser_.port_file));
    // symlink_status looks at the link itself. A plain exists() follows it, and would report a
    // leftover lock whose target does not exist as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(browser_.dir / "SingletonLock")));
    EXPECT_TRUE(ended(pid));
    EXPECT_FALSE(browser_.reachable());
}

TEST_F(Launch, ARestartedProgramReusesTheRunningBrowser) {
    run(browser_.start());
    ChromeInstance again(kAccount);  // as after a restart of the program
    // Asks for a visible window although the running browser was started hidden. That difference
    // alone is no reason for a new launch.
    run(again.start(std::nullopt, true));
    EXPECT_EQ(again.port(), browser_.port());
    // The process belongs to the first instance. The second one knows only its port.
    EXPECT_FALSE(again.proc().has_value());
    EXPECT_EQ(again.proxy(), std::nullopt);
    EXPECT_EQ(launches(), 1u);
    EXPECT_TRUE(browser_.proc()->running());
}

// A running browser is kept only if the proxy is equal in every field. Here just the password
// differs, which is enough to end the old process and launch another.
TEST_F(Launch, AnotherProxyMeansANewBrowser) {
    const ProxyRecord first{"127.0.0.1", 9, "u", "p1"};
    run(browser_.start(first));
    const pid_t old_pid = browser_.proc()->pid();
    run(browser_.start(first));  // equal in every field: reused
    EXPECT_EQ(launches(), 1u);

    ProxyRecord second = first;
    second.password = "p2";
    run(browser_.start(second, true));
    EXPECT_EQ(launches(), 2u);
    EXPECT_TRUE(ended(old_pid));
    EXPECT_EQ(browser_.proxy(), second);
    EXPECT_THAT(argv_of(browser_), Contains("--proxy-server=http://127.0.0.1:9"));
    EXPECT_THAT(argv_of(browser_), Not(Contains("--window-position=-3000,-3000")));
    // Other processes can read a command line, so the password must not appear in any argument.
    for (const auto& argument : argv_of(browser_)) {
        EXPECT_EQ(argument.find("p2"), std::string::npos) << "a password on the command line";
    }
}

// The port file says nothing about a proxy, so a new instance cannot tell which one the running
// browser uses. Asked for a proxy, it has to replace that browser.
TEST_F(Launch, AFreshRecordAskedForAProxyReplacesTheOldBrowser) {
    run(browser_.start());
    const pid_t old_pid = browser_.proc()->pid();
    ChromeInstance again(kAccount);
    run(again.start(ProxyRecord{"127.0.0.1", 9, "", ""}));
    EXPECT_EQ(launches(), 2u);
    EXPECT_TRUE(ended(old_pid));
    EXPECT_NE(again.port(), browser_.port());
}

TEST_F(Launch, AnOlderLaunchVersionIsNotReusedButStillClosed) {
    run(browser_.start());
    const pid_t old_pid = browser_.proc()->pid();
    // Only the version is changed, from 3 to 2, and the port stays right. Start must therefore
    // refuse to reuse the browser, yet still use the saved port to find and close it.
    test::write_file(browser_.port_file, std::to_string(*browser_.port()) + " 2");
    ChromeInstance again(kAccount);
    run(again.start());
    EXPECT_EQ(launches(), 2u);
    EXPECT_TRUE(ended(old_pid));
    EXPECT_EQ(test::read_file(again.port_file), std::to_string(*again.port()) + " 3");
}

// The saved record looks valid, with the current version and a port that answers like a browser.
// Start and stop must recognise that it is not theirs without sending it a single request, hence
// the empty request list.
TEST_F(Launch, AStrangerOnTheSavedPortIsNeitherReusedNorClosed) {
    test::FakeDevTools stranger;
    stranger.set_targets({stranger.page("A", "about:blank")});
    // Nothing has been started yet, so the directory for the port file has to be made here.
    fs::create_directories(browser_.dir);
    test::write_file(browser_.port_file, std::to_string(stranger.port()) + " 3");
    run(browser_.start());
    EXPECT_EQ(launches(), 1u);
    EXPECT_NE(browser_.port(), stranger.port());
    run(browser_.stop());
    EXPECT_THAT(stranger.http_requests(), IsEmpty());
}

TEST_F(Launch, TwoStartsAtOnceLaunchOneBrowser) {
    using namespace asio::experimental::awaitable_operators;
    // Both calls run together. The second must end up with the first one's browser instead of
    // launching its own.
    run(browser_.start() && browser_.start());
    EXPECT_EQ(launches(), 1u);
    EXPECT_TRUE(browser_.reachable());
}

TEST_F(Launch, StopWithoutABrowserDoesNothing) {
    run(browser_.stop());
    EXPECT_FALSE(browser_.proc().has_value());
    EXPECT_EQ(launches(), 0u);
}

// Run as root (as in many containers), the browser starts only without its sandbox.
TEST_F(Launch, AsRootTheBrowserStartsWithoutItsSandbox) {
    // GTEST_SKIP leaves the test at once, so the steps below run only for root.
    if (::geteuid() != 0) GTEST_SKIP() << "only as root";
    use_path(test::fixtures() / "strict-bin");
    run(browser_.start());
    EXPECT_TRUE(browser_.reachable());
    run(browser_.stop());
}

TEST_F(Launch, ABrowserThatNeverOpensItsPortFails) {
    // Long enough for the stand-in to have written its lines before the probes give up.
    util::clock::set_scale(0.1);
    use_path(test::fixtures() / "broken-bin");
    std::ostringstream log;
    // The sink keeps a reference to the local stream, so the log has to be pointed elsewhere
    // before this function returns. That is done right after the failed start.
    util::diag::write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    try {
        run(browser_.start(ProxyRecord{"127.0.0.1", 9, "user", "bí mật"}));
        // FAIL() returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Chrome không mở được cổng điều khiển");
    }
    util::diag::write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
    // This failure comes after the launch, so the process, port and proxy stay recorded. Only the
    // port file is left unwritten, and a later instance will not take this browser for a working
    // one.
    EXPECT_TRUE(browser_.proc().has_value());
    EXPECT_TRUE(browser_.port().has_value());
    EXPECT_EQ(browser_.proxy(), (ProxyRecord{"127.0.0.1", 9, "user", "bí mật"}));
    EXPECT_FALSE(fs::exists(browser_.port_file));

    // Why it failed is in the diagnostic log: the command line, then what the browser said.
    const std::string text = log.str();
    // Just the beginning of the logged command is compared. The proxy argument is looked for
    // separately, wherever it stands.
    const std::string command = "chrome ERROR: Chrome không mở được cổng điều khiển: " +
                                (test::fixtures() / "broken-bin" / "chrome").string() +
                                " --user-data-dir=" + browser_.dir.string() +
                                " --remote-debugging-port=" + std::to_string(*browser_.port());
    EXPECT_NE(text.find(command), std::string::npos) << text;
    EXPECT_NE(text.find(" --proxy-server=http://127.0.0.1:9 "), std::string::npos) << text;
    EXPECT_NE(text.find("chrome ERROR: stderr: [1:1:0101/000000.000000:FATAL:zygote_host_impl_"
                        "linux.cc(127)] the sandbox cannot start\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("chrome ERROR: stderr: Trace/breakpoint trap\n"), std::string::npos)
        << text;
    // Covers the whole log, both the command line and the copied browser output.
    EXPECT_EQ(text.find("bí mật"), std::string::npos) << text;
}

TEST_F(Launch, APortTakenBeforeTheBrowserBindsItMeansAnotherLaunch) {
    use_path(test::fixtures() / "port-taken-bin");
    run(browser_.start());
    pid_t stranger = 0;
    int taken = 0;
    // The fake browser leaves the pid and port of the process that took its place in this file.
    std::istringstream(test::read_file(install_ / "stranger")) >> stranger >> taken;
    // Has to stop the test when no pid was read: kill() with pid 0 would signal the test's own
    // process group.
    ASSERT_GT(stranger, 0);

    // The stranger answers like a browser on the first port, yet the browser kept is the one
    // that listens where it was told to.
    EXPECT_EQ(launches(), 2u);
    ASSERT_TRUE(browser_.port().has_value());
    EXPECT_NE(*browser_.port(), taken);
    EXPECT_EQ(test::read_file(browser_.port_file), std::to_string(*browser_.port()) + " 3");
    EXPECT_TRUE(browser_.reachable());
    ::kill(stranger, SIGKILL);
    run(browser_.stop());
}

TEST_F(Launch, NoBrowserOnTheMachine) {
    const test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    // Any recognisable value will do. It shows below that a start which finds no executable leaves
    // the port and proxy as they were, unlike one that fails after the launch.
    browser_.set_port(1234);
    try {
        run(browser_.start(ProxyRecord{"127.0.0.1", 9, "", ""}));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Không tìm thấy Google Chrome hoặc Edge trên máy");
    }
    EXPECT_EQ(browser_.port(), 1234);
    EXPECT_EQ(browser_.proxy(), std::nullopt);
    EXPECT_FALSE(browser_.proc().has_value());
    EXPECT_FALSE(fs::exists(browser_.port_file));
}

}  // namespace
}  // namespace corvane::engine::chrome
