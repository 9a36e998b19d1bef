// The browser-window fallback: its pieces, then real Chromium with a window on a display of the
// test's own, in this process and as the packaged program.
#include "launcher/browser_window.hpp"

#include "api/hooks.hpp"
#include "engine/cdp.hpp"
#include "engine/chrome.hpp"
#include "platform/browser_process.hpp"
#include "support/clips.hpp"
#include "support/engine_env.hpp"
#include "support/http_client.hpp"
#include "support/server_fixture.hpp"
#include "util/clock.hpp"
#include "xvfb.hpp"

#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace corvane::launcher {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace json = boost::json;

// The whole first word has to be a number inside the port range. "  40123 rest" gives 40123,
// because leading spaces and later words are ignored, while "12ab" fails on its tail and 0, 70000
// and -5 fall outside the range.
TEST(PortFile, OnlyAPortNumberAsTheFirstWordCounts) {
    test::TempDir profile;
    EXPECT_EQ(cdp_port(profile.path()), std::nullopt);  // no file
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"9222\n/devtools/browser/0f1e", 9222},
        {"  40123 rest", 40123},
        {"", std::nullopt},
        {"port 9222", std::nullopt},
        {"12ab\n/x", std::nullopt},
        {"0\n/x", std::nullopt},
        {"70000\n/x", std::nullopt},
        {"-5\n/x", std::nullopt}};
    for (const auto& [text, port] : cases) {
        test::write_file(profile / "DevToolsActivePort", text);
        EXPECT_EQ(cdp_port(profile.path()), port) << text;
    }
}

// An answered probe starts the count of misses again. In the third run two misses are followed by
// an answer, then one miss and another answer, so the watch goes on until the eighth probe, the
// third miss in a row.
TEST(Watch, EndsAfterThreeUnansweredProbesInARow) {
    // The scale belongs to the process, not to this test, so it is put back to 1 after the runs.
    // The tests further down measure real seconds.
    util::clock::set_scale(0.0001);
    const std::vector<std::vector<bool>> runs = {
        {false, false, false},
        {true, true, false, false, false},
        {false, false, true, false, true, false, false, false}};
    for (const auto& answers : runs) {
        std::size_t probes = 0;
        // The bounds check comes first, so a probe past the recorded answers counts as unanswered
        // instead of reading outside the vector. A watch that gave up too early would leave
        // `probes` short of the size.
        _watch([&] { return probes < answers.size() && answers[probes++]; });
        EXPECT_EQ(probes, answers.size());
    }
    util::clock::set_scale(1);
}

TEST(Command, AppModeOnTheLocalServerWithTheProfilesOwnPort) {
    // The arguments are compared in order. With debugging port 0 Chromium picks a free port itself
    // and writes it to DevToolsActivePort in the profile, which is the file cdp_port reads.
    EXPECT_THAT(app_window_command("/usr/bin/chromium", 5680, "/srv/app/data/appwindow", false),
                ElementsAre("/usr/bin/chromium", "--app=http://127.0.0.1:5680/",
                            "--user-data-dir=/srv/app/data/appwindow", "--remote-debugging-port=0",
                            "--remote-debugging-address=127.0.0.1", "--no-first-run",
                            "--no-default-browser-check", "--start-maximized"));
    // The last parameter adds this one flag at the end. The tests below pass whether they run as
    // root, since Chromium refuses to start as root with its sandbox on.
    EXPECT_EQ(app_window_command("/b", 1, "/p", true).back(), "--no-sandbox");
}

// A browser window on the test's own display, through the windowed browser stand-in.
class BrowserWindow : public test::BrowserTest {
protected:
    void SetUp() override {
        BrowserTest::SetUp();
        use_path(test::fixtures() / "windowed-bin");
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    }
    void TearDown() override {
        // The hook is kept outside the fixture, so one set during a test would otherwise still be
        // there for the next.
        api::hooks().set_quit_app({});
        use_path(test::fixtures() / "windowed-bin");  // a test may have emptied it
        // Browsers are ended while their display is still up: xvfb_ goes with the fixture object,
        // after TearDown.
        test::end_browsers_of(profile_);
        BrowserTest::TearDown();
    }

