// GET /api/library at 4,000, 16,000 and 100,000 outputs (one file each, all present), served
// by the whole local API on a loopback port: the median answer of 11 requests at each size and
// its time per output, which stays flat when the listing grows linearly. With a file name as
// argument, the answer at 16,000 outputs is written there, to compare two builds byte for byte.
// Then one request deletes 1,000 of the files (and their entries) over the 100,000 tasks.
// Usage: library_bench [ANSWER_FILE]
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "output_install.hpp"
#include "server_process.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `n` more outputs in a project of their own, each file there.
void grow(const fs::path& root, int n) {
    bench::add_outputs(n);
    fs::create_directories(root / "Phim_dai");
    for (int i = 1; i <= n; ++i)
        std::ofstream(root / "Phim_dai" / (std::to_string(i) + ". Cảnh.mp4"));
}

}  // namespace

int main(int argc, char** argv) {
    const bench::OutputInstall setup;
    api::Runtime runtime;
    // No task is queued: the runner never makes a client.
    worker::Runner runner(runtime.loop, {});
    worker::TaskService tasks(runner);
    const api::App app = api::make_app(
        {runner, tasks, runtime.workers.get_executor(), runtime.frames.get_executor()});
    api::Server server(runtime, app, {});
    api::ServerThread thread(server);

    std::cout << "| outputs | median answer (11 requests) | per 1,000 outputs |\n|---|---|---|\n";
    int outputs = 0;
    for (const int size : {4'000, 16'000, 100'000}) {
        grow(setup.root, size - outputs);
        outputs = size;
        std::vector<double> millis;
        std::string answer;
        for (int i = 0; i < 11; ++i) {
            const auto start = Clock::now();
            const auto got = bench::get(server.port(), "/api/library");
            millis.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!got || !got->starts_with("HTTP/1.1 200"))
                throw std::runtime_error("/api/library was not answered");
            answer = *got;
        }
        if (argc > 1 && size == 16'000)
            std::ofstream(argv[1], std::ios::binary) << answer.substr(answer.find("\r\n\r\n") + 4);
        std::cout << std::fixed << std::setprecision(1) << "| " << size << " | " << median(millis)
                  << " ms | " << std::setprecision(2) << median(millis) * 1000 / size << " ms |\n";
    }
    std::string files = "{\"files\":[";
    for (int i = 1; i <= 1'000; ++i)
        files += (i > 1 ? ",\"Phim_dai/" : "\"Phim_dai/") + std::to_string(i) + ". Cảnh.mp4\"";
    files += "]}";
    const auto start = Clock::now();
    const auto deleted = bench::request(server.port(), "POST", "/api/library/delete", files);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!deleted || !deleted->starts_with("HTTP/1.1 200"))
        throw std::runtime_error("/api/library/delete was not answered");
    std::cout << "deleting 1,000 files over " << outputs << " tasks: " << took << " ms ("
              << deleted->substr(deleted->find("\r\n\r\n") + 4) << ")\n";
    thread.stop(8s);
    return 0;
}
