#pragma once

#include "db/store.hpp"
#include "db/value.hpp"
#include "fake_muse.hpp"
#include "support/server_fixture.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

// Two conversation ids in the form Muse gives them.
inline constexpr const char* kConversation = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kEarlier = "11111111-2222-4333-8444-555555555555";

// The whole local API on a real loopback server, with the task runner on the server's loop
// driving the fake Muse. Fixed waits run a thousand times faster.
class TaskApiTest : public ServerTest {
protected:
    static constexpr double kTimeScale = 0.001;

    void SetUp() override;
    void TearDown() override;

    HttpReply call(const std::string& method, const std::string& target,
                   const boost::json::value& body) const;
    HttpReply post(const std::string& target, const boost::json::value& body) const {
        return call("POST", target, body);
    }
    HttpReply patch(const std::string& target, const boost::json::value& body) const {
        return call("PATCH", target, body);
    }
    HttpReply post_raw(const std::string& target, const std::string& body) const {
        return client().post(target, body);
    }

    std::string add_project(const std::string& name, double created_at = 1.0);
    std::string add_account(const std::string& name, db::Fields extra = {});
    // A task of `project`, "idle" unless `extra` says otherwise, numbered after the last one.
    std::string add_task(const std::string& project, const std::string& prompt,
                         db::Fields extra = {});
    db::Row task(const std::string& id) const;
    std::int64_t count(const std::string& sql, const db::Args& args = {}) const;
    std::vector<std::string> log_lines() const;
    // A file of `bytes` bytes under the install folder (sparse: cheap at any size).
    std::string file(const std::string& name, std::uintmax_t bytes = 100);
    bool dispatching() const { return runner_->dispatching(); }
    // On: as when tasks are queued; off: as the pause button does.
    void set_dispatching(bool on) { on ? runner_->queue_changed() : runner_->pause(); }
    worker::Runner& runner() { return *runner_; }

    // Polls until `done` holds; false when it still does not after `limit` of real time.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits until the task has been sent to Muse and Muse works on it.
    bool wait_running(const std::string& id);

    FakeMuse muse;

private:
    std::unique_ptr<worker::Runner> runner_;
    std::unique_ptr<worker::TaskService> tasks_;
    std::int64_t next_seq_ = 1;
    int next_account_ = 1;
};

}  // namespace corvane::test
