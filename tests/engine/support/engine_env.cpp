/*
 * Sets up and clears the state that engine tests share: install paths, the global user tabs and
 * sessions, the clock scale, PATH and leftover browser processes. Paths are loaded in EngineTest's
 * constructor, before the members of a derived fixture are made. BrowserTest's TearDown ends the
 * browsers first and only then lets the base class drop the kept sessions.
 */
#include "support/engine_env.hpp"

#include "engine/chrome.hpp"
#include "paths.hpp"
#include "platform/proc_file.hpp"
#include "util/clock.hpp"

#include <signal.h>
#include <stdlib.h>

#include <thread>

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

// Every live process whose command line names the profile, the browser's helpers included
// (they rewrite theirs into one blank-separated text, so an exact argument match misses them).
std::vector<pid_t> processes_naming(const fs::path& profile) {
    const std::string argument = "--user-data-dir=" + profile.string();
    std::vector<pid_t> found;
    for (const auto& name : platform::list_proc_folder("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path process = fs::path("/proc") / name;
        const std::string line = platform::read_proc_file(process / "stat");
        // The name in parentheses may itself contain ")" so the last one counts, and the state
        // letter stands two characters on: "12 (a) b) S" gives S. Zombies (Z) are skipped, as they
        // can no longer write anything.
        const auto state = line.rfind(')');
        if (state == std::string::npos || state + 2 >= line.size() || line[state + 2] == 'Z')
            continue;
        const std::string text = platform::read_proc_file(process / "cmdline");
        if (text.find(argument) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Asks once more, so a condition that came true during the last pause still counts.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

fs::path fixtures() {
    return fs::path(CORVANE_SOURCE_ROOT) / "tests" / "fixtures" / "engine";
}

EngineTest::EngineTest() {
    paths::Inputs inputs;
    inputs.base = install_.path();
    paths::load(inputs);
    engine::chrome::USER_TABS.clear();
    engine::chrome::USER_SESSIONS.clear();
}

void EngineTest::TearDown() {
    // Kept sessions belong to this test's loop.
    engine::chrome::USER_SESSIONS.clear();
    util::clock::set_scale(1.0);
}

void BrowserTest::SetUp() {
    argv_dir_ = install_ / "argv";
    fs::create_directories(argv_dir_);
    ::setenv("CORVANE_TEST_ARGV_DIR", argv_dir_.c_str(), 1);
    use_path(fixtures() / "bin");
}

void end_browsers_of(const fs::path& profile) {
    // Each round lists the processes afresh, which catches helpers started since the last look. It
    // ends when a look finds none, or at the default limit.
    eventually([&] {
        const auto left = processes_naming(profile);
        for (const pid_t pid : left)
            ::kill(pid, SIGKILL);
        return left.empty();
    });
}

void BrowserTest::TearDown() {
    // With the error code, a missing profiles folder gives an empty loop and not an exception.
    std::error_code ec;
    for (const auto& profile : fs::directory_iterator(paths::get().CHROME_PROFILES, ec))
        end_browsers_of(profile.path());
    EngineTest::TearDown();
}

void BrowserTest::use_path(const fs::path& folder) {
    // PATH is captured only once, so a second call replaces the first folder and does not stack on
    // top of it.
    static const std::string original = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (folder.string() + ":" + original).c_str(), 1);
}

std::vector<std::string> BrowserTest::launched_argv(pid_t pid) const {
    const std::string recorded = read_file(argv_dir_ / std::to_string(pid));
    std::vector<std::string> argv;
    // Every argument ends in a null byte: "a\0b\0" gives "a" and "b".
    std::size_t start = 0;
    for (auto end = recorded.find('\0'); end != std::string::npos;
         end = recorded.find('\0', start)) {
        argv.push_back(recorded.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

std::size_t BrowserTest::launches() const {
    // Each launch is recorded in a file named after its pid, so the entries are counted.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(argv_dir_), fs::directory_iterator()));
}

}  // namespace corvane::test
