/*
 * Checks how a browser profile is judged from its files and processes: whether its lock counts as
 * busy, which processes are ended with it, what its port file yields and whether a listening port
 * belongs to it. Shell processes carrying the profile argument stand in for browsers, and a
 * symlink whose target reads "host-pid" stands in for the lock. SetUp creates the profile folder,
 * and TearDown ends the profile's processes before the base class cleans up. The two waiting cases
 * shorten the clock scale, which the base TearDown sets back to 1.0.
 */
#include "engine/chrome.hpp"

#include "platform/browser_process.hpp"
#include "platform/child_handle.hpp"
#include "platform/process.hpp"
#include "platform/profile_lock.hpp"
#include "support/engine_env.hpp"
#include "support/fake_devtools.hpp"
#include "util/clock.hpp"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::engine::chrome {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string this_host() {
    // The zeroed buffer and the length of one less than its size keep the text null-terminated
    // even if the name is cut off.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A process that carries the profile argument the way a browser does, and just waits.
pid_t decoy(const std::string& argument) {
    // The trailing ":" keeps the shell from replacing itself with sleep.
    return platform::spawn_detached({{"/bin/sh", "-c", "sleep 60; :", "sh", argument}});
}

bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but
    // is not yet reaped still exists, so this waits for the reaping too.
    return test::eventually([&] { return ::kill(pid, 0) != 0; });
}

class ProfileTest : public test::EngineTest {
protected:
    void SetUp() override { fs::create_directories(browser_.dir); }
    void TearDown() override {
        platform::kill_profile_processes(browser_.dir);
        EngineTest::TearDown();
    }
    // The link's target is only text that records the owner; no file of that name has to exist.
    void lock_with(const std::string& owner) { fs::create_symlink(owner, lock()); }
    fs::path lock() const { return browser_.dir / "SingletonLock"; }
    // Looks at the link itself. Following it would lead to a file that does not exist and report
    // no lock.
    bool lock_exists() const { return fs::is_symlink(fs::symlink_status(lock())); }

    ChromeInstance browser_{"0123456789ab"};
};

TEST_F(ProfileTest, FreeWithoutALock) {
    EXPECT_FALSE(browser_._profile_busy());
}

TEST_F(ProfileTest, BusyWhileTheLockingProcessLives) {
    // The test's own pid is sure to be alive for as long as the case runs.
    lock_with(this_host() + "-" + std::to_string(::getpid()));
    EXPECT_TRUE(browser_._profile_busy());
    EXPECT_TRUE(lock_exists());
}

struct StaleLock {
    const char* name;
    // A function and not a string, so that the owner is worked out when the case runs and not when
    // the suite is registered.
    std::function<std::string()> owner;
};

class StaleLocks : public ProfileTest, public ::testing::WithParamInterface<StaleLock> {};

TEST_P(StaleLocks, AreRemovedAndTheProfileIsFree) {
    lock_with(GetParam().owner());
    EXPECT_FALSE(browser_._profile_busy());
    // symlink_status is needed here: a plain exists() follows the dangling link and would say
    // false even if the lock were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock())));
}

