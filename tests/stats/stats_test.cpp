/*
 * Checks the daily counters from the database to the wire. Tests fill stats_daily through record
 * and add, or the tasks table that init counts from, then compare the rows, the payload text or
 * the request that the loopback endpoint received. The rest covers the install id, the redirect
 * and HTTPS rules, and the switches that decide whether reports are sent. The environment, the
 * settings and the loaded paths are shared state, so the order of steps inside a test matters.
 */
#include "stats/stats.hpp"

#include "db/settings.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "stats_support.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>

namespace corvane::stats {
namespace {

using namespace std::chrono;

// Takes the local calendar day, not the UTC one, and returns it as sys_days so that whole days can
// be subtracted. The tm fields are shifted: 5 March 2024 is held as year 124, month 2, day 5.
sys_days today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return year_month_day{year(local.tm_year + 1900), month(local.tm_mon + 1), day(local.tm_mday)};
}

// Zero padding makes the text sort by date: 5 March 2024 gives "2024-03-05", 10 characters that
// fit the buffer with their end mark.
std::string iso(sys_days date) {
    const year_month_day ymd(date);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

// The defaulted comparison lets a test compare the whole table with one EXPECT_EQ.
struct DayCounts {
    std::int64_t images;
    std::int64_t videos;
    bool operator==(const DayCounts&) const = default;
};

class Stats : public StatsTest {
protected:
    std::map<std::string, DayCounts> table() const {
        std::map<std::string, DayCounts> rows;
        for (const auto& row : db::q("SELECT day, images, videos FROM stats_daily")) {
            rows[row.text("day")] = {row.integer("images"), row.integer("videos")};
        }
        return rows;
    }
    // Writes a task row directly, so a test can choose any age, status or origin. The one time
    // given serves as both creation and update time.
    void add_task(const std::string& kind, const std::string& outputs, const std::string& status,
                  const std::string& origin, double updated_at) {
        // Static, so the number keeps rising over all calls and no two rows share it.
        static int seq = 0;
        const auto project = db::one("SELECT id FROM projects")->text("id");
        db::x(
            "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, outputs, "
            "origin, created_at, updated_at) VALUES(?, ?, ?, ?, 'p', '9:16', ?, ?, ?, ?, ?)",
            {db::new_id(), project, ++seq, kind, status, outputs, origin, updated_at, updated_at});
    }
};

TEST_F(Stats, RecordAddsToTodaysRowByKind) {
    init();
    record("image", 0);
    record("video", -1);
    // Zero and negative counts must not even leave a row of zeros.
    EXPECT_TRUE(table().empty());
    record("remix", 2);
    record("image", 3);
    record("image", 3);
    record("video", 1);
    // The images are 3 + 3 = 6; a remix counts as video, so the videos are 2 + 1 = 3.
    EXPECT_EQ(table(), (std::map<std::string, DayCounts>{{iso(today()), {6, 3}}}));
}

TEST_F(Stats, BackfillCountsRecentFinishedMuseTasksOnce) {
    const double now = util::clock::now();
    const double day = 86400;
    add_task("video", R"(["a.mp4", "b.mp4", "c.mp4"])", "done", "muse", now - 29 * day);
    add_task("image", R"(["x.png", "y.png"])", "done", "muse", now);
    // The next four hold no list of outputs to count: an empty array, empty text, broken JSON and
    // a bare number. Their days must get no row, and the bad text must not stop the backfill.
    add_task("image", "[]", "done", "muse", now - day);
    add_task("image", "", "done", "muse", now - 2 * day);
    add_task("image", "{not json", "done", "muse", now - 3 * day);
    add_task("image", "42", "done", "muse", now - 3 * day);
    // This one has another origin and the next another status, so neither counts although both are
    // recent.
    add_task("video", R"(["m.mp4"])", "done", "merge", now);
    add_task("video", R"(["e.mp4"])", "error", "muse", now);
    // 2592000 seconds are 30 days, so this task lies one minute beyond the window, while the one
    // of 29 days ago is inside it.
    add_task("video", R"(["old.mp4"])", "done", "muse", now - 2592000 - 60);
    init();
    const auto expected = std::map<std::string, DayCounts>{
        {local_day(static_cast<std::time_t>(now - 29 * day)), {0, 3}},
        {local_day(static_cast<std::time_t>(now)), {2, 0}}};
    EXPECT_EQ(table(), expected);
    // This stored mark is what the second init() below finds.
    EXPECT_EQ(db::get_setting("stats_backfilled"), "1");

    init();  // already done: nothing counted twice
    EXPECT_EQ(table(), expected);
}

TEST_F(Stats, InstallIdIsMadeOnceAndReplacedWhenMalformed) {
    const std::string made = install_id();
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(made[12], '4');  // a version 4 UUID
    EXPECT_EQ(install_id(), made);
    // One character too few and one too many: both are replaced, and the replacement is then kept.
    for (const std::string& stored : {std::string(31, 'a'), std::string(33, 'a')}) {
        db::set_setting("install_id", stored);
        const std::string fresh = install_id();
        EXPECT_EQ(fresh.size(), 32u);
        EXPECT_EQ(install_id(), fresh);
    }
    // These are not hex digits, yet the value stays: the right length is enough here.
    db::set_setting("install_id", std::string(32, 'z'));
    EXPECT_EQ(install_id(), std::string(32, 'z'));
}

TEST_F(Stats, ThePayloadHoldsTheLast31DaysInOrder) {
    init();
    // The window is today and the 30 days before it, 31 in all, so this row is the first to fall
    // out. The rows are added out of order to show that the payload sorts them.
    add(iso(today() - days(31)), "image", 9);
    add(iso(today()), "video", 2);
    add(iso(today() - days(30)), "image", 1);
    add(iso(today() - days(1)), "remix", 4);
    db::set_setting("install_id", std::string(32, 'f'));
    const auto report = payload();
    // Compared as exact text, spacing and member order included. Days without a row are left out,
    // not sent as zeros, and the remix appears under "vid".
    EXPECT_EQ(util::json_text(report, util::kJsonAscii),
              "{\"install\": \"" + std::string(32, 'f') +
                  "\", \"version\": \"0.3.22\", \"days\": [" + "{\"d\": \"" +
                  iso(today() - days(30)) + "\", \"img\": 1, \"vid\": 0}, " + "{\"d\": \"" +
                  iso(today() - days(1)) + "\", \"img\": 0, \"vid\": 4}, " + "{\"d\": \"" +
                  iso(today()) + "\", \"img\": 0, \"vid\": 2}]}");
    EXPECT_EQ(days_before_today(30), iso(today() - days(30)));
}

TEST_F(Stats, SendNowPostsTheReportAndReturnsTheReply) {
    init();
    record("image", 1);
    const auto reply = send_now();
    EXPECT_EQ(reply, boost::json::parse(R"({"ok": true})"));
    const auto requests = endpoint_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/report");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "PivraVideoZelbar/0.3.22");
    // The payload is built anew for this comparison, which holds because nothing was recorded
    // since the send.
    EXPECT_EQ(requests[0].body, util::json_text(payload(), util::kJsonAscii));
}

TEST_F(Stats, SendNowFailsOnErrorsNonJsonAndPlainHttp) {
    init();
    // The body is valid JSON, so it is the status alone that makes this fail.
    answer(test::Reply{500, {}, "{}"});
    EXPECT_THROW(send_now(), util::http::HttpStatusError);
    answer(test::Reply{200, {}, "ok"});
    EXPECT_THROW(send_now(), Error);

    test::LoopbackServer plain;
    plain.handle([](const test::Received&) { return test::Reply{200, {}, "{}"}; });
    ::setenv("PIVRA_STATS_URL", plain.url("/report").c_str(), 1);
    EXPECT_THROW(send_now(), util::http::HttpError);
    // The refusal must come before anything is sent, so the plain server has seen no request.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Stats, ReportsFollowHttpsRedirectsButNeverToHttp) {
    init();
    endpoint_.handle([&](const test::Received& r) {
        // A 308 keeps the method and the body, which the second request is checked for. The
        // relative Location stays on the same HTTPS server.
        if (r.target == "/report") return test::Reply{308, {{"Location", "/moved"}}};
        return test::Reply{200, {}, "{\"moved\": true}"};
    });
    EXPECT_EQ(send_now(), boost::json::parse(R"({"moved": true})"));
    const auto requests = endpoint_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);

    test::LoopbackServer plain;
    endpoint_.handle([&](const test::Received&) {
        // The first hop is HTTPS and only the redirect leads to plain HTTP, so the rule has to be
        // applied to each hop and not just to the configured address.
        return test::Reply{302, {{"Location", plain.url("/report")}}};
    });
    EXPECT_THROW(send_now(), util::http::HttpError);
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Stats, OnlyThePackagedProgramOrTheExactDevSwitchReports) {
    struct Case {
        const char* dev;
        bool active;
    };
    for (const Case c : {Case{"1", true}, Case{"true", false}, Case{"yes", false}, Case{"", false},
                         Case{nullptr, false}}) {
        // A null entry stands for an unset variable, which is a different case from the empty
        // value before it.
        if (c.dev) {
            ::setenv("PIVRA_STATS_DEV", c.dev, 1);
        } else {
            ::unsetenv("PIVRA_STATS_DEV");
        }
        EXPECT_EQ(active(), c.active) << (c.dev ? c.dev : "unset");
    }
    // The loop ended with the variable unset, so only the packaged flag can make this true.
    paths::Inputs packaged;
    packaged.frozen = true;
    packaged.base = install_.path();
    paths::load(packaged);
    EXPECT_TRUE(active());
}

TEST_F(Stats, OnlyZeroSwitchesReportingOff) {
    // Nothing has been stored yet: reporting is on by default.
    EXPECT_TRUE(enabled());
    for (const char* value : {"", "no", "false", "1"}) {
        db::set_setting("stats_enabled", value);
        EXPECT_TRUE(enabled()) << value;
    }
    db::set_setting("stats_enabled", "0");
    EXPECT_FALSE(enabled());
    ::unsetenv("PIVRA_STATS_URL");
    // Without the variable the built-in address is returned; it is only compared, and nothing is
    // sent to it.
    EXPECT_EQ(report_url(), "https://stats.corvane.invalid/v1/daily");
}

}  // namespace
}  // namespace corvane::stats
