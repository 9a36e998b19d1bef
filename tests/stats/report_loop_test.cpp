/*
 * Drives the reporting coroutines against a loopback HTTPS endpoint and checks the wait they ask
 * for and the reports that arrive. The early tests run one report_cycle to its end on a private
 * io_context. The last one keeps stats::loop alive on a second thread and handles its task only
 * through run_on_loop, until the task is cancelled and joined. Both coroutines also get the
 * executor of a separate worker pool.
 */
#include "stats/report_loop.hpp"

#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "stats/stats.hpp"
#include "stats_support.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include <future>
#include <sstream>
#include <thread>

namespace corvane::stats {
namespace {

namespace asio = boost::asio;

class ReportLoop : public StatsTest {
protected:
    void SetUp() override {
        StatsTest::SetUp();
        init();
    }

    // The context runs until no work is left, so the completion handler has stored the result
    // before it is returned. The -1 would show that no result came.
    double run_cycle() {
        asio::io_context loop;
        double wait = -1;
        asio::co_spawn(loop, report_cycle(workers_.get_executor()),
                       [&](std::exception_ptr error, double result) {
                           EXPECT_FALSE(error);
                           wait = result;
                       });
        loop.run();
        return wait;
    }

    // Days of the report that the endpoint received as request `index`.
    boost::json::array reported_days(std::size_t index) const {
        // at() throws if fewer requests came, so a missing report fails the test and is not read
        // out of bounds.
        const auto body = boost::json::parse(endpoint_.requests().at(index).body);
        return body.at("days").as_array();
    }

    asio::thread_pool workers_{2};
};

TEST_F(ReportLoop, ACycleSendsWhenReportingIsOnAndSaysWhenToComeBack) {
    EXPECT_EQ(run_cycle(), 3600);
    EXPECT_EQ(endpoint_.requests().size(), 1u);

    // With reporting off, or without the switch, the cycle still asks for the long wait and not
    // the 120 of a failure, while the request count stays at 1.
    db::set_setting("stats_enabled", "0");
    EXPECT_EQ(run_cycle(), 3600);
    db::set_setting("stats_enabled", "1");
    ::unsetenv("PIVRA_STATS_DEV");  // a run from source without the switch
    EXPECT_EQ(run_cycle(), 3600);
    EXPECT_EQ(endpoint_.requests().size(), 1u);
}

TEST_F(ReportLoop, AFailedSendComesBackSooner) {
    // Three kinds of failure give the same short wait: an error status, a good status with a body
    // that is not JSON, and a server that cannot be reached.
    answer(test::Reply{500});
    EXPECT_EQ(run_cycle(), 120);
    answer(test::Reply{200, {}, "not json"});
    EXPECT_EQ(run_cycle(), 120);
    ::setenv("PIVRA_STATS_URL", "https://localhost:1/unreachable", 1);
    EXPECT_EQ(run_cycle(), 120);
}

TEST_F(ReportLoop, AnErrorOutsideTheSendIsLoggedAndSurvived) {
    // The sink keeps a reference to this stream, so another sink is installed before the stream
    // goes out of scope.
    std::ostringstream log;
    util::diag::write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    db::detach();  // reading the setting now fails
    EXPECT_EQ(run_cycle(), 120);
    util::diag::write_to(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    EXPECT_NE(log.str().find("stats WARNING: Vòng gửi thống kê lỗi: "), std::string::npos)
        << log.str();
    EXPECT_TRUE(endpoint_.requests().empty());
    // Opens the store again so that TearDown finds it as SetUp left it.
    db::open(p().DB_FILE);
}

TEST_F(ReportLoop, ReportsAfterStartAndAgainAfterEachRecord) {
    util::clock::set_scale(0.1);
    record("image", 2);  // before the loop: stored, nobody to wake

    asio::io_context loop;
    // Without the guard, run() would return at once for lack of work, before the task is spawned.
    auto keep_running = asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });
    const auto task = util::run_on_loop(loop, [&] {
        return util::spawn_task(loop.get_executor(), stats::loop(workers_.get_executor()));
    });

    ASSERT_TRUE(endpoint_.wait_for_requests(1));
    EXPECT_EQ(reported_days(0), boost::json::parse(R"([{"d": ")" + days_before_today(0) +
                                                   R"(", "img": 2, "vid": 0}])"));

    util::run_on_loop(loop, [] { record("video", 1); });
    ASSERT_TRUE(endpoint_.wait_for_requests(2));
    // A report carries the day's totals, not the change since the last one: the 2 images are sent
    // again beside the new video.
    EXPECT_EQ(reported_days(1), boost::json::parse(R"([{"d": ")" + days_before_today(0) +
                                                   R"(", "img": 2, "vid": 1}])"));

    std::promise<void> ended;
    // join() has to be awaited, so a small coroutine does it on the loop and the promise passes
    // the end to this thread. Waiting on that promise also keeps the captured references valid.
    util::run_on_loop(loop, [&] {
        task.cancel();
        asio::co_spawn(
            loop,
            [&task, &ended]() -> asio::awaitable<void> {
                co_await task.join();
                ended.set_value();
            },
            asio::detached);
    });
    ended.get_future().wait();
    EXPECT_TRUE(util::run_on_loop(loop, [&] { return task.done(); }));
    record("image", 1);  // the loop is gone: counted, nobody woken
    // The guard goes first: while it holds, run() does not return and joining the thread would
    // block for ever.
    keep_running.reset();
    loop_thread.join();
}

}  // namespace
}  // namespace corvane::stats
