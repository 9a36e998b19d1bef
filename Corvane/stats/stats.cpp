/*
 * Keeps image and video counts per local day in the database and posts the recent ones as a JSON
 * report. init() must run first, as it makes the table the other functions use. record() adds to
 * today's row and wakes the report loop, whose cycle checks enabled() and calls send_now(), which
 * builds its body with payload(). Counts stay in the table after a send, so a later report repeats
 * the days still in the window.
 */
#include "stats/stats.hpp"

#include "db/settings.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "paths.hpp"
#include "stats/report_loop.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/http_client.hpp"
#include "util/ids.hpp"
#include "util/json_text.hpp"

#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>

namespace corvane::stats {
namespace {

constexpr double kBackfillSeconds = 2592000;  // 30 days
constexpr int kWindowDays = 30;
constexpr double kSendTimeout = 15;
constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

// Null and empty text both count as an empty list; a list of two names gives 2.
std::int64_t output_count(const db::Value& outputs) {
    const std::string text = outputs.is_null() ? "" : outputs.to_text();
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(text.empty() ? "[]" : text, ec);
    // Text that is not a JSON list names no files; it must not stop the back-fill.
    if (ec || !parsed.is_array()) return 0;
    return static_cast<std::int64_t>(parsed.get_array().size());
}

void backfill() {
    // add() sums into existing rows, so a second pass would count the same tasks twice; this flag
    // prevents it.
    if (db::get_setting("stats_backfilled") == "1") return;
    const double since = util::clock::now() - kBackfillSeconds;
    const auto rows = db::q(
        "SELECT kind, outputs, updated_at FROM tasks "
        "WHERE status=? AND origin='muse' AND updated_at>=?",
        {db::task_state::done, since});
    for (const auto& row : rows) {
        const std::int64_t n = output_count(row.at("outputs"));
        // Without this, a task with no outputs could create a row holding only zeros.
        if (n == 0) continue;
        const auto when = static_cast<std::time_t>(std::floor(row.real("updated_at")));
        add(local_day(when), row.at("kind").to_text(), n);
    }
    db::set_setting("stats_backfilled", "1");
}

}  // namespace

bool active() {
    const char* dev = std::getenv("PIVRA_STATS_DEV");
    return paths::get().FROZEN || (dev != nullptr && std::string_view(dev) == "1");
}

std::string report_url() {
    const char* url = std::getenv("PIVRA_STATS_URL");
    return url != nullptr ? std::string(url) : std::string(BUILTIN_REPORT_URL);
}

bool enabled() {
    // Any stored value but "0" leaves reporting on. record() does not ask, so counting goes on
    // while reporting is off.
    return active() && db::get_setting("stats_enabled") != "0";
}

std::string install_id() {
    const std::string stored = db::get_setting("install_id");
    // A stored id of any other length is replaced, and the new one is saved so that later reports
    // carry it.
    if (stored.size() == 32) return stored;
    const std::string fresh = util::uuid_hex();
    db::set_setting("install_id", fresh);
    return fresh;
}

void init() {
    db::x(
        "CREATE TABLE IF NOT EXISTS stats_daily (day TEXT PRIMARY KEY, images INTEGER NOT NULL "
        "DEFAULT 0, videos INTEGER NOT NULL DEFAULT 0)");
    backfill();
}

// Adds to the day's row or creates it, the other column starting at 0: with 3 images stored,
// adding 2 leaves 5. Any kind other than "image" counts as video.
void add(std::string_view day, std::string_view kind, std::int64_t n) {
    // Two fixed statements: the column name never comes from the caller.
    if (kind == "image") {
        db::x(
            "INSERT INTO stats_daily(day, images) VALUES(?, ?) ON CONFLICT(day) DO UPDATE SET "
            "images = images + excluded.images",
            {day, n});
    } else {
        db::x(
            "INSERT INTO stats_daily(day, videos) VALUES(?, ?) ON CONFLICT(day) DO UPDATE SET "
            "videos = videos + excluded.videos",
            {day, n});
    }
}

void record(std::string_view kind, std::int64_t n) {
    if (n <= 0) return;
    add(local_day(std::time(nullptr)), kind, n);
    // After the count is stored, so the report this wake leads to can include it.
    wake();
}

boost::json::object payload() {
    boost::json::array days;
    // Days are "YYYY-MM-DD" text, whose alphabetical order is date order, so comparing strings
    // selects the window. Both ends count: 30 days back through today is up to 31 rows.
    for (const auto& row : db::q("SELECT * FROM stats_daily WHERE day >= ? ORDER BY day",
                                 {days_before_today(kWindowDays)})) {
        boost::json::object day;
        day["d"] = row.text("day");
        day["img"] = row.integer("images");
        day["vid"] = row.integer("videos");
        days.push_back(std::move(day));
    }
    boost::json::object report;
    report["install"] = install_id();
    report["version"] = std::string(paths::VERSION);
    report["days"] = std::move(days);
    return report;
}

// Blocks until the reply is in, so report_cycle runs it on a worker. A failed fetch or a reply
// that is not JSON throws, which makes the loop try again after its shorter wait.
boost::json::value send_now(std::stop_token stop) {
    util::http::Request request;
    request.method = "POST";
    request.url = report_url();
    request.headers = {{"Content-Type", "application/json"}};
    request.body = util::json_text(payload(), util::kJsonAscii);
    util::http::Options options;
    options.timeout = kSendTimeout;
    options.deadline = kSendTimeout;
    options.https_only = true;  // the report is not signed: only a verified server gets it
    options.max_redirects = 5;
    options.max_body = kMaxReplyBytes;
    const std::string reply = util::http::fetch(request, options, stop);
    boost::system::error_code ec;
    auto parsed = boost::json::parse(reply, ec);
    if (ec) throw Error("Máy chủ thống kê trả lời không phải JSON");
    return parsed;
}

// Uses the machine's time zone, so a day begins at local midnight. localtime_r fills the caller's
// struct, not a shared one, so threads do not disturb each other.
std::string local_day(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string days_before_today(int days) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // May reach zero or below; mktime carries it into earlier months. On 10 March, 30 days back is
    // day -20, which becomes 8 February in a common year.
    local.tm_mday -= days;
    local.tm_hour = 12;  // midday: a daylight-saving shift cannot move it to another date
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies on the target date rather than keep
    // today's setting.
    local.tm_isdst = -1;
    return local_day(std::mktime(&local));
}

}  // namespace corvane::stats
