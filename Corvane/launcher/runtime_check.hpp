#pragma once

// The embedded window's runtime. On Windows it is Microsoft's WebView2, found in the registry
// and offered for download when missing; on other systems the window engine comes with the
// system, so the runtime always counts as present and nothing is ever installed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::launcher {

namespace fs = std::filesystem;

// The runtime's client id under the EdgeUpdate registry keys.
inline constexpr std::string_view WEBVIEW2_GUID = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Microsoft's bootstrapper; the browser window's "no browser" message names it too.
inline constexpr std::string_view WEBVIEW2_URL =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr std::string_view kInstallerName = "MicrosoftEdgeWebview2Setup.exe";
inline constexpr std::chrono::seconds kInstallerLimit{600};

enum class Hive { LocalMachine, CurrentUser };

class RegistryReader {
public:
    virtual ~RegistryReader() = default;
    // The text form of the value `name` under `key`; nullopt when the key or the value cannot
    // be opened or read.
    virtual std::optional<std::string> read(Hive hive, const std::string& key,
                                            const std::string& name) const = 0;
};

// Whether the runtime is registered: the "pv" value of the first of the three EdgeUpdate keys
// (the 32-bit machine view, the machine, the user) that holds a version other than "" and
// "0.0.0.0".
bool runtime_registered(const RegistryReader& registry);

// True outside Windows.
bool webview2_installed();

// The question asked before the download: three paragraphs.
std::string install_question();

struct InstallerRun {
    std::string url;
    fs::path target;  // replaced by each download
    // The download's own check that it is the publisher's signed program; nothing runs
    // without it.
    std::function<bool(const fs::path&)> trusted;
    std::chrono::milliseconds limit = kInstallerLimit;
    double inactivity_s = 60;  // the longest wait for the next piece of the download
    double deadline_s = 600;   // the longest the whole download may take
};

// Downloads `url` over HTTPS (following redirects) to `target`, checks it and runs it with
// "/silent" "/install", ending it once `limit` has passed. Any failure is written with its
// reason on standard error; nothing is thrown.
void download_and_run_installer(const InstallerRun& run);

// Microsoft's bootstrapper into the data folder, run for at most 600 seconds; then
// webview2_installed(). On a system without the publisher's signature check, nothing is run.
bool install_webview2();

}  // namespace corvane::launcher
