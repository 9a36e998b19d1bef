#include "platform/profile_lock.hpp"

#include "platform/proc_file.hpp"

#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Alive: the process exists and is not a zombie waiting to be reaped.
bool process_alive(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ...": the name may hold blanks and parentheses.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    return state != 'Z' && state != 'X';
}

// The lock's target "<host>-<pid>" names a process alive on this host.
bool names_live_process(const std::string& owner) {
    const auto dash = owner.rfind('-');
    if (dash == std::string::npos || owner.substr(0, dash) != host_name()) return false;
    pid_t pid = 0;
    const auto [end, error] =
        std::from_chars(owner.data() + dash + 1, owner.data() + owner.size(), pid);
    return error == std::errc() && end == owner.data() + owner.size() && pid > 0 &&
           process_alive(pid);
}

}  // namespace

bool profile_busy(const fs::path& profile) {
    const fs::path lock = profile / "SingletonLock";
    std::error_code ec;
    const auto status = fs::symlink_status(lock, ec);
    if (!fs::exists(status)) return false;
    if (fs::is_symlink(status)) {
        const auto owner = fs::read_symlink(lock, ec);
        if (!ec && names_live_process(owner.string())) return true;
    }
    // Left behind by a browser that is gone: clear it, as a free profile has none. A lock that
    // cannot be cleared counts as held.
    fs::remove(lock, ec);
    return static_cast<bool>(ec);
}

}  // namespace corvane::platform
