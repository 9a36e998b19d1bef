/*
 * Looks for the window runtime's version through a registry reader, and fetches and runs its
 * installer. install_webview2() describes the job in an InstallerRun; download_and_run_installer()
 * then downloads, asks `trusted`, adds the execute permission and runs the program, in that order.
 * Failures become text on standard error, so the caller learns the outcome from
 * webview2_installed() alone.
 */
#include "launcher/runtime_check.hpp"

#include "paths.hpp"
#include "platform/process.hpp"
#include "util/http_client.hpp"

#include <array>
#include <iostream>

namespace corvane::launcher {
namespace {

struct Location {
    Hive hive;
    std::string_view base;
};

constexpr std::array<Location, 3> kLocations = {{
    {Hive::LocalMachine, R"(SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients)"},
    {Hive::LocalMachine, R"(SOFTWARE\Microsoft\EdgeUpdate\Clients)"},
    {Hive::CurrentUser, R"(Software\Microsoft\EdgeUpdate\Clients)"},
}};

// Windows checks the publisher's signature of a downloaded program; this system has no such
// check, so nothing downloaded is run here.
bool publisher_signed(const fs::path&) {
    return false;
}

}  // namespace

bool runtime_registered(const RegistryReader& registry) {
    for (const auto& location : kLocations) {
        const std::string key = std::string(location.base).append("\\").append(WEBVIEW2_GUID);
        const auto version = registry.read(location.hive, key, "pv");
        if (version && !version->empty() && *version != "0.0.0.0") return true;
    }
    return false;
}

bool webview2_installed() {
    // The registry exists only on Windows, where runtime_registered() reads it.
    return !paths::IS_WIN;
}

std::string install_question() {
    return "Máy thiếu \"Microsoft Edge WebView2 Runtime\" — thành phần hiển thị giao diện của "
           "Microsoft.\n\nTự tải và cài ngay (khoảng 1–2 phút, cần mạng)?\n\nChọn \"No\" để mở "
           "app bằng trình duyệt Edge.";
}

void download_and_run_installer(const InstallerRun& run) {
    try {
        // The body may be at most 256u << 20 bytes, which is 268,435,456 (256 MiB).
        util::http::download_to_file({.url = run.url},
                                     {.timeout = run.inactivity_s,
                                      .deadline = run.deadline_s,
                                      .https_only = true,
                                      .max_redirects = 10,
                                      .max_body = 256u << 20},
                                     run.target, [](std::size_t) {});
        // Asked before the file becomes executable; a refused download stays on disk, unrun.
        if (!run.trusted(run.target)) {
            std::cerr << "Không chạy " << run.target.string()
                      << ": không xác nhận được chữ ký của nhà phát hành\n";
            return;
        }
        // Adds the owner's execute bit and leaves the other permissions as they were.
        fs::permissions(run.target, fs::perms::owner_exec, fs::perm_options::add);
        const auto finished =
            platform::run({.argv = {run.target.string(), "/silent", "/install"}}, run.limit);
        if (finished.timed_out) {
            std::cerr << "Trình cài " << run.target.string() << " chạy quá "
                      << std::chrono::duration_cast<std::chrono::seconds>(run.limit).count()
                      << " giây, đã dừng\n";
        }
    } catch (const std::exception& e) {
        // Also catches failures of the permission change and of the launch, so callers carry on.
        std::cerr << "Không cài được WebView2: " << e.what() << "\n";
    }
}

bool install_webview2() {
    // The time limits are left at InstallerRun's defaults.
    download_and_run_installer({.url = std::string(WEBVIEW2_URL),
                                .target = paths::get().DATA / kInstallerName,
                                .trusted = publisher_signed});
    return webview2_installed();
}

}  // namespace corvane::launcher
