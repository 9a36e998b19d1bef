/*
 * Runs one FFmpeg command to its end while following its output. run_ff turns progress lines into
 * seconds for the caller through progress_seconds and collects error lines in an ErrorTail, then
 * returns the exit code with the text of the last few. A stop request only kills the tool, so the
 * outcome does not say whether a run was stopped or failed.
 */
#include "ffmpeg/run.hpp"

#include "platform/process.hpp"
#include "util/utf8.hpp"

#include <charconv>
#include <mutex>

namespace corvane::ffmpeg {
namespace {

constexpr std::size_t kKeptLines = 15;
constexpr std::size_t kTailLines = 3;
constexpr std::size_t kTailChars = 300;
constexpr std::chrono::milliseconds kReaderGrace{2000};
constexpr std::string_view kProgressKey = "out_time_ms=";

}  // namespace

std::optional<double> progress_seconds(std::string_view line) {
    if (!line.starts_with(kProgressKey)) return std::nullopt;
    std::string_view value = line.substr(kProgressKey.size());
    value = value.substr(0, value.find('='));
    const std::string trimmed = util::utf8::strip(value);
    std::string_view digits = trimmed;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    long long micros = 0;
    // from_chars takes no plus sign, hence the sign handling above. "out_time_ms=1500000" gives
    // 1.5; "N/A" or a value too large for long long gives nullopt.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), micros);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return static_cast<double>(negative ? -micros : micros) / 1000000.0;
}

void ErrorTail::add(std::string_view line) {
    lines_.emplace_back(line);
    if (lines_.size() > kKeptLines) lines_.erase(lines_.begin());
}

std::string ErrorTail::text() const {
    std::string joined;
    // With 5 lines kept, first is 2 and the last three are joined; with 3 or fewer it is 0.
    const std::size_t first = lines_.size() > kTailLines ? lines_.size() - kTailLines : 0;
    for (std::size_t i = first; i < lines_.size(); ++i) {
        if (i > first) joined += ' ';
        joined += util::utf8::strip(lines_[i]);
    }
    return util::utf8::last(joined, kTailChars);
}

RunOutcome run_ff(const std::vector<std::string>& cmd,
                  const std::function<void(double seconds)>& on_time, std::stop_token stop) {
    std::mutex tail_mutex;
    ErrorTail tail;
    platform::LineHandlers handlers;
    handlers.output = [&](std::string_view line) {
        if (!on_time) return;
        if (const auto seconds = progress_seconds(line)) on_time(*seconds);
    };
    handlers.error = [&](std::string_view line) {
        std::lock_guard lock(tail_mutex);
        tail.add(line);
    };
    // The order of declaration matters: the handlers use tail and its mutex, so both are made
    // before tool and outlive it. kill_on_stop is made after tool and goes first, so its callback
    // never meets a destroyed tool.
    platform::Process tool({cmd}, handlers);
    const std::stop_callback kill_on_stop(stop, [&] { tool.kill(); });
    const int exit_code = tool.wait();
    tool.wait_drained(kReaderGrace);
    std::string tail_text;
    {
        // Released before `tool` goes: its reader may still be waiting for this lock.
        std::lock_guard lock(tail_mutex);
        tail_text = tail.text();
    }
    return {exit_code, tail_text};
}

}  // namespace corvane::ffmpeg
