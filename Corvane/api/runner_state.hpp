#pragma once

#include "api/run_state.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

// What the status route reads of the task runner.
class RunnerState final : public RunState {
public:
    explicit RunnerState(const worker::Runner& runner) : runner_(runner) {}
    bool dispatching() const override { return runner_.dispatching; }
    std::size_t active() const override { return runner_.active_count(); }

private:
    const worker::Runner& runner_;
};

}  // namespace corvane::api
