// DevTools client figures against headless Chromium: the round trip of a trivial evaluate
// (median and p99) and the throughput of a 10 MB evaluate result. The same 10 MB result is
// also timed from a fake endpoint that sends a ready-made reply, which leaves out the time the
// browser spends making the value: that is the client's own share.
//
// Usage: cdp_roundtrip [round trips] [large results]

#include "engine/chrome.hpp"
#include "paths.hpp"
#include "support/engine_env.hpp"
#include "support/fake_devtools.hpp"
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace corvane;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

asio::awaitable<std::vector<double>> time_evaluations(std::shared_ptr<engine::cdp::CDPSession> s,
                                                      std::string script, int count) {
    std::vector<double> seconds;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const auto value = co_await s->evaluate(script);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (value.is_null()) throw std::runtime_error("no value");
    }
    co_return seconds;
}

// The client alone: a fake endpoint answers every evaluate with the same ready 10 MB reply.
std::vector<double> client_only(asio::io_context& loop, std::size_t size, int count) {
    const std::string value(size, 'x');
    test::FakeDevTools endpoint(
        [&](test::FakeDevTools::Peer& peer, const boost::json::object& command) {
            peer.send_text(R"({"id":)" + std::to_string(command.at("id").as_int64()) +
                           R"(,"result":{"result":{"type":"string","value":")" + value + R"("}}})");
        });
    auto s = std::make_shared<engine::cdp::CDPSession>(endpoint.ws_url());
    test::run_on(loop, s->connect());
    auto seconds = test::run_on(loop, time_evaluations(s, "x", count));
    test::run_on(loop, s->close());
    return seconds;
}

void print_throughput(const char* what, const std::vector<double>& seconds, std::size_t size) {
    const double median = percentile(seconds, 0.5);
    std::printf("%s (%zu): median %.1f ms, %.0f MB/s\n", what, seconds.size(), median * 1000,
                static_cast<double>(size) / 1e6 / median);
}

}  // namespace

int main(int argc, char** argv) {
    const int round_trips = argc > 1 ? std::stoi(argv[1]) : 5000;
    const int large_results = argc > 2 ? std::stoi(argv[2]) : 20;
    constexpr std::size_t kLargeSize = 10 * 1024 * 1024;

    test::TempDir install;
    paths::Inputs inputs;
    inputs.base = install.path();
    paths::load(inputs);
    const std::string search_path = (test::fixtures() / "bin").string() + ":" + ::getenv("PATH");
    ::setenv("PATH", search_path.c_str(), 1);

    asio::io_context loop;
    engine::chrome::ChromeInstance browser("0123456789ab");
    test::run_on(loop, browser.start());
    const auto s = test::run_on(loop, browser.page_session(""));

    test::run_on(loop, time_evaluations(s, "1", 500));  // warm-up
    const auto trips = test::run_on(loop, time_evaluations(s, "1", round_trips));
    const auto large = test::run_on(
        loop, time_evaluations(s, "'x'.repeat(" + std::to_string(kLargeSize) + ")", large_results));

    test::run_on(loop, s->close());
    test::run_on(loop, browser.stop());

    std::printf("evaluate round trip (%d): median %.3f ms, p99 %.3f ms\n", round_trips,
                percentile(trips, 0.5) * 1000, percentile(trips, 0.99) * 1000);
    print_throughput("10 MB evaluate result from Chromium", large, kLargeSize);
    print_throughput("10 MB evaluate result, client only",
                     client_only(loop, kLargeSize, large_results), kLargeSize);
    return 0;
}
