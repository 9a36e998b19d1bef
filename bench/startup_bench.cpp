// Start-up of "--server": from starting the process to the first answer of /api/status, for
// a first start (a new data folder: the database and its schema made) and for a start on a
// kept folder, beside the FastAPI peer (bench/status_peer.py) started on the same database; each
// on a quiet disk and again while another thread writes and syncs the same disk without pause.
// Then the memory of the server once it idles (RSS and PSS).
// Usage: startup_bench PROGRAM [RUNS]
#include "platform/process.hpp"
#include "server_process.hpp"
#include "util/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvane::bench::free_port;
using corvane::bench::kib_of;
using corvane::platform::Command;
using corvane::platform::Process;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * double(values.size() - 1) + 0.5)];
}

bool status_answers(int port) {
    const auto answer = corvane::bench::get(port, "/api/status");
    return answer && answer->starts_with("HTTP/1.1 200");
}

// Milliseconds from starting `command` on `port` to its first /api/status answer; `idle` then
// sees the process before it is ended.
double start_up(const Command& command, int port, const std::function<void(pid_t)>& idle = {}) {
    const auto start = Clock::now();
    Process server(command);
    while (!status_answers(port))
        std::this_thread::sleep_for(200us);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (idle) idle(server.pid());
    ::kill(server.pid(), SIGTERM);
    server.wait();
    return elapsed;
}

// A program folder: the program linked in, its data folder beside it made by its first start.
fs::path new_install(const fs::path& under, const std::string& name, const fs::path& program) {
    const fs::path install = under / name;
    fs::create_directories(install);
    fs::create_symlink(program, install / "corvane");
    return install;
}

Command program_on(const fs::path& install, int port) {
    return {.argv = {(install / "corvane").string(), "--server"},
            .env = {{"CORVANE_PORT", std::to_string(port)}}};
}

// Writes and syncs a file on the disk of `folder` without pause, as another program's saves
// would, until it is destroyed.
class DiskLoad {
public:
    explicit DiskLoad(const fs::path& folder)
        : thread_([this, file = folder / "disk-load"] {
              const corvane::util::files::Fd fd(
                  ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
              const std::string block(1 << 20, 'x');
              for (int i = 0; !stop_; i = (i + 1) % 64) {
                  if (::pwrite(fd.get(), block.data(), block.size(), off_t{i} << 20) < 0) break;
                  ::fdatasync(fd.get());
              }
          }) {}
    ~DiskLoad() {
        stop_ = true;
        thread_.join();
    }
    DiskLoad(const DiskLoad&) = delete;
    DiskLoad& operator=(const DiskLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Figures {
    double first;
    double kept;
    double peer;
};

Figures measure(const fs::path& under, const fs::path& program, int runs, const std::string& tag) {
    std::vector<double> first;
    for (int run = 0; run < runs; ++run) {
        const int port = free_port();
        first.push_back(start_up(
            program_on(new_install(under, tag + "-first-" + std::to_string(run), program), port),
            port));
    }
    const fs::path kept = new_install(under, tag + "-kept", program);
    std::vector<double> again;
    for (int run = -1; run < runs; ++run) {  // the first start makes the folder: not counted
        const int port = free_port();
        const double took = start_up(program_on(kept, port), port);
        if (run >= 0) again.push_back(took);
    }
    std::vector<double> peer;
    for (int run = 0; run < runs; ++run) {
        const int port = free_port();
        peer.push_back(
            start_up({.argv = {"python3", CORVANE_STATUS_PEER,
                               (kept / "data" / "studio.db").string(), std::to_string(port)}},
                     port));
    }
    return {percentile(first, 0.5), percentile(again, 0.5), percentile(peer, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: startup_bench PROGRAM [RUNS]\n";
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    const fs::path program = fs::absolute(argv[1]);
    const fs::path under =
        fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
    fs::create_directories(under);

    const Figures quiet = measure(under, program, runs, "quiet");
    Figures loaded{};
    {
        const DiskLoad load(under);
        loaded = measure(under, program, runs, "loaded");
    }
    long idle_rss = -1;
    long idle_pss = -1;
    const int port = free_port();
    start_up(program_on(under / "quiet-kept", port), port, [&](pid_t pid) {
        std::this_thread::sleep_for(2s);
        idle_rss = kib_of(pid, "status", "VmRSS:");
        // Shared pages counted by the share of them that is this process's.
        idle_pss = kib_of(pid, "smaps_rollup", "Pss:");
    });
    fs::remove_all(under);

    std::cout << std::fixed << std::setprecision(1)
              << "start-up to the first /api/status answer, median of " << runs << " runs:\n"
              << "| disk | first start | kept folder | FastAPI peer | first start / peer |\n"
              << "|---|---|---|---|---|\n";
    for (const auto& [name, f] :
         {std::pair{"quiet", quiet}, std::pair{"synced without pause", loaded}})
        std::cout << "| " << name << " | " << f.first << " ms | " << f.kept << " ms | " << f.peer
                  << " ms | " << std::setprecision(2) << f.first / f.peer << std::setprecision(1)
                  << " |\n";
    std::cout << "idle after 2 s: RSS " << idle_rss / 1024.0 << " MiB, PSS " << idle_pss / 1024.0
              << " MiB\n";
    return 0;
}
