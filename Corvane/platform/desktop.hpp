#pragma once

// The desktop's services for the user: show a file in the file manager, open a folder, open
// an outside address. A file itself is never opened or run. Helpers start from an argument
// list and each call waits a bounded time for them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

class Desktop {
public:
    virtual ~Desktop() = default;
    // Shows the file selected in its folder, or at least opens that folder.
    virtual void show_file(const std::filesystem::path& file) = 0;
    virtual void open_folder(const std::filesystem::path& folder) = 0;
    // Only addresses that openable_url() accepts; others throw std::invalid_argument.
    virtual void open_url(const std::string& url) = 0;
};

// Runs a helper program from `argv` and waits at most `limit`: its exit code, or nullopt when
// it still runs then. Throws std::system_error when it cannot be started.
using HelperRun = std::function<std::optional<int>(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit)>;

// The freedesktop.org desktop: the file manager's D-Bus call ShowItems (through the `gdbus`
// tool) to select a file, falling back to opening its folder; `xdg-open` for folders and
// addresses. A folder or address that `xdg-open` cannot open throws std::runtime_error; one
// that its handler still opens when the wait ends counts as opened.
class FreedesktopDesktop final : public Desktop {
public:
    static constexpr std::chrono::milliseconds kWait{10000};

    explicit FreedesktopDesktop(HelperRun run = default_run, std::chrono::milliseconds wait = kWait)
        : run_(std::move(run)), wait_(wait) {}

    void show_file(const std::filesystem::path& file) override;
    void open_folder(const std::filesystem::path& folder) override;
    void open_url(const std::string& url) override;

    // Detached from the program (its own session, no inherited streams), so a file manager
    // that the helper starts may outlive it.
    static std::optional<int> default_run(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit);

private:
    HelperRun run_;
    std::chrono::milliseconds wait_;
};

// The longest address handed to the browser: what the common browsers keep whole, well within
// what one argument of a command line may hold (128 KiB here).
inline constexpr std::size_t MAX_URL_BYTES = 65536;

// An outside address the desktop may hand to the browser: UTF-8 of at most MAX_URL_BYTES bytes
// beginning with "http://" or "https://" (letters in any case), with no control character and
// no white space anywhere.
bool openable_url(std::string_view url);

// "file://" and the absolute path with every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// The program's desktop.
Desktop& desktop();

}  // namespace corvane::platform