    // The page target of the profile's browser once it shows `title`, as "<url> <title>".
    std::string loaded_page(const std::string& title) const {
        std::string seen;
        test::eventually(
            [&] {
                // Read again on each round, because the file appears only some time after the
                // browser has started.
                const auto port = cdp_port(profile_);
                if (!port) return false;
                try {
                    const auto targets = engine::cdp::list_targets(*port);
                    for (const auto& target : targets.as_array()) {
                        const auto& t = target.as_object();
                        if (t.at("type") != "page") continue;
                        // Kept before the title is compared, so after a timeout the caller's
                        // failure shows the last page seen, or an empty string if there was none.
                        seen = std::string(t.at("url").as_string()) + " " +
                               std::string(t.at("title").as_string());
                        if (t.at("title").as_string() == title) return true;
                    }
                } catch (const std::exception&) {
                    // not answering yet
                }
                return false;
            },
            60s);
        return seen;
    }
    // The browser's main process: the one holding the profile argument exactly.
    pid_t browser_pid() const {
        const auto pids = platform::profile_processes(profile_);
        // Both no process and several give 0. Callers must rule out 0 before using the result,
        // since kill() with pid 0 signals the caller's whole process group.
        return pids.size() == 1 ? pids.front() : 0;
    }

    test::Xvfb xvfb_;
    const std::filesystem::path profile_ = app_window_profile();
};

// What stands in for a browser left running from an earlier fallback: a process that holds the
// profile argument, as its browser would.
platform::Process leftover(const std::filesystem::path& profile) {
    // After `sh -c` and its script, the next word becomes $0 and the profile argument $1. The
    // script ignores both, but they stay on the process's command line, where the search for the
    // profile finds them. The loop keeps the shell itself alive; a lone sleep might replace it and
    // drop the argument.
    return platform::Process({.argv = {"sh", "-c", "while :; do sleep 1; done", "sh",
                                       "--user-data-dir=" + profile.string()}});
}

TEST_F(BrowserWindow, WithoutABrowserOnlyTheMessageShows) {
    const test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    std::vector<std::string> messages;
    bool started = false;
    // Called directly on the test's thread: with no browser on the PATH it returns after the
    // message, without starting the server or leaving a quit hook behind.
    run_in_browser_window("test",
                          {.port = engine::chrome::free_port(),
                           .profile = profile_,
                           .start_server =
                               [&] {
                                   started = true;
                                   return std::unique_ptr<OwnedServer>();
                               },
                           .message = [&](const std::string& text) { messages.push_back(text); }});
    EXPECT_FALSE(started);
    EXPECT_THAT(messages, ElementsAre(no_browser_text()));
    EXPECT_EQ(no_browser_text(),
              "Không mở được cửa sổ app và không tìm thấy Edge/Chrome.\n\nCài \"Microsoft Edge "
              "WebView2 Runtime\" tại https://go.microsoft.com/fwlink/p/?LinkId=2124703 rồi mở "
              "lại app.\n\nNhật ký: " +
                  (install_ / "data" / "app.log").string());
    EXPECT_FALSE(api::hooks().quit_app());
}

// The server the fallback starts: a page of its own on the given port.
class TestPageServer final : public OwnedServer {
public:
    // `stopped` refers to the test's own flag, because the fallback owns this server and may have
    // destroyed it by the time the test looks.
    TestPageServer(int port, std::atomic<bool>& stopped) : stopped_(stopped) {
        api::App app;
        app.startup = []() -> boost::asio::awaitable<void> { co_return; };
        app.shutdown = []() -> boost::asio::awaitable<void> { co_return; };
        app.router.add("GET", "/", api::PlainHandler([](api::Request&) {
                           api::Response page;
                           page.set_header("Content-Type", "text/html; charset=utf-8");
                           page.body = "<!doctype html><title>Trang thử</title><p>xin chào";
                           return page;
                       }));
        served_.serve(std::move(app), {.port = port});
    }
    void stop(std::chrono::milliseconds limit) override {
        EXPECT_TRUE(served_.stop(limit));
        stopped_ = true;
    }

private:
    test::ServedApp served_;
    std::atomic<bool>& stopped_;
};

TEST_F(BrowserWindow, TheQuitHookClosesTheBrowserAndTheFallbackEnds) {
    const int port = engine::chrome::free_port();
    std::filesystem::path other = profile_;
    // += appends to the last path component without a separator, so the other profile's path
    // begins with ours. Matching by prefix would end the wrong browser; the whole argument has to
    // match.
    other += "2";
    auto ours = leftover(profile_);
    auto theirs = leftover(other);
    ASSERT_TRUE(
        test::eventually([&] { return platform::profile_processes(profile_).size() == 1; }));
    // Declared before the future, so it outlives the fallback's thread: the future from std::async
    // joins that thread when destroyed.
    std::atomic<bool> stopped{false};
    // The call lasts as long as the browser window, so it runs on its own thread while the test
    // looks at the page and then quits.
    auto fallback = std::async(std::launch::async, [&] {
        run_in_browser_window(
            "test",
            {.port = port,
             .profile = profile_,
             .start_server = [&] { return std::make_unique<TestPageServer>(port, stopped); },
             .message = [](const std::string&) {}});
    });

    EXPECT_EQ(loaded_page("Trang thử"), "http://127.0.0.1:" + std::to_string(port) + "/ Trang thử");
    // The leftover of this profile was ended; a browser of another profile was not.
    EXPECT_EQ(ours.wait_for(5s), 128 + SIGKILL);
    // No exit status after a wait of zero means the process is still running.
    EXPECT_EQ(theirs.wait_for(0ms), std::nullopt);
    const pid_t browser = browser_pid();
    ASSERT_NE(browser, 0);
    EXPECT_THAT(launched_argv(browser),
                ElementsAreArray(app_window_command(test::fixtures() / "windowed-bin" / "chrome",
                                                    port, profile_, ::geteuid() == 0)));

    const auto quit = api::hooks().quit_app();
    // Calling an empty std::function throws, so the hook is checked first. It is set by the time
    // the page has loaded.
    ASSERT_TRUE(quit);
    quit();
    ASSERT_EQ(fallback.wait_for(60s), std::future_status::ready);
    // Rethrows here anything the fallback threw on its thread.
    fallback.get();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(platform::profile_processes(profile_).empty());
}

