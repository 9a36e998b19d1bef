#pragma once

// The six states of a task, as the `status` column keeps them. SQL binds them as parameters.

#include <string_view>

namespace corvane::worker::task_state {

// Created, not asked to run.
inline constexpr std::string_view idle = "idle";
// Waiting for the dispatcher.
inline constexpr std::string_view queued = "queued";
// A run has it.
inline constexpr std::string_view running = "running";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view error = "error";
// Stopped by the user before or while it ran.
inline constexpr std::string_view stopped = "stopped";

}  // namespace corvane::worker::task_state
