#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::db {

inline constexpr std::int64_t kLogKeep = 5000;

struct LogLine {
    std::int64_t id;
    double t;
    std::string text;
};

// Appends a line to the activity log, then trims it to the newest 5000.
void log(std::string_view text);

// The lines after `since_id`, oldest first, at most `limit`.
std::vector<LogLine> logs_since(std::int64_t since_id, std::int64_t limit = 300);

}  // namespace corvane::db
