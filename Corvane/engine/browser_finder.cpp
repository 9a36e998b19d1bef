#include "engine/chrome.hpp"

#include "paths.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace corvane::engine::chrome {
namespace {

std::vector<std::string> candidates() {
    constexpr std::string_view kVariable = "%LOCALAPPDATA%";
    std::string per_user = "%LOCALAPPDATA%\\Google\\Chrome\\Application\\chrome.exe";
    if (const char* value = std::getenv("LOCALAPPDATA")) {
        per_user.replace(0, kVariable.size(), value);
    }
    return {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
            "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe", per_user,
            "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
            "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"};
}

std::optional<fs::path> on_search_path(std::string_view name) {
    const char* search_path = std::getenv("PATH");
    std::string_view rest = search_path ? search_path : "";
    for (;;) {
        const auto end = rest.find(':');
        // An empty entry stands for the current folder.
        const fs::path folder(rest.substr(0, end).empty() ? "." : rest.substr(0, end));
        const fs::path file = folder / name;
        if (util::files::is_executable(file)) return fs::absolute(file);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

// An environment variable's value, or `fallback` when it is unset.
std::string variable_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : fallback;
}

}  // namespace

const std::vector<std::string> CANDIDATES = candidates();

std::optional<fs::path> find_browser() {
    std::error_code ec;
    for (const auto& candidate : CANDIDATES) {
        if (fs::is_regular_file(candidate, ec)) return fs::path(candidate);
    }
    if constexpr (paths::IS_MAC) {
        for (const auto app : MAC_APPS) {
            const fs::path bundled = fs::path("/Applications") / app;
            if (fs::is_regular_file(bundled, ec)) return bundled;
        }
    }
    for (const auto name : PATH_NAMES) {
        if (auto found = on_search_path(name)) return found;
    }
    return std::nullopt;
}

std::vector<fs::path> app_browser_candidates() {
    const std::vector<std::string> roots = {
        variable_or("ProgramFiles(x86)", "C:\\Program Files (x86)"),
        variable_or("ProgramFiles", "C:\\Program Files"), variable_or("LOCALAPPDATA", "")};
    const std::vector<fs::path> browsers = {
        fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe",
        fs::path("Google") / "Chrome" / "Application" / "chrome.exe"};
    std::vector<fs::path> found;
    for (const auto& browser : browsers) {
        for (const auto& root : roots) {
            if (!root.empty()) found.push_back(fs::path(root) / browser);
        }
    }
    return found;
}

std::optional<fs::path> find_app_browser() {
    std::error_code ec;
    for (const auto& candidate : app_browser_candidates()) {
        // A Windows default on another system is no path here, never one in the working folder.
        if (candidate.is_absolute() && fs::is_regular_file(candidate, ec)) return candidate;
    }
    for (const auto name : APP_PATH_NAMES) {
        if (auto found = on_search_path(name)) return found;
    }
    return std::nullopt;
}

int free_port() {
    const util::files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    }
    return ntohs(address.sin_port);
}

fs::path profile_dir(const std::string& account_id) {
    // The id becomes a folder name and a browser argument: one plain path step only.
    if (account_id.empty() || account_id == "." || account_id == ".." ||
        account_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        throw ValidationError("Mã tài khoản không hợp lệ");
    }
    return paths::get().CHROME_PROFILES / account_id;
}

}  // namespace corvane::engine::chrome
