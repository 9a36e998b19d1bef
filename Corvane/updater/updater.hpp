#pragma once

// The self-update: version check, download and staging on a thread of its own, applying
// with a restart, and clearing what an old build left behind.

#include "updater/config.hpp"
#include "updater/old_files.hpp"
#include "updater/state.hpp"

#include <mutex>
#include <stop_token>
#include <thread>

namespace corvane::updater {

class Updater {
public:
    explicit Updater(Config config);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    // Stops a running download at its next piece and waits for its thread.
    ~Updater() = default;

    // Blocking: call it on a worker thread. Errors pass to the caller unchanged; a stop ends
    // the request at once.
    UpdateCheckResult check(std::stop_token stop = {});

    // Starts downloading the newer build that the last check found and returns at once; does
    // nothing while a download runs. Throws corvane::Error when there is nothing to download
    // or the application folder cannot be written.
    void start_download();

    // Blocking; only in state "ready". Throws with the text for the user.
    void apply_and_restart();

    UpdateState state() const { return state_.get(); }

private:
    Config config_;
    StateRecord state_;
    std::mutex start_lock_;
    std::jthread download_;  // last: stopped and joined before the state it writes goes
};

// The program's one updater, made from process_config() on first use (paths must be
// loaded by then). The functions below work on it.
Updater& instance();

UpdateCheckResult check(std::stop_token stop = {});
void start_download();
void apply_and_restart();
UpdateState state();

}  // namespace corvane::updater
