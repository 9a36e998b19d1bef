// The time a plain handler waits for run_on_loop to run a trivial function on the loop and
// bring its result back, with the loop idle and while wrk loads /api/status on the same loop.
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "platform/process.hpp"
#include "util/async.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Round trips measured from `callers` worker threads for `duration`, in microseconds.
std::vector<double> measure(api::Runtime& runtime, int callers, std::chrono::seconds duration) {
    std::vector<std::future<std::vector<double>>> results;
    // One deadline for all callers, fixed before the first is posted, so a caller that starts late
    // measures for a shorter time.
    const auto until = Clock::now() + duration;
    for (int i = 0; i < callers; ++i) {
        // The packaged task carries an exception from a caller to its future, where get() rethrows
        // it.
        std::packaged_task<std::vector<double>()> task([&runtime, until] {
            std::vector<double> micros;
            while (Clock::now() < until) {
                const auto start = Clock::now();
                util::run_on_loop(runtime.loop, [] { return 0; });
                micros.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                // Outside the timed span. It holds each caller below about 2,000 round trips a
                // second, so the callers themselves put little load on the loop.
                std::this_thread::sleep_for(500us);
            }
            return micros;
        });
        // The future has to be taken before the task is moved into the pool.
        results.push_back(task.get_future());
        boost::asio::post(runtime.workers, std::move(task));
    }
    std::vector<double> all;
    for (auto& result : results) {
        // Waits for that caller to finish, so the reference to `runtime` held by the tasks stays
        // valid while they run.
        auto part = result.get();
        all.insert(all.end(), part.begin(), part.end());
    }
    // The report picks percentiles by position and relies on this order.
    std::sort(all.begin(), all.end());
    return all;
}

void report(const char* label, const std::vector<double>& micros) {
    const auto at = [&](double p) {
        // The position is rounded down: with 200 values, p99 is 0.99 * 199 = 197.01, so index 197.
        // The list must not be empty, or size() - 1 wraps around.
        return micros[static_cast<std::size_t>(p * double(micros.size() - 1))];
    };
    std::cout << label << ": " << micros.size() << " round trips, median " << at(0.5) << " us, p99 "
              << at(0.99) << " us, max " << at(1.0) << " us\n";
}

}  // namespace

int main() {
    // The process id keeps simultaneous runs in separate directories.
    const auto install =
        std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
    paths::Inputs inputs;
    inputs.base = install;
    // Has to precede opening the database, whose file path is read from the loaded paths.
    paths::load(inputs);
    db::open(paths::get().DB_FILE);
    {
        // The inner block destroys the server, the runner and the runtime before the database is
        // detached and the directory removed.
        api::Runtime runtime;
        // No task is queued: the runner never makes a client.
        worker::Runner runner(runtime.loop, {});
        worker::TaskService tasks(runner);
        const api::App app = api::make_app(
            {runner, tasks, runtime.workers.get_executor(), runtime.frames.get_executor()});
        api::Server server(runtime, app, {});
        api::ServerThread thread(server);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/status";

        report("loop idle", measure(runtime, 4, 3s));
        platform::Process wrk({.argv = {"wrk", "-t2", "-c64", "-d8s", "--latency", url}});
        // Gives wrk a second to build up load. The 5 s measurement then ends about 6 s into its 8
        // s run, so the loop is loaded throughout.
        std::this_thread::sleep_for(1s);
        report("loop under wrk -c64 on /api/status", measure(runtime, 4, 5s));
        wrk.wait();
        std::cout << wrk.output();
        thread.stop(8s);
    }
    db::detach();
    std::filesystem::remove_all(install);
    return 0;
}
