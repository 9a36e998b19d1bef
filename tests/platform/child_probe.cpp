// A small program the process tests start, to see from the inside what a child gets.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Prints the descriptors this process has open. Reading the folder opens one more, which dirfd
// identifies so that it can be left out.
int list_fds() {
    DIR* dir = opendir("/proc/self/fd");
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) != own) std::cout << entry->d_name << "\n";
    }
    closedir(dir);
    return 0;
}

int ignored_signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // "SigIgn:" is 7 characters long, so substr(7) leaves the mask of ignored signals with its
        // leading whitespace.
        if (line.rfind("SigIgn:", 0) == 0) std::cout << line.substr(7) << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // A missing argument becomes an empty string, which atoi turns into 0.
    const auto arg = [&](int i) { return std::string(argc > i ? argv[i] : ""); };
    if (mode == "echo-both") {
        std::cout << arg(2) << std::flush;
        std::cerr << arg(3) << std::flush;
        return std::atoi(arg(4).c_str());
    }
    if (mode == "argv") {
        for (int i = 2; i < argc; ++i)
            std::cout << argv[i] << "\n";
        return 0;
    }
    if (mode == "lines") {
        std::cout << "first\r\nsecond\n\nlast without break" << std::flush;
        return 0;
    }
    if (mode == "bytes") {
        // All of stdout is written before stderr, so with a large block a parent that does not
        // drain stdout leaves this process stuck.
        const std::string block(std::strtoul(arg(2).c_str(), nullptr, 10), 'x');
        std::cout << block << std::flush;
        std::cerr << block << std::flush;
        return 0;
    }
    if (mode == "bad-utf8") {
        // 0xff never occurs in UTF-8, and 0xc3 begins a pair that is cut short. The literal is
        // split because "b" is a hex digit and would join the escape.
        std::cout << "a\xff"
                     "b\xc3"
                  << std::flush;
        return 0;
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(arg(2).c_str())));
        return 0;
    }
    if (mode == "fds") return list_fds();
    if (mode == "sigign") return ignored_signals();
    if (mode == "env") {
        const char* value = std::getenv(arg(2).c_str());
        std::cout << (value ? value : "(unset)") << "\n";
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096];
        std::cout << getcwd(buf, sizeof buf) << "\n";
        return 0;
    }
    if (mode == "grandchild") {
        // The grandchild keeps the output pipes open long after this process has ended.
        if (fork() == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(30));
            // _exit skips the exit handlers and the flushing of buffers copied from the parent.
            _exit(0);
        }
        std::cout << "parent done\n" << std::flush;
        return 3;
    }
    if (mode == "session") {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the sleep. Equal numbers mean the process leads its own session.
        std::ofstream(arg(2)) << getpid() << " " << getsid(0) << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    }
    std::cerr << "unknown mode " << mode << "\n";
    return 99;
}
