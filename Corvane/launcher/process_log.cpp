/*
 * Decides whether a start keeps a log file and, if so, points the process's standard streams at
 * it. StartLog runs the steps in order and keeps the earlier standard error for refuse().
 */
#include "launcher/process_log.hpp"

#include "paths.hpp"
#include "platform/standard_streams.hpp"

#include <iostream>

namespace corvane::launcher {

fs::path log_file() {
    return paths::get().DATA / "app.log";
}

bool keeps_log_file(bool packaged) {
    return packaged || !platform::standard_streams_open();
}

void set_aside_large_log(const fs::path& log) {
    std::error_code error;
    const auto size = fs::file_size(log, error);
    // A missing file sets `error` and ends here; a log of exactly 2,000,000 bytes stays too.
    if (error || size <= kLogSetAsideSize) return;
    fs::rename(log, fs::path(log).concat(".old"), error);
}

std::string start_banner(std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string("\n===== ").append(stamp).append(" mở app =====\n");
}

void setup_log(const fs::path& log, bool set_aside) {
    fs::create_directories(log.parent_path());
    // Must precede the opening: streams already open would follow the renamed file.
    if (set_aside) set_aside_large_log(log);
    platform::send_standard_streams_to(log, start_banner(std::time(nullptr)));
}

StartLog::StartLog(bool packaged, bool set_aside) {
    if (!keeps_log_file(packaged)) return;
    // Copied before setup_log() replaces standard error.
    console_ = platform::copy_of_standard_error();
    setup_log(log_file(), set_aside);
}

void StartLog::refuse(std::string_view text) const {
    std::cerr << text << std::flush;
    if (!console_.valid()) return;
    try {
        util::files::write_all(console_, text, "/dev/stderr");
    } catch (const fs::filesystem_error&) {
        // That console has gone meanwhile: the log has the text.
    }
}

}  // namespace corvane::launcher
