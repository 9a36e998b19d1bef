// Start-up of "--server": from starting the process to the first answer of /api/status,
// and the memory of the server once it idles (RSS and PSS). Usage: startup_bench PROGRAM [RUNS]
#include "platform/process.hpp"
#include "util/files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int free_port() {
    const corvane::util::files::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// One GET /api/status; true when it is answered 200.
bool status_answers(int port) {
    const corvane::util::files::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    const std::string request =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    try {
        corvane::util::files::write_all(fd, request, "status request");
    } catch (const fs::filesystem_error&) {
        return false;
    }
    char head[16] = {};
    return ::read(fd.get(), head, 12) == 12 && std::string(head, 12) == "HTTP/1.1 200";
}

// A field in kB of a /proc file of the process ("VmRSS:" of status, "Pss:" of smaps_rollup).
long kib_of(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream lines("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * double(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: startup_bench PROGRAM [RUNS]\n";
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    const fs::path install =
        fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
    fs::create_directories(install);
    fs::create_symlink(fs::absolute(argv[1]), install / "corvane");

    std::vector<double> millis;
    long idle_rss = -1;
    long idle_pss = -1;
    // The first start creates the database; it is not counted.
    for (int run = -1; run < runs; ++run) {
        const int port = free_port();
        const auto start = Clock::now();
        corvane::platform::Process server({.argv = {(install / "corvane").string(), "--server"},
                                           .env = {{"CORVANE_PORT", std::to_string(port)}}});
        while (!status_answers(port))
            std::this_thread::sleep_for(200us);
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (run >= 0) millis.push_back(elapsed);
        if (run == 0) {
            std::this_thread::sleep_for(2s);
            idle_rss = kib_of(server.pid(), "status", "VmRSS:");
            // Shared pages counted by the share of them that is this process's.
            idle_pss = kib_of(server.pid(), "smaps_rollup", "Pss:");
        }
        ::kill(server.pid(), SIGTERM);
        server.wait();
    }
    fs::remove_all(install);

    std::cout << "start-up to the first /api/status answer over " << runs << " runs: median "
              << percentile(millis, 0.5) << " ms, p90 " << percentile(millis, 0.9) << " ms, min "
              << percentile(millis, 0.0) << " ms, max " << percentile(millis, 1.0) << " ms\n"
              << "idle after 2 s: RSS " << idle_rss / 1024.0 << " MiB, PSS " << idle_pss / 1024.0
              << " MiB\n";
    return 0;
}
