#pragma once

// Daily counts of generated images and videos, and the anonymous report that carries them.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <ctime>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvane::stats {

// Where reports go when PIVRA_STATS_URL is not set.
inline constexpr std::string_view BUILTIN_REPORT_URL = "https://stats.corvane.invalid/v1/daily";

// ACTIVE: reporting is possible at all: the packaged program, or PIVRA_STATS_DEV exactly "1".
bool active();

// REPORT_URL: PIVRA_STATS_URL when set, else the built-in address.
std::string report_url();

// Reporting possible and not switched off by the setting `stats_enabled` "0".
bool enabled();

// The installation id (32 lower-case hexadecimal digits); a new one replaces a missing
// value or one of another length.
std::string install_id();

// Creates `stats_daily` when missing and, once per installation, counts the finished Muse
// tasks of the last 30 days into it. Errors reach the caller.
void init();

// Adds `n` to the images of `day` for kind "image", else to its videos.
void add(std::string_view day, std::string_view kind, std::int64_t n);

// Counts `n` files of `kind` generated today and wakes the report loop. Nothing happens for
// n <= 0. Counting does not depend on reporting being on.
void record(std::string_view kind, std::int64_t n);

// The report: install, version and the days of the last 31 (today included) in order.
boost::json::object payload();

// Sends one report over https and returns the endpoint's JSON reply. Blocking: the report
// loop runs it on a worker thread. Every failure is raised; a stop ends the request at once.
boost::json::value send_now(std::stop_token stop = {});

// A local calendar date as "YYYY-MM-DD".
std::string local_day(std::time_t when);

// Today's local date minus `days` days.
std::string days_before_today(int days);

}  // namespace corvane::stats
