#pragma once

// The six states of a task, as the `status` column keeps them. SQL binds them as parameters
// rather than repeating them. Here with the store, so that every module that reads tasks may
// name them.

#include <string_view>

namespace corvane::db::task_state {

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

}  // namespace corvane::db::task_state
