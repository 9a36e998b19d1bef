// Test helper: a start that keeps its log as the development program does (only without a
// console), then writes from several threads at once and starts a child that writes too.
// Usage: log_child <log file>
#include "launcher/process_log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (!corvane::launcher::keeps_log_file(false)) return 0;
    corvane::launcher::setup_log(argv[1], true);

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const std::string line = "luồng " + std::to_string(t) + " dòng " +
                                         std::to_string(i) + " " + std::string(300, 'x') + "\n";
                (t % 2 == 0 ? std::cout : std::cerr) << line;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();

    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sh", "sh", "-c", "echo 'từ tiến trình con'", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::cout << "xong" << std::endl;
    return 0;
}
