// muse-sim: the Muse simulator as a program of its own. It serves until it is interrupted.
#include "simulator.hpp"

#include <signal.h>

#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "Cách dùng: muse-sim [--port SỐ] [--state THƯ_MỤC] [--clips THƯ_MỤC] [--host TÊN]\n"
    "                [--login-host TÊN]\n"
    "  --port   cổng trên 127.0.0.1 (mặc định: một cổng trống)\n"
    "  --state  thư mục giữ trạng thái giữa các lần chạy (mặc định: tạm, mất khi dừng)\n"
    "  --clips  thư mục cache video mẫu (mặc định: ~/.cache/corvane-muse-sim)\n"
    "  --host   tên máy của trang (mặc định: muse.localhost)\n"
    "  --login-host  tên máy của trang đăng nhập (mặc định: login.localhost)\n";

// Flags and values are read in pairs, so a flag in last place, even an unknown one such as a lone
// `--help`, yields nullopt and main prints the usage. A repeated flag overwrites the earlier
// value.
std::optional<corvane::musesim::Options> parse(int argc, char** argv) {
    corvane::musesim::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (flag == "--port") {
            // The number must fill the whole value: "80a" stops at the "a" and is refused, as are
            // an empty value and one too large for the port's type.
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), options.port);
            if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
        } else if (flag == "--state") {
            options.state_dir = value;
        } else if (flag == "--clips") {
            options.clip_cache = value;
        } else if (flag == "--host") {
            options.host_name = value;
        } else if (flag == "--login-host") {
            options.login_host_name = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    // Blocked before any thread starts, so only the wait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Threads inherit this mask. Without it, either signal would by default end the process before
    // the simulator's destructor ran.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        // Lives until the end of the try block, so it is destroyed after a stop signal arrives and
        // before main returns 0.
        corvane::musesim::Simulator simulator(*options);
        // The closing std::endl flushes, so a program reading this output through a pipe gets the
        // address before the wait begins.
        std::cout << "Muse giả lập đang chạy: " << simulator.base_url() << "\n"
                  << "Trạng thái: " << simulator.state_dir().string() << "\n"
                  << "Cho Corvane dùng: PIVRA_MUSE_URL=" << simulator.base_url() << "\n"
                  << "Dừng bằng Ctrl+C." << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "Muse giả lập không chạy được: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
