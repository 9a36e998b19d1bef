// The memory the packaged program keeps after large answers: "--server" over a library of
// 10,000 outputs (one project of 10,000 done tasks, a file each), asked for the library list
// LISTINGS times and for the project's task list LISTINGS times, one request at a time, then
// left idle. Prints the resident memory after each step and the median time of a listing.
// The allocator's settings come from the environment, which the program inherits
// (MALLOC_ARENA_MAX, LD_PRELOAD).
// Usage: memory_bench PROGRAM [LISTINGS] [IDLE_SECONDS]
#include "output_install.hpp"
#include "platform/process.hpp"
#include "server_process.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Asks for `target` `times` times; the median milliseconds of one answer.
double list(int port, const std::string& target, int times) {
    std::vector<double> millis;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        const auto answer = bench::get(port, target);
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!answer || !answer->starts_with("HTTP/1.1 200"))
            throw std::runtime_error(target + " was not answered");
    }
    return median(millis);
}

double rss_mib(pid_t pid) {
    return bench::kib_of(pid, "status", "VmRSS:") / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: memory_bench PROGRAM [LISTINGS] [IDLE_SECONDS]\n";
        return 2;
    }
    const int listings = argc > 2 ? std::atoi(argv[2]) : 100;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 60;
    const bench::OutputInstall setup;
    const std::string project = bench::add_outputs(10'000);
    fs::create_directories(setup.root / "Phim_dai");
    for (int i = 1; i <= 10'000; ++i)
        std::ofstream(setup.root / "Phim_dai" / (std::to_string(i) + ". Cảnh.mp4"));
    fs::create_symlink(fs::absolute(argv[1]), setup.install / "corvane");

    const int port = bench::free_port();
    platform::Process server({.argv = {(setup.install / "corvane").string(), "--server"},
                              .env = {{"CORVANE_PORT", std::to_string(port)}}});
    while (!bench::get(port, "/api/status"))
        std::this_thread::sleep_for(10ms);
    const double started = rss_mib(server.pid());
    const double library = list(port, "/api/library", listings);
    const double after_library = rss_mib(server.pid());
    const double tasks = list(port, "/api/tasks?project_id=" + project, listings);
    const double after_tasks = rss_mib(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const double idled = rss_mib(server.pid());
    ::kill(server.pid(), SIGTERM);
    server.wait();

    std::cout << std::fixed << std::setprecision(1) << "RSS: started " << started << " MiB, after "
              << listings << " library listings " << after_library << " MiB, after " << listings
              << " task lists " << after_tasks << " MiB, after " << idle << " s idle " << idled
              << " MiB\nmedian answer: library (10,000 outputs) " << library
              << " ms, task list (10,000 tasks) " << tasks << " ms\n";
    return 0;
}
