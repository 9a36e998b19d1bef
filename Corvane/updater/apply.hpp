#pragma once

#include "updater/config.hpp"

namespace corvane::updater {

// Installs the staged build in place of the running one and starts the new program with
// "--after-update". The staged files are checked again against the signed manifest kept in
// the stage before anything moves. Each replaced file is moved aside (OLD_SUFFIX appended)
// and keeps its mode. When placing fails, every placed file goes back into the stage and
// every file moved aside back to its place. Failures are raised; the update state is left
// alone, so a download that is still whole stays "ready" for another try.
void apply_and_restart(const Config& config);

}  // namespace corvane::updater
