#pragma once

// The program's log file, "app.log" in the data folder: the packaged program has no console,
// so everything it writes on its standard streams, its children's output and the diagnostic
// records of every component land there.

#include "util/files.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::launcher {

namespace fs = std::filesystem;

// A log larger than this (strictly) is set aside at start.
inline constexpr std::uintmax_t kLogSetAsideSize = 2'000'000;

fs::path log_file();

// Whether this start writes the log file: the packaged program does, and so does any start
// without a standard output or a standard error to write to.
bool keeps_log_file(bool packaged);

// Renames `log` to its name with ".old" appended, replacing an earlier one, when it is larger
// than kLogSetAsideSize. A missing file or a refused rename is no error: the log then goes on.
void set_aside_large_log(const fs::path& log);

// "\n===== 2026-12-17 21:04:05 mở app =====\n" in local time: every start begins with an empty
// line and this banner.
std::string start_banner(std::time_t now);

// Opens `log` for appending (making its folder), writes the start banner, and makes the file
// the process's standard output and standard error, inherited by its children. Both streams
// are line-buffered, so each line reaches the file whole, in one write. Sets a large log aside
// first only when `set_aside` (a second start must not move the running instance's log).
// Throws when the folder cannot be made or the file cannot be opened.
void setup_log(const fs::path& log, bool set_aside);

// The log of this start, set up when the program keeps one (a large log set aside only when
// `set_aside`), with the standard error the start had before the log took it over: a start
// that is refused says why where it was started from and in the log alike.
class StartLog {
public:
    StartLog(bool packaged, bool set_aside);

    // Writes `text` on standard error, and on the standard error the log took over, if any.
    void refuse(std::string_view text) const;

private:
    util::files::Fd console_;
};

}  // namespace corvane::launcher
