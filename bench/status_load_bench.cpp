// GET /api/status under load, on the local API served in this process, and the same route of
// the FastAPI peer (bench/status_peer.py) on the same database, one after the other in one run:
// first with an empty database, then with 10,000 queued tasks and 50 accounts whose 200 slots
// are all taken by runs that never end (the fake Muse), while the dispatcher's pass, with
// every slot busy, is timed on the loop every 100 ms.
// Usage: status_load_bench [SECONDS] [WRK_CORES]; wrk runs on WRK_CORES (default 6,7), so pin
// this program to other cores. The peer needs Debian's python3-fastapi and python3-uvicorn.
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "db/settings.hpp"
#include "fake_muse.hpp"
#include "platform/process.hpp"
#include "queue_install.hpp"
#include "util/async.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr int kConnections = 64;

struct Options {
    int seconds = 10;
    std::string wrk_cores = "6,7";
};

// wrk's report of one run on `url`: requests per second and the latency lines.
std::string wrk(const Options& options, const std::string& url) {
    const auto done = platform::run(
        {{"taskset", "-c", options.wrk_cores, "wrk", "-t2", "-c" + std::to_string(kConnections),
          "-d" + std::to_string(options.seconds) + "s", "--latency", url}});
    if (done.exit_code != 0) throw std::runtime_error("wrk failed: " + done.err);
    std::string summary;
    std::istringstream lines(done.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Requests/sec") != std::string::npos ||
            line.find("Latency ") != std::string::npos || line.find("50%") != std::string::npos ||
            line.find("99%") != std::string::npos || line.find("Non-2xx") != std::string::npos ||
            line.find("Socket errors") != std::string::npos) {
            summary += "    " + line + "\n";
        }
    }
    return summary;
}

bool answers(int port) {
    return platform::run({{"curl", "-sf", "-o", "/dev/null",
                           "http://127.0.0.1:" + std::to_string(port) + "/api/status"}})
               .exit_code == 0;
}

// The FastAPI peer on the same database, killed with the value.
class Peer {
public:
    Peer(const std::filesystem::path& database, int port)
        : process_({.argv = {"/usr/bin/python3", CORVANE_STATUS_PEER, database.string(),
                             std::to_string(port)}}) {
        for (int i = 0; i < 200 && !answers(port); ++i)
            std::this_thread::sleep_for(50ms);
    }

private:
    platform::Process process_;
};

// Times one dispatcher pass every 100 ms on the loop until stopped.
class PassTimer {
public:
    PassTimer(asio::io_context& loop, worker::Runner& runner) : loop_(loop), runner_(runner) {}

    void start() {
        util::run_on_loop(loop_, [this] { asio::co_spawn(loop_, timing(), asio::detached); });
    }
    std::vector<double> stop() {
        stop_ = true;
        std::this_thread::sleep_for(300ms);
        return util::run_on_loop(loop_, [this] { return millis_; });
    }

private:
    asio::awaitable<void> timing() {
        asio::steady_timer timer(loop_);
        while (!stop_) {
            const auto start = Clock::now();
            runner_._dispatch();
            millis_.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    asio::io_context& loop_;
    worker::Runner& runner_;
    std::atomic<bool> stop_{false};
    std::vector<double> millis_;
};

double at(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * double(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc > 1) options.seconds = std::stoi(argv[1]);
    if (argc > 2) options.wrk_cores = argv[2];
    const bench::QueueInstall install;
    test::FakeMuse muse;
    muse.set_default(test::never_ends());

    api::Runtime runtime;
    worker::Runner runner(runtime.loop, muse.factory());
    worker::TaskService tasks(runner);
    const api::App app = api::make_app(
        {runner, tasks, runtime.workers.get_executor(), runtime.frames.get_executor()});
    api::Server server(runtime, app, {});
    api::ServerThread thread(server);
    const std::string ours = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/status";
    const int peer_port = server.port() + 1;
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port) + "/api/status";

    std::cout << "empty database\n  ours:\n" << wrk(options, ours);
    {
        const Peer running(install.database(), peer_port);
        std::cout << "  FastAPI peer:\n" << wrk(options, peer);
    }

    install.fill_queue();
    runner.queue_changed();
    util::run_on_loop(runtime.loop, [&runner] { runner.start(); });
    while (util::run_on_loop(runtime.loop, [&runner] { return runner.active_count(); }) <
           bench::QueueInstall::kSlots)
        std::this_thread::sleep_for(50ms);
    PassTimer passes(runtime.loop, runner);
    passes.start();
    std::cout << bench::QueueInstall::kTasks << " queued tasks, " << bench::QueueInstall::kSlots
              << " runs going on\n  ours:\n"
              << wrk(options, ours);
    const auto millis = passes.stop();
    std::cout << "  dispatcher pass during it (" << millis.size() << " passes): median "
              << at(millis, 0.5) << " ms, p99 " << at(millis, 0.99) << " ms, max "
              << at(millis, 1.0) << " ms\n";
    {
        const Peer running(install.database(), peer_port);
        std::cout << "  FastAPI peer:\n" << wrk(options, peer);
    }
    runner.stop_dispatching();
    thread.stop(8s);
    return 0;
}
