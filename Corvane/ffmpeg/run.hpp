#pragma once

// One FFmpeg run of a merge job, with its progress reports and the tail of its complaints.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ffmpeg {

struct RunOutcome {
    int exit_code;
    // The last 3 lines of the error stream, each trimmed, joined by blanks, at most the last
    // 300 characters: what names the cause when a run fails.
    std::string error_tail;
};

// The position in seconds of an "out_time_ms=" progress line (the tool writes microseconds
// there), or nullopt for any other line and for a value that is not a whole number.
std::optional<double> progress_seconds(std::string_view line);

// Keeps the last 15 lines of an error stream and makes the tail from them.
class ErrorTail {
public:
    void add(std::string_view line);
    std::string text() const;

private:
    std::vector<std::string> lines_;
};

// Runs the command to its end. `on_time` gets every progress position; a stop request kills
// the tool. The tail is made once the error stream has been read to its end, waiting a
// little for it after the exit so the lines that name the cause are not lost.
RunOutcome run_ff(const std::vector<std::string>& cmd,
                  const std::function<void(double seconds)>& on_time = {},
                  std::stop_token stop = {});

}  // namespace corvane::ffmpeg
