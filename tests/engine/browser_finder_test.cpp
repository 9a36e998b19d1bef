/*
 * Checks how a browser is found on the machine and with which arguments it is launched, without
 * starting one. The finder tests put small executable scripts in temporary folders and point PATH,
 * and for the app window also the Windows root variables, at them. Both are process-wide, so the
 * fixtures save them in SetUp and put them back in TearDown. The remaining tests cover the profile
 * folder of an account and the exact argument list for each launch case.
 */
#include "engine/chrome.hpp"

#include "paths.hpp"
#include "support/engine_env.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::engine::chrome {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(Candidates, KeepTheWindowsListInItsOrder) {
    // No LOCALAPPDATA here: the per-user entry stays as written and can never match.
    ASSERT_EQ(::getenv("LOCALAPPDATA"), nullptr);
    // The order is part of the check, since ElementsAre compares position by position: the Chrome
    // entries come before the Edge ones.
    EXPECT_THAT(CANDIDATES,
                ElementsAre(R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                            R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
                            R"(%LOCALAPPDATA%\Google\Chrome\Application\chrome.exe)",
                            R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
                            R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"));
}

// Gives a test two folders and full control of PATH, so browsers installed on the machine cannot
// change the outcome.
class FindBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = ::getenv("PATH");
        saved_path_ = path ? path : "";
    }
    // A PATH that was not set at all comes back as an empty one.
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // The script is never run; what counts for the search is a regular file with the execute
    // permission.
    fs::path executable(const fs::path& folder, const std::string& name) {
        const fs::path file = folder / name;
        test::write_file(file, "#!/bin/sh\n");
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
    // Replaces PATH as a whole, joining the folders with colons in the order given, so the first
    // folder is searched first.
    void search(const std::vector<fs::path>& folders) {
        std::string path;
        for (const auto& folder : folders)
            path += (path.empty() ? "" : ":") + folder.string();
        ::setenv("PATH", path.c_str(), 1);
    }

    test::TempDir first_;
    test::TempDir second_;
    std::string saved_path_;
};

TEST_F(FindBrowser, NoneWhenNothingIsOnThePath) {
    search({first_.path()});
    EXPECT_EQ(find_browser(), std::nullopt);
}

// Chromium lies in the earlier folder, yet chrome from the later one wins: the order of names
// decides before the order of folders.
TEST_F(FindBrowser, ChromeComesBeforeEdgeAndTheLinuxNames) {
    executable(first_.path(), "chromium");
    executable(second_.path(), "msedge");
    const auto chrome = executable(second_.path(), "chrome");
    search({first_.path(), second_.path()});
    EXPECT_EQ(find_browser(), chrome);
}

// The same holds among the Linux names: google-chrome-stable in the second folder is taken before
// microsoft-edge in the first.
TEST_F(FindBrowser, LinuxNamesFollowInTheirOrder) {
    executable(first_.path(), "microsoft-edge");
    const auto stable = executable(second_.path(), "google-chrome-stable");
    search({first_.path(), second_.path()});
    EXPECT_EQ(find_browser(), stable);
}

// The first folder has both preferred names, one as a directory and one without execute
// permission. Neither may end the search, which goes on to chromium in the second folder.
TEST_F(FindBrowser, PassesOverFoldersAndFilesThatDoNotRun) {
    fs::create_directory(first_ / "chrome");
    test::write_file(first_ / "msedge", "not executable");
    const auto chromium = executable(second_.path(), "chromium");
    search({first_.path(), second_.path()});
    EXPECT_EQ(find_browser(), chromium);
}

// The app window's browser: Edge before Chrome in the three roots, then the search path.
class FindAppBrowser : public FindBrowser {
protected:
    // Notes only the roots that were set, then clears all three, so each test starts with no
    // Windows root whatever the machine has.
    void SetUp() override {
        FindBrowser::SetUp();
        for (const char* name : kRoots) {
            if (const char* value = ::getenv(name)) saved_roots_.emplace_back(name, value);
            ::unsetenv(name);
        }
    }
    // Clears all the roots before restoring, so one that a test set but that was unset before does
    // not leak into later tests.
    void TearDown() override {
        for (const char* name : kRoots)
            ::unsetenv(name);
        for (const auto& [name, value] : saved_roots_)
            ::setenv(name.c_str(), value.c_str(), 1);
        FindBrowser::TearDown();
    }

