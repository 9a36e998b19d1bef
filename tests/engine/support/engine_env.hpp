#pragma once

#include "support/temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

// Runs `work` on `loop` (on the calling thread) until it ends; gives its result or throws its
// error. Other tasks on the loop run meanwhile and stay behind when it is done.
template <class T>
T run_on(boost::asio::io_context& loop, boost::asio::awaitable<T> work) {
    // A loop that ran out of work stops; it runs again from here.
    loop.restart();
    auto done = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        loop.run_one();
    }
    return done.get();
}

// Checks `condition` now and then until it holds or `limit` passes; gives its last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Ends every process whose command line names the profile, the browser's helpers included,
// and waits until they are gone: nothing may still write into it when its folder goes.
void end_browsers_of(const std::filesystem::path& profile);

// A temporary install folder with its constants loaded (already when the members of a
// derived fixture are made), and an event loop.
class EngineTest : public ::testing::Test {
protected:
    EngineTest();
    void TearDown() override;

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return run_on(loop_, std::move(work));
    }

    TempDir install_;
    boost::asio::io_context loop_;
};

// The same, with the test stand-in for the browser first on PATH: Debian's Chromium as it
// must run here, recording every launch's argument list. Browsers left running by a test are
// ended afterwards.
class BrowserTest : public EngineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The argument list that the browser with this pid was started with.
    std::vector<std::string> launched_argv(pid_t pid) const;
    // How many browsers were started.
    std::size_t launches() const;
    // Puts a folder of its own with these executables' stand-ins first on PATH instead.
    void use_path(const std::filesystem::path& folder);

    std::filesystem::path argv_dir_;
};

// Where the test fixtures of this area live.
std::filesystem::path fixtures();

}  // namespace corvane::test