// The other_host case names this test's live pid, so the host alone makes that lock stale. In
// garbage, "no-pid-here" has no number after its last dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleLocks,
    ::testing::Values(StaleLock{"dead_pid",
                                [] {
                                    const pid_t pid = platform::spawn_detached({{"/bin/true"}});
                                    // Waits until the pid no longer answers; before that the lock
                                    // could still count as held.
                                    gone(pid);
                                    return this_host() + "-" + std::to_string(pid);
                                }},
                      StaleLock{"other_host",
                                [] { return "elsewhere-" + std::to_string(::getpid()); }},
                      StaleLock{"garbage", [] { return std::string("no-pid-here"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileTest, ALockThatIsAPlainFileIsStaleToo) {
    test::write_file(lock(), "x");
    EXPECT_FALSE(browser_._profile_busy());
    EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(ProfileTest, KillEndsOnlyProcessesWithExactlyTheProfileArgument) {
    const std::string argument = "--user-data-dir=" + browser_.dir.string();
    const pid_t mine = decoy(argument);
    // This argument begins with the wanted one and the next contains it between quotes, so a
    // prefix or substring match would wrongly end these decoys.
    const pid_t longer = decoy(argument + "-other");
    const pid_t quoted = decoy("'" + argument + "'");
    // The decoy's command line may not be in place right after the spawn, so the exact check waits
    // until something is listed.
    ASSERT_TRUE(
        test::eventually([&] { return !platform::profile_processes(browser_.dir).empty(); }));
    EXPECT_THAT(platform::profile_processes(browser_.dir), ElementsAre(mine));
    browser_._kill_profile_chrome();
    EXPECT_TRUE(gone(mine));
    EXPECT_EQ(::kill(longer, 0), 0);
    EXPECT_EQ(::kill(quoted, 0), 0);
    ::kill(longer, SIGKILL);
    ::kill(quoted, SIGKILL);
}

TEST_F(ProfileTest, WaitGivesUpQuietlyAfterForcingTheProfileOnce) {
    util::clock::set_scale(0.01);
    // The lock names this test's own process, which the forced stop does not touch: the
    // profile stays busy. A browser-like process of the profile is ended at half time.
    lock_with(this_host() + "-" + std::to_string(::getpid()));
    const pid_t straggler = decoy("--user-data-dir=" + browser_.dir.string());
    ASSERT_TRUE(
        test::eventually([&] { return !platform::profile_processes(browser_.dir).empty(); }));
    // Returning without an exception is part of the check, although the profile is still busy.
    run(browser_._wait_profile_free());
    EXPECT_TRUE(gone(straggler));
    EXPECT_TRUE(lock_exists());
}

TEST_F(ProfileTest, WaitEndsOnceTheLockingBrowserIsForcedOut) {
    util::clock::set_scale(0.01);
    const pid_t holder = decoy("--user-data-dir=" + browser_.dir.string());
    lock_with(this_host() + "-" + std::to_string(holder));
    // The holder both owns the lock and carries the profile argument. Once it is forced out, the
    // lock names a dead pid, counts as stale and is removed, which ends the wait.
    run(browser_._wait_profile_free());
    EXPECT_TRUE(gone(holder));
    EXPECT_FALSE(lock_exists());
}

struct PortFileCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<int> any_version;
    std::optional<int> current_version;
};

class PortFile : public ProfileTest, public ::testing::WithParamInterface<PortFileCase> {};

TEST_P(PortFile, IsReadWordByWord) {
    const auto& c = GetParam();
    if (c.content) test::write_file(browser_.port_file, *c.content);
    EXPECT_EQ(browser_._saved_port(), c.any_version);
    // With true, the second word must be exactly "3": "51234 2" and "51234 3.0" give a port on the
    // line above but none here. Words after the second are ignored.
    EXPECT_EQ(browser_._saved_port(true), c.current_version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortFile,
    ::testing::Values(PortFileCase{"current", "51234 3", 51234, 51234},
                      PortFileCase{"port_only", "51234", 51234, std::nullopt},
                      PortFileCase{"older_version", "51234 2", 51234, std::nullopt},
                      PortFileCase{"version_not_whole", "51234 3.0", 51234, std::nullopt},
                      PortFileCase{"blanks_and_line_end", "  51234 \t 3 \n", 51234, 51234},
                      PortFileCase{"extra_words", "51234 3 x y", 51234, 51234},
                      PortFileCase{"empty", "", std::nullopt, std::nullopt},
                      PortFileCase{"not_a_number", "port 3", std::nullopt, std::nullopt},
                      PortFileCase{"missing", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileTest, APortFileThatCannotBeReadGivesNoPort) {
    // A folder in the file's place makes the path exist while reading it as a file fails.
    fs::create_directory(browser_.port_file);
    EXPECT_EQ(browser_._saved_port(), std::nullopt);
    EXPECT_EQ(browser_._saved_port(true), std::nullopt);
}

TEST_F(ProfileTest, FreshRecordIsNotReachableWithoutAPort) {
    EXPECT_FALSE(browser_.reachable());
    EXPECT_FALSE(browser_.reachable(0));
}

TEST_F(ProfileTest, AListenerOfAnotherProgramIsNeverReachable) {
    // Answers "/json" like a browser, but is this test's own socket, not the profile's.
    test::FakeDevTools stranger;
    EXPECT_FALSE(platform::port_held_by_profile(stranger.port(), browser_.dir));
    EXPECT_FALSE(browser_.reachable(stranger.port()));
    // No request arrived, so ownership of the port is settled before anything is sent to the
    // listener.
    EXPECT_THAT(stranger.http_requests(), IsEmpty());
}

TEST_F(ProfileTest, NothingListeningIsNeverHeld) {
    EXPECT_FALSE(platform::port_held_by_profile(free_port(), browser_.dir));
}

TEST(ChildHandle, FollowsTheChildUntilItEnds) {
    platform::ChildHandle child(platform::spawn_detached({{"/bin/sleep", "60"}}));
    EXPECT_TRUE(child.running());
    child.terminate();
    // The end of the child is polled for because it may still be running just after terminate()
    // returns.
    EXPECT_TRUE(test::eventually([&] { return !child.running(); }));
    child.terminate();  // after the end: no effect, no error
}

}  // namespace
}  // namespace corvane::engine::chrome
