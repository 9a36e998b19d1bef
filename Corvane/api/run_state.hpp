#pragma once

#include <cstddef>

namespace corvane::api {

// What the status route reads of the task runner. Safe to call from any thread.
class RunState {
public:
    virtual ~RunState() = default;
    // True while queued tasks are being handed out.
    virtual bool dispatching() const = 0;
    // The number of task runs in progress.
    virtual std::size_t active() const = 0;
};

// The state while the program has no task runner: nothing is handed out, nothing runs.
class NoRunner final : public RunState {
public:
    bool dispatching() const override { return false; }
    std::size_t active() const override { return 0; }
};

}  // namespace corvane::api
