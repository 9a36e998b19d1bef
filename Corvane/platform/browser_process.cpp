/*
 * Ties browsers to a profile folder by reading /proc: which processes run with it, and whether
 * they own a listening port. A process qualifies when its real user is ours and one whole argument
 * names the profile. For a port, the inodes of the matching listeners in the kernel's TCP tables
 * are crossed off against the sockets those processes hold open. Nothing is cached, so every
 * answer is a snapshot, and a process that ends midway simply reads as empty.
 */
#include "platform/browser_process.hpp"

#include "platform/proc_file.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The TCP tables print the socket state in hexadecimal; 0A is TCP_LISTEN.
constexpr std::string_view kListenState = "0A";

// Succeeds only when the whole text is one number that fits the type: "", "12a" and an overflowing
// value all fail.
template <class Number>
bool parse_number(std::string_view text, Number& out, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    for (const auto& name : list_proc_folder("/proc")) {
        // Names that are not numbers, such as "self" or "net", fail to parse and drop out here.
        pid_t pid = 0;
        if (parse_number(name, pid)) pids.push_back(pid);
    }
    return pids;
}

// The real user id from /proc/<pid>/status, which stays right for processes that made
// themselves undumpable (their /proc folder then belongs to root).
bool belongs_to_us(const fs::path& process) {
    std::istringstream in(read_proc_file(process / "status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        return static_cast<bool>(fields >> real) && real == ::getuid();
    }
    return false;
}

// Compares whole NUL-separated arguments, so a process using the folder /a/bc is not taken for one
// using /a/b.
bool has_argument(const fs::path& process, std::string_view wanted) {
    const std::string cmdline = read_proc_file(process / "cmdline");
    std::string_view rest = cmdline;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        if (rest.substr(0, end) == wanted) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

std::set<std::uint64_t> socket_inodes_of(pid_t pid) {
    std::set<std::uint64_t> inodes;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& name : list_proc_folder(folder)) {
        std::error_code ec;
        const std::string target = fs::read_symlink(folder / name, ec).string();
        constexpr std::string_view prefix = "socket:[";
        // The prefix test comes before back(), which must not be called on an empty string.
        if (ec || target.rfind(prefix, 0) != 0 || target.back() != ']') continue;
        std::uint64_t inode = 0;
        // What lies between the brackets: "socket:[123]" has 12 characters, less 8 for the prefix
        // and 1 for the bracket, leaving 3 digits.
        const std::string_view digits(target.data() + prefix.size(),
                                      target.size() - prefix.size() - 1);
        if (parse_number(digits, inode)) inodes.insert(inode);
    }
    return inodes;
}

// The kernel prints each 32-bit word of an address as a hexadecimal number in host order.
bool parse_words(std::string_view hex, std::uint32_t* words, std::size_t count) {
    if (hex.size() != count * 8) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!parse_number(hex.substr(i * 8, 8), words[i], 16)) return false;
    }
    return true;
}

// Whether a listener bound to this address takes connections made to 127.0.0.1.
bool accepts_ipv4_loopback(std::string_view hex) {
    std::uint32_t v4 = 0;
    if (parse_words(hex, &v4, 1)) return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
    in6_addr v6{};
    if (!parse_words(hex, v6.s6_addr32, 4)) return false;
    return IN6_IS_ADDR_UNSPECIFIED(&v6) ||
           (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr32[3] == htonl(INADDR_LOOPBACK));
}

// Inodes of the sockets listening on `port` that a connection to 127.0.0.1 can reach.
std::set<std::uint64_t> loopback_listeners(int port) {
    std::set<std::uint64_t> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_proc_file(table));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            std::uint64_t inode = 0;
            // The inode is the tenth column; the two queue sizes are joined by a colon and so read
            // as one field, as are the timer's two values.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            const auto colon = local.rfind(':');
            int local_port = 0;
            // The port is hexadecimal too: 0100007F:1630 is port 5680 on 127.0.0.1.
            if (state != kListenState || colon == std::string::npos ||
                !parse_number(std::string_view(local).substr(colon + 1), local_port, 16) ||
                local_port != port ||
                !accepts_ipv4_loopback(std::string_view(local).substr(0, colon))) {
                continue;
            }
            inodes.insert(inode);
        }
    }
    return inodes;
}

}  // namespace

std::vector<pid_t> profile_processes(const fs::path& profile) {
    const std::string argument = "--user-data-dir=" + profile.string();
    std::vector<pid_t> found;
    for (const pid_t pid : all_pids()) {
        const fs::path process = "/proc/" + std::to_string(pid);
        // Our own pid is left out, so kill_profile_processes can never end this program.
        if (pid != ::getpid() && belongs_to_us(process) && has_argument(process, argument)) {
            found.push_back(pid);
        }
    }
    return found;
}

void kill_profile_processes(const fs::path& profile) {
    for (const pid_t pid : profile_processes(profile))
        ::kill(pid, SIGKILL);
}

bool port_held_by_profile(int port, const fs::path& profile) {
    auto listeners = loopback_listeners(port);
    // Without this check an unused port would count as held as soon as the profile had one
    // process.
    if (listeners.empty()) return false;
    for (const pid_t pid : profile_processes(profile)) {
        // With listeners 10 and 11, a process holding 10 leaves 11; the answer is true only if
        // another profile process holds 11.
        for (const auto inode : socket_inodes_of(pid))
            listeners.erase(inode);
        if (listeners.empty()) return true;
    }
    return false;
}

}  // namespace corvane::platform
