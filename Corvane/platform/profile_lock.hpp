#pragma once

#include <filesystem>

namespace corvane::platform {

// Whether a running browser holds the profile folder. The browser's "SingletonLock" link
// names "<host>-<pid>"; the profile is busy when that pid is alive on this host. A lock left
// by a browser that is gone (or by another host) is removed, and the profile is free.
bool profile_busy(const std::filesystem::path& profile);

}  // namespace corvane::platform
