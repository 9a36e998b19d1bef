/*
 * Runs the CHILD_PROBE helper as a real child and checks what run, Process and spawn_detached
 * report about it. The first argument picks what the helper does; the expectations are on its exit
 * code, its captured streams or a file it writes. The blocking run calls come first, then children
 * held as a Process while they still run, then a detached child that can only be watched by its
 * pid.
 */
#include "platform/process.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Command probe(std::vector<std::string> args) {
    args.insert(args.begin(), CHILD_PROBE);
    return {std::move(args)};
}

TEST(Run, CapturesBothStreamsAndTheExitCode) {
    const Finished done = run(probe({"echo-both", "ra ngoài", "lỗi", "3"}));
    EXPECT_EQ(done.exit_code, 3);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.out, "ra ngoài");
    EXPECT_EQ(done.err, "lỗi");
}

TEST(Run, ArgumentsReachTheChildVerbatim) {
    test::TempDir dir;
    // Each of these would change if a shell parsed it: the space would split, the $(touch ...)
    // would create dir/x, the star would expand and the empty one would vanish.
    const std::vector<std::string> args = {"with space", "$(touch " + (dir / "x").string() + ")",
                                           "'quoted'; ls", "*", ""};
    std::vector<std::string> command = {"argv"};
    command.insert(command.end(), args.begin(), args.end());
    const Finished done = run(probe(command));
    std::string expected;
    for (const auto& a : args)
        expected += a + "\n";
    EXPECT_EQ(done.out, expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(Run, DecodesInvalidUtf8WithReplacementCharacters) {
    EXPECT_EQ(run(probe({"bad-utf8"})).out, "a\uFFFDb\uFFFD");
}

// A reader that emptied one pipe before turning to the other could hang here, with the child
// blocked on the full pipe it is not reading.
TEST(Run, DrainsBothPipesTogether) {
    // Far more than a pipe holds, on both streams at once.
    const Finished done = run(probe({"bytes", "3000000"}));
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.out.size(), 3000000u);
    EXPECT_EQ(done.err.size(), 3000000u);
}

TEST(Run, KillsAChildPastItsTimeLimit) {
    const Finished done = run(probe({"sleep", "60"}), 100ms);
    EXPECT_TRUE(done.timed_out);
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
    EXPECT_EQ(done.exit_code, 128 + SIGKILL);
}

TEST(Run, AGrandchildHoldingThePipesDoesNotHangTheCaller) {
    const Finished done = run(probe({"grandchild"}));
    EXPECT_EQ(done.exit_code, 3);
    EXPECT_EQ(done.out, "parent done\n");
}

TEST(Run, MissingProgramFailsToStart) {
    // One name holds a slash and the other is looked up on PATH; both must throw and not come back
    // as an exit code.
    EXPECT_THROW(run({{"/nonexistent/program"}}), std::system_error);
    EXPECT_THROW(run({{"no-such-program-on-path-anywhere"}}), std::system_error);
}

TEST(Run, EnvironmentAndWorkingFolder) {
    test::TempDir dir;
    Command command = probe({"env", "CORVANE_TEST_VALUE"});
    command.env = {{"CORVANE_TEST_VALUE", "giá trị"}};
    EXPECT_EQ(run(command).out, "giá trị\n");
    // The value set for the first child must not have stayed in this process, or the second child
    // would inherit it.
    EXPECT_EQ(run(probe({"env", "CORVANE_TEST_VALUE"})).out, "(unset)\n");
    Command in_dir = probe({"cwd"});
    in_dir.cwd = dir.path();
    // The child sees its folder with symbolic links resolved, so the expected path is made
    // canonical too.
    EXPECT_EQ(run(in_dir).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Run, TheChildInheritsNoDescriptorsAndNoIgnoredSignals) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(leaked, 0);
    const auto old_handler = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(run(probe({"fds"})).out, "0\n1\n2\n");
    // An ignored signal stays ignored across exec unless it is reset. The child prints its mask in
    // hex, where signal n is bit n - 1: SIGPIPE (13) is bit 12, 0x1000.
    const auto ignored_mask = std::stoull(run(probe({"sigign"})).out, nullptr, 16);
    EXPECT_EQ(ignored_mask & (1ull << (SIGPIPE - 1)), 0u);
    ::signal(SIGPIPE, old_handler);
    ::close(leaked);
}

TEST(Process, DeliversOutputLinesAsTheyCome) {
    // The mutex and the lines are declared before the child, so they outlive it and the handler
    // that refers to them.
    std::mutex mutex;
    std::vector<std::string> lines;
    Process child(probe({"lines"}), {.output = [&](std::string_view line) {
                      std::lock_guard lock(mutex);
                      lines.emplace_back(line);
                  }});
    EXPECT_EQ(child.wait(), 0);
    // The exit alone does not prove that the last output was read, so the lines are checked only
    // after the drain.
    EXPECT_TRUE(child.wait_drained(5000ms));
    EXPECT_EQ(child.output(), "");  // given to the handler, not kept
    std::lock_guard lock(mutex);
    EXPECT_THAT(lines, ElementsAre("first", "second", "", "last without break"));
}

TEST(Process, WaitForGivesUpAndKillEnds) {
    Process child(probe({"sleep", "60"}));
    EXPECT_FALSE(child.wait_for(50ms));
    child.kill();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_EQ(child.wait_for(0ms), 128 + SIGKILL);
    child.kill();  // already reaped: nothing is sent
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        Process child(probe({"sleep", "60"}));
        pid = child.pid();
    }
    // Signal 0 only asks whether the pid exists. A zombie still answers with 0, so a failure shows
    // that the child was reaped.
    EXPECT_NE(::kill(pid, 0), 0);  // gone, not a zombie
}

TEST(SpawnDetached, RunsInItsOwnSessionAndIsReaped) {
    test::TempDir dir;
    const auto file = dir / "session";
    const pid_t pid = spawn_detached(probe({"session", file.string()}));
    // Wait (boundedly) for the child to write its file and to be reaped.
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0);
    std::ifstream in(file);
    pid_t seen_pid = 0;
    pid_t session = 0;
    in >> seen_pid >> session;
    EXPECT_EQ(seen_pid, pid);
    // A session's id is the pid of its leader, so equal numbers mean the child leads its own.
    EXPECT_EQ(session, pid);
}

}  // namespace
}  // namespace corvane::platform
