// Program entry: keeps one instance per local port and runs the local server on its own
// thread until the program is asked to stop, or shows the interface in a browser window for as
// long as that window is open. The app window joins here later.

#include "api/http/server.hpp"
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "engine/muse/client.hpp"
#include "launcher/browser_window.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace corvane;

constexpr std::string_view kServerOnly = "--server";
constexpr std::string_view kAfterUpdate = "--after-update";

constexpr std::string_view kOptions =
    " [--server] [--after-update]\n"
    "  --server        chỉ chạy máy chủ cục bộ; mở trang bằng trình duyệt theo địa chỉ in ra\n"
    "  --after-update  (trình cập nhật dùng) chờ bản cũ nhả cổng rồi mới mở\n";

bool has_argument(int argc, char** argv, std::string_view wanted) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == wanted) return true;
    }
    return false;
}

// The first argument that is none of the program's options, if any.
std::optional<std::string_view> unknown_argument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument != kServerOnly && argument != kAfterUpdate) return argument;
    }
    return std::nullopt;
}

// Waits for the previous instance to free the port after an update: 200 checks, 0.1 s apart.
void wait_for_previous_instance(int port) {
    for (int check = 0; check < 200; ++check) {
        if (!api::port_busy(port)) return;
        util::clock::sleep_blocking(0.1);
    }
}

// SIGINT and SIGTERM are taken by sigwait on the main thread only, so they are blocked before
// any other thread starts (threads inherit the mask).
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Returns when a stop signal arrives or the server thread has ended by itself.
void wait_for_stop(const sigset_t& signals, const api::ServerThread& server) {
    const timespec tick{0, 200'000'000};
    while (!server.finished()) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0) return;
    }
}

[[noreturn]] void end_now(int status) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(status);
}

// The local API served on a thread of its own, over the opened database, from construction
// until it is stopped. A server still busy when its stop time is up does not hold the program
// up: the program ends there.
class LocalServer final : public launcher::OwnedServer {
public:
    explicit LocalServer(const paths::Paths& p)
        : database_(p.DB_FILE),
          runner_(runtime_.loop, engine::muse::muse_accounts(runtime_.workers.get_executor())),
          tasks_(runner_),
          app_(api::make_app({runner_, tasks_, runtime_.workers.get_executor()})),
          server_(runtime_, app_, {.port = p.PORT}),
          thread_(server_) {}
    ~LocalServer() override { stop(stop_limit()); }

    int port() const { return server_.port(); }
    const api::ServerThread& thread() const { return thread_; }

    void stop(std::chrono::milliseconds limit) override {
        if (std::exchange(stopped_, true)) return;
        if (!thread_.stop(limit)) end_now(0);
    }

    static std::chrono::milliseconds stop_limit() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(util::clock::scaled(8));
    }

private:
    struct Database {
        explicit Database(const std::filesystem::path& file) { db::open(file); }
        ~Database() { db::detach(); }
    };

    Database database_;
    api::Runtime runtime_;
    worker::Runner runner_;
    worker::TaskService tasks_;
    const api::App app_;
    api::Server server_;
    api::ServerThread thread_;
    bool stopped_ = false;
};

// Serves the local API until a stop signal, then stops the server within 8 seconds. With
// `announce`, the address it serves is written on standard output once it listens.
int serve(const paths::Paths& p, bool announce) {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    LocalServer server(p);
    if (announce) {
        std::cout << "Đang phục vụ tại http://127.0.0.1:" << server.port() << "/" << std::endl;
    }
    wait_for_stop(signals, server.thread());
    const bool ended_by_itself = server.thread().finished();
    server.stop(LocalServer::stop_limit());
    return ended_by_itself ? 1 : 0;
}

// PIVRA_FORCE_BROWSER set to exactly "1".
bool browser_forced() {
    const char* value = std::getenv("PIVRA_FORCE_BROWSER");
    return value != nullptr && std::string_view(value) == "1";
}

// The interface in a browser window, the program ending with that window.
int serve_in_browser_window(const paths::Paths& p, std::string_view reason) {
    launcher::BrowserWindowSetup setup{
        .port = p.PORT,
        .profile = launcher::app_window_profile(),
        .start_server = [&p] { return std::make_unique<LocalServer>(p); },
        // Until the app window brings its own boxes, the text goes where the log goes.
        .message = [](const std::string& text) { std::cout << text << std::endl; }};
    launcher::run_in_browser_window(reason, setup);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is made: a mistyped option must not start the program.
    if (const auto unknown = unknown_argument(argc, argv)) {
        const std::string program =
            argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "corvane";
        std::cerr << "Không hiểu tuỳ chọn \"" << *unknown << "\"\nCách dùng: " << program
                  << kOptions;
        return 2;
    }
    try {
        const paths::Paths& p = paths::load_for_process(argc > 0 ? argv[0] : "");
        if (has_argument(argc, argv, kServerOnly)) {
            if (api::port_busy(p.PORT)) {
                std::cout << "Cổng " << p.PORT << " đang bận — có thể app đã mở rồi." << std::endl;
                return 0;
            }
            return serve(p, true);
        }
        if (has_argument(argc, argv, kAfterUpdate)) wait_for_previous_instance(p.PORT);
        if (api::port_busy(p.PORT)) {
            std::cout << paths::APP_NAME << " đang chạy rồi (hoặc cổng " << p.PORT
                      << " đang bị chương trình khác dùng)." << std::endl;
            return 0;
        }
        if (browser_forced()) return serve_in_browser_window(p, "PIVRA_FORCE_BROWSER");
        return serve(p, false);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
