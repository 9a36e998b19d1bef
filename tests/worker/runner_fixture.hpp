#pragma once

#include "db/store.hpp"
#include "db/value.hpp"
#include "fake_muse.hpp"
#include "support/store_fixture.hpp"
#include "worker/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// A temporary install with its database, the fake Muse, and a runner on an event loop of its
// own thread. Fixed waits run a thousand times faster.
class RunnerTest : public StoreTest {
protected:
    static constexpr double kTimeScale = 0.001;

    void SetUp() override;
    void TearDown() override;

    template <class F>
    auto on_loop(F&& f) {
        return util::run_on_loop(loop_, std::forward<F>(f));
    }
    // Runs a coroutine on the loop and waits for its result.
    template <class T>
    T await(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(loop_, std::move(work), boost::asio::use_future).get();
    }
    // Polls until `done` holds; false when it still does not after `limit` of real time.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(60));
    // Turns dispatching on, starts the loop, and waits until the queue is empty and nothing runs.
    bool run_queue();
    bool idle();

    std::string add_project(const std::string& name);
    std::string add_account(const std::string& name, int image_threads = 2, int video_threads = 2,
                            db::Fields extra = {});
    std::string add_task(const std::string& project, const std::string& kind,
                         const std::string& prompt, db::Fields extra = {});
    db::Row task(const std::string& id) const;
    db::Row account(const std::string& id) const;
    std::vector<std::string> log_lines() const;
    // Lines of the activity log that contain `part`.
    int log_count(const std::string& part) const;
    void set(const std::string& key, const std::string& value);
    // Launches tasks through one dispatcher pass on the loop.
    void pass();

    FakeMuse muse;
    boost::asio::io_context loop_{1};
    worker::Runner runner{loop_, muse.factory()};

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    int next_seq_ = 1;
    int next_account_ = 1;
    bool started_ = false;
};

}  // namespace corvane::test
