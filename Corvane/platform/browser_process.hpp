#pragma once

// The browsers of one profile folder, found through /proc: every process of our own user whose
// argument list holds exactly "--user-data-dir=<profile>".

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace corvane::platform {

std::vector<pid_t> profile_processes(const std::filesystem::path& profile);

// Sends SIGKILL to each of them; failures are ignored.
void kill_profile_processes(const std::filesystem::path& profile);

// True when something listens on 127.0.0.1:`port` and every such listener is one of the
// profile's processes. Anything else there (another user's or another program's socket) is
// not ours to talk to.
bool port_held_by_profile(int port, const std::filesystem::path& profile);

}  // namespace corvane::platform