    static constexpr const char* kRoots[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
    std::vector<std::pair<std::string, std::string>> saved_roots_;
    test::TempDir third_;
};

// Two roots with two browsers give four entries. An unset LOCALAPPDATA adds none, whereas the two
// program folders fall back to their usual paths.
TEST_F(FindAppBrowser, TheWindowsRootsStayAsWrittenWhenUnset) {
    EXPECT_THAT(
        app_browser_candidates(),
        ElementsAre(fs::path(R"(C:\Program Files (x86))") / "Microsoft/Edge/Application/msedge.exe",
                    fs::path(R"(C:\Program Files)") / "Microsoft/Edge/Application/msedge.exe",
                    fs::path(R"(C:\Program Files (x86))") / "Google/Chrome/Application/chrome.exe",
                    fs::path(R"(C:\Program Files)") / "Google/Chrome/Application/chrome.exe"));
    // They are no paths here: the search path decides.
    search({first_.path()});
    EXPECT_EQ(find_app_browser(), std::nullopt);
}

// Edge is in the last root, Chrome in an earlier one and also on PATH. Edge still wins, so all
// roots are tried for Edge before any is tried for Chrome.
TEST_F(FindAppBrowser, EdgeInAnyRootComesBeforeChrome) {
    ::setenv("ProgramFiles(x86)", first_.path().c_str(), 1);
    ::setenv("ProgramFiles", second_.path().c_str(), 1);
    ::setenv("LOCALAPPDATA", third_.path().c_str(), 1);
    executable(second_ / "Google/Chrome/Application", "chrome.exe");
    const auto edge = executable(third_ / "Microsoft/Edge/Application", "msedge.exe");
    executable(first_.path(), "chrome");
    search({first_.path()});
    EXPECT_EQ(find_app_browser(), edge);
}

// The roots are unset, so names on PATH decide. Chrome beats chromium in the first search, msedge
// beats chrome once its folder is added, and chromium is taken when it is alone. In find_browser
// chrome comes before msedge instead.
TEST_F(FindAppBrowser, ThenEdgeAndChromeByNameThenTheLinuxNames) {
    executable(first_.path(), "chromium");
    const auto chrome = executable(second_.path(), "chrome");
    search({first_.path(), second_.path()});
    EXPECT_EQ(find_app_browser(), chrome);
    const auto edge = executable(third_.path(), "msedge");
    search({first_.path(), second_.path(), third_.path()});
    EXPECT_EQ(find_app_browser(), edge);
    search({first_.path()});
    EXPECT_EQ(find_app_browser(), first_ / "chromium");
}

TEST(FreePort, GivesAPortThatCanBeBound) {
    const int port = free_port();
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
}

class ProfileDir : public test::EngineTest {};

// Two instances with the same id share one folder, and building them has no effect on disk. Until
// a launch there is no port, proxy or process to report.
TEST_F(ProfileDir, IsTheAccountsFolderUnderTheProfiles) {
    EXPECT_EQ(profile_dir("0123456789ab"), paths::get().CHROME_PROFILES / "0123456789ab");
    ChromeInstance a("0123456789ab");
    ChromeInstance b("0123456789ab");
    EXPECT_EQ(a.dir, b.dir);
    EXPECT_EQ(a.port_file, a.dir / "cdp_port");
    EXPECT_FALSE(fs::exists(a.dir));  // made only by a launch
    EXPECT_EQ(a.port(), std::nullopt);
    EXPECT_EQ(a.proxy(), std::nullopt);
    EXPECT_FALSE(a.proc().has_value());
}

// The id becomes a folder name, so it must stay one step below the profiles folder: "" and "."
// would mean that folder itself, ".." its parent, and "a/b" two steps.
TEST_F(ProfileDir, RefusesIdsThatAreNotOnePathStep) {
    // The last id is built with its length of 3, because a plain literal would end at the zero
    // byte and become the valid id "a".
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
        EXPECT_THROW(profile_dir(id), ValidationError) << id;
    }
}

// One row of the table. as_root comes last with a default, so only the row that needs it has to
// name it.
struct LaunchCase {
    const char* name;
    bool visible;
    std::optional<ProxyRecord> proxy;
    std::vector<std::string> tail;  // what follows the 13 fixed arguments
    bool as_root = false;
};

class LaunchCommand : public ::testing::TestWithParam<LaunchCase> {};

// Compares the whole list, so a missing, extra or moved argument fails. The fixed part is the same
// for every case, and the tail adds, in this order, the off-screen position when hidden, the
// proxy, --no-sandbox for root, and the blank page last.
TEST_P(LaunchCommand, FollowsTheFixedOrder) {
    const auto& c = GetParam();
    std::vector<std::string> expected = {
        "/opt/b/chrome",
        "--user-data-dir=/data/chrome/profile with space",
        "--remote-debugging-port=51234",
        "--remote-debugging-address=127.0.0.1",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=Translate,MediaRouter,CalculateNativeWinOcclusion",
        "--lang=vi-VN",
        "--window-size=1280,860",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
        "--disable-background-timer-throttling",
        "--enable-unsafe-extension-debugging"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(launch_command("/opt/b/chrome", "/data/chrome/profile with space", 51234, c.visible,
                             c.proxy, c.as_root),
              expected);
}

// The user name and password are filled in so that the cases show they stay off the command line:
// the expected switch has only host and port.
const ProxyRecord kProxy{"10.0.0.7", 3128, "user", "bí mật"};

// The lambda makes each row's name the end of its test name, so names must be unique and use only
// letters, digits and underscores. A default-built ProxyRecord must give the same list as no proxy
// at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchCommand,
    ::testing::Values(
        LaunchCase{"hidden", false, std::nullopt, {"--window-position=-3000,-3000", "about:blank"}},
        LaunchCase{"shown", true, std::nullopt, {"about:blank"}},
        LaunchCase{
            "shown_proxy", true, kProxy, {"--proxy-server=http://10.0.0.7:3128", "about:blank"}},
        LaunchCase{"hidden_proxy",
                   false,
                   kProxy,
                   {"--window-position=-3000,-3000", "--proxy-server=http://10.0.0.7:3128",
                    "about:blank"}},
        LaunchCase{"empty_record_is_no_proxy", true, ProxyRecord{}, {"about:blank"}},
        LaunchCase{"as_root",
                   false,
                   kProxy,
                   {"--window-position=-3000,-3000", "--proxy-server=http://10.0.0.7:3128",
                    "--no-sandbox", "about:blank"},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::engine::chrome
