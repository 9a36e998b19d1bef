// Program entry: keeps one instance per local port and per data folder, runs the local server on
// its own thread, and shows the interface in the app window (or, when that cannot be, in a
// browser window) for as long as that window is open; "--server" serves without a window until
// a stop signal.

#include "api/hooks.hpp"
#include "api/http/server.hpp"
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "engine/muse/client.hpp"
#include "launcher/browser_window.hpp"
#include "launcher/local_port.hpp"
#include "launcher/process_log.hpp"
#include "launcher/runtime_check.hpp"
#include "launcher/single_instance.hpp"
#include "launcher/window_loader.hpp"
#include "paths.hpp"
#include "platform/file_lock.hpp"
#include "platform/open_files.hpp"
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
          app_(api::make_app(
              {runner_, tasks_, runtime_.workers.get_executor(), runtime_.frames.get_executor()})),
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

// Serves the local API until a stop signal, then stops the server within 8 seconds, saying
// first on standard output where it serves.
int serve(const paths::Paths& p) {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    LocalServer server(p);
    std::cout << "Đang phục vụ tại http://127.0.0.1:" << server.port() << "/" << std::endl;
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
        .message = launcher::window::message};
    launcher::run_in_browser_window(reason, setup);
    return 0;
}

// The window's dialogs and its close, for the routes.
void hand_window_to_hooks(const std::shared_ptr<launcher::WindowDialogs>& dialogs) {
    api::Hooks& hooks = api::hooks();
    hooks.set_pick_folder([dialogs] { return dialogs->pick_folder(); });
    hooks.set_pick_files([dialogs](bool video) { return dialogs->pick_files(video); });
    hooks.set_pick_save([dialogs](const std::string& name) { return dialogs->pick_save(name); });
    hooks.set_quit_app([dialogs] { dialogs->close(); });
}

// The interface in the app window while the local server runs on its own thread; a window
// that cannot be made or fails hands over to the browser window, on the same server. The
// server stops once the window is gone.
int serve_in_app_window(const paths::Paths& p) {
    launcher::window::set_app_id();
    LocalServer server(p);
    launcher::wait_for_server(p.PORT);
    try {
        launcher::window::run_app_window(
            {.title = std::string(paths::APP_NAME),
             .address = "http://127.0.0.1:" + std::to_string(p.PORT) + "/"},
            hand_window_to_hooks);
    } catch (const std::exception& e) {
        std::cerr << "Cửa sổ app lỗi: " << e.what() << std::endl;
        // The failed window shows no dialog; the browser window has none either.
        api::hooks().set_pick_folder({});
        api::hooks().set_pick_files({});
        api::hooks().set_pick_save({});
        serve_in_browser_window(p, std::string("cửa sổ app lỗi: ").append(e.what()));
    }
    server.stop(LocalServer::stop_limit());
    return 0;
}

// The embedded window's runtime on systems where it may be missing: offered for download,
// else the browser window.
bool window_runtime_ready() {
    if (launcher::webview2_installed()) return true;
    if (launcher::window::ask_yes_no(launcher::install_question())) launcher::install_webview2();
    return launcher::webview2_installed();
}

// A mistyped option starts nothing; the refusal is also written to the log, as the packaged
// program has no console.
int refuse_unknown_argument(int argc, char** argv, std::string_view unknown, bool packaged) {
    const std::string program =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "corvane";
    const launcher::StartLog log(packaged, false);
    log.refuse(std::string("Không hiểu tuỳ chọn \"")
                   .append(unknown)
                   .append("\"\nCách dùng: ")
                   .append(program)
                   .append(kOptions));
    return 2;
}

// Another instance on this port: its window comes to the front, or a box says the port is
// taken.
void show_running_instance(int port) {
    if (!launcher::window::focus_existing(std::string(paths::APP_NAME))) {
        launcher::window::message(std::string(paths::APP_NAME)
                                      .append(" đang chạy rồi (hoặc cổng ")
                                      .append(std::to_string(port))
                                      .append(" đang bị chương trình khác dùng)."));
    }
}

// Sets the log up and makes this start the one instance of its port and of its data folder,
// holding the folder's lock from before the database is opened to the end of the process. None
// when another instance has either: the start then ends, after saying so, and the database is
// never touched.
std::optional<platform::FileLock> claim_single_instance(int argc, char** argv,
                                                        const paths::Paths& p) {
    auto data_folder = launcher::lock_data_folder(p.DATA);
    // Only the instance that holds the data folder sets a large log aside: a second start must
    // not move the running instance's log from under it.
    const launcher::StartLog log(p.FROZEN, data_folder.has_value());
    const bool server_only = has_argument(argc, argv, kServerOnly);
    if (server_only && api::port_busy(p.PORT)) {
        std::cout << "Cổng " << p.PORT << " đang bận — có thể app đã mở rồi." << std::endl;
        return std::nullopt;
    }
    if (!server_only && has_argument(argc, argv, kAfterUpdate) &&
        launcher::wait_for_free_port(p.PORT) && !data_folder) {
        data_folder = launcher::wait_for_data_folder(p.DATA);
    }
    if (!server_only && api::port_busy(p.PORT)) {
        show_running_instance(p.PORT);
        return std::nullopt;
    }
    if (!data_folder) log.refuse(launcher::data_folder_taken(p.DATA));
    return data_folder;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const paths::Paths& p = paths::load_for_process(argc > 0 ? argv[0] : "");
        if (const auto unknown = unknown_argument(argc, argv)) {
            return refuse_unknown_argument(argc, argv, *unknown, p.FROZEN);
        }
        const auto data_folder = claim_single_instance(argc, argv, p);
        if (!data_folder) return 0;
        platform::raise_open_file_limit();
        if (has_argument(argc, argv, kServerOnly)) return serve(p);
        if (browser_forced()) return serve_in_browser_window(p, "PIVRA_FORCE_BROWSER");
        if (!window_runtime_ready()) return serve_in_browser_window(p, "thiếu WebView2");
        return serve_in_app_window(p);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
