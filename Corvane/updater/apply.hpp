#pragma once

#include "updater/config.hpp"
#include "updater/state.hpp"

namespace corvane::updater {

// Installs the staged build in place of the running one and starts the new program with
// "--after-update". The staged files are checked again against the signed manifest kept in
// the stage before anything moves. Each replaced file is moved aside (OLD_SUFFIX appended)
// and keeps its mode. When placing fails, every placed file goes back into the stage and
// every file moved aside back to its place. Any failure sets `state` to "error" with its
// text and is raised again.
void apply_and_restart(const Config& config, StateRecord& state);

}  // namespace corvane::updater