// There are no expectations: the test passes when both calls return without throwing.
TEST_F(BrowserWindow, TheQuitHookDoesNothingWithoutAnAnsweringBrowser) {
    close_window(profile_);  // no port file
    std::filesystem::create_directories(profile_);
    test::write_file(profile_ / "DevToolsActivePort", std::to_string(engine::chrome::free_port()));
    close_window(profile_);  // nobody answers there
}

// The packaged program told to use the browser window: it serves the page there and ends once
// that browser has gone, stopping a merge under way on its way out.
TEST_F(BrowserWindow, TheProgramLivesAsLongAsItsBrowser) {
    const auto program = install_ / "corvane";
    std::filesystem::create_symlink(CORVANE_PACKAGED_PROGRAM, program);
    // Long enough that the merge still runs when the program ends: few frames to make, many
    // to encode at the merge's frame rate.
    const auto folder = install_ / "outputs" / "Phim";
    std::filesystem::create_directories(folder);
    test::make_clip(folder / "dài 1.mp4", {640, 360, "1", 180, false});
    std::filesystem::copy_file(folder / "dài 1.mp4", folder / "dài 2.mp4");
    const int port = engine::chrome::free_port();
    platform::Process app(
        {.argv = {program.string()},
         .env = {{"CORVANE_PORT", std::to_string(port)}, {"PIVRA_FORCE_BROWSER", "1"}}});

    EXPECT_EQ(loaded_page("Pivra Video Zelbar"),
              "http://127.0.0.1:" + std::to_string(port) + "/ Pivra Video Zelbar");
    const pid_t browser = browser_pid();
    ASSERT_NE(browser, 0);
    EXPECT_THAT(launched_argv(browser),
                ElementsAreArray(app_window_command(test::fixtures() / "windowed-bin" / "chrome",
                                                    port, profile_, ::geteuid() == 0)));

    const test::HttpClient api(port);
    const auto project = api.post("/api/projects", R"({"name": "Phim"})").json();
    const auto merge =
        api.post("/api/merge",
                 json::serialize(json::object{{"project_id", project.at("id")},
                                              {"files", {"Phim/dài 1.mp4", "Phim/dài 2.mp4"}}}));
    ASSERT_EQ(merge.status, 200) << merge.body;
    // Each name comparison adds 0 or 1, giving the number of the merge's temporary folders beside
    // the clips.
    const auto temp_folders = [&] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            n += entry.path().filename().string().starts_with("pivra_ghep_");
        return n;
    };
    // The temporary folder shows that the merge has begun. Without this wait the browser could be
    // gone before there was any work to stop.
    ASSERT_TRUE(test::eventually([&] { return temp_folders() == 1; }, 60s));

    // Started before the kill, so the time covers the whole span from the browser's end to the
    // program's.
    const util::clock::Stopwatch since_gone;
    // SIGKILL leaves the browser no chance to say goodbye, so the program has to notice by its
    // probes going unanswered.
    ASSERT_EQ(::kill(browser, SIGKILL), 0);
    EXPECT_EQ(app.wait_for(60s), 0);
    // Three probes a second apart went unanswered first.
    EXPECT_GE(since_gone.seconds(), 2);
    // The packaged program writes its standard streams into its log.
    const std::string log = test::read_file(install_ / "data" / "app.log");
    // The newline is part of the search, so the reason must end the line with nothing after it.
    EXPECT_NE(log.find("Mở giao diện bằng trình duyệt vì: PIVRA_FORCE_BROWSER\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(temp_folders(), 0u);
    // The reply named the output file while the merge was still running, so its absence shows that
    // no partial result was left under that name.
    EXPECT_FALSE(std::filesystem::exists(install_ / "outputs" /
                                         std::string(merge.json().at("out").as_string())));
}

}  // namespace
}  // namespace corvane::launcher
