/*
 * Puts the simulator together and runs it: clips and stored state feed the service, the routes
 * expose it, and a server thread answers requests. Control calls made in-process are run on the
 * same loop as the HTTP handlers, so both work on the service's state from one place. Construction
 * and teardown order carry the design, since later parts refer to earlier ones.
 */
#include "simulator.hpp"

#include "api/http/app.hpp"
#include "api/http/runtime.hpp"
#include "api/http/server.hpp"
#include "api/http/server_thread.hpp"
#include "media.hpp"
#include "routes.hpp"
#include "service.hpp"
#include "storage.hpp"
#include "util/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <iostream>
#include <random>

namespace corvane::musesim {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWorkers = 2;
constexpr auto kStopLimit = std::chrono::seconds(30);
// 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB.
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;

// A temporary state folder that goes away with the simulator.
struct TempFolder {
    TempFolder() = default;
    explicit TempFolder(bool make) {
        if (!make) return;
        std::random_device random;
        path = fs::temp_directory_path() / ("muse-sim-" + std::to_string(random()));
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code form keeps remove_all from throwing inside a destructor. An empty path
        // means that no folder was made, so a state folder given by the user is left alone.
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path path;
};

Clips prepared(const fs::path& cache) {
    Clips clips(cache.empty() ? default_clip_cache() : cache);
    clips.prepare();
    return clips;
}

}  // namespace

// In the order they are made; they go in reverse order, the server thread first.
struct Simulator::Parts {
    explicit Parts(Options given)
        : options(std::move(given)),
          temp(options.state_dir.empty()),
          clips(prepared(options.clip_cache)),
          storage(options.state_dir.empty() ? temp.path : options.state_dir),
          service(storage, clips),
          runtime(kWorkers) {
        // The routes are added before the server and its thread exist, so no request can meet a
        // half-filled router.
        add_service_routes(app.router, service, {options.host_name, options.login_host_name});
        add_control_routes(app.router, service);
        api::ServerSettings settings;
        settings.port = options.port;
        settings.host_names = {options.host_name, options.login_host_name, "127.0.0.1",
                               "localhost"};
        // Messages carry their attachments; the service refuses those over its own limit.
        settings.body_limit = kBodyLimit;
        server = std::make_unique<api::Server>(runtime, app, std::move(settings));
        thread = std::make_unique<api::ServerThread>(*server);
    }

    ~Parts() {
        // The stop comes before any member is destroyed, because handlers still running would use
        // the service and storage. The temporary folder is declared ahead of them and so goes
        // after them.
        if (thread && !thread->stop(kStopLimit)) {
            std::cerr << "Muse giả lập không dừng kịp" << std::endl;
        }
    }

    Options options;
    TempFolder temp;
    Clips clips;
    Storage storage;
    Service service;
    api::Runtime runtime;
    api::App app;
    std::unique_ptr<api::Server> server;
    std::unique_ptr<api::ServerThread> thread;
};

Simulator::Simulator(Options options) : parts_(std::make_unique<Parts>(std::move(options))) {}

Simulator::~Simulator() = default;

int Simulator::port() const {
    return parts_->server->port();
}

std::string Simulator::base_url() const {
    return "http://" + parts_->options.host_name + ":" + std::to_string(port());
}

const fs::path& Simulator::state_dir() const {
    return parts_->storage.dir;
}

boost::json::value Simulator::control(std::string_view op, boost::json::value body) {
    auto& service = parts_->service;
    const std::string name(op);
    // The caller's thread blocks on the future until the loop has run the operation; on the loop
    // itself it would wait for its own work forever. An exception thrown by the operation comes
    // out of get().
    auto answer = boost::asio::co_spawn(
        parts_->runtime.loop,
        [&service, name, body = std::move(body)]() -> boost::asio::awaitable<boost::json::value> {
            co_return musesim::control(service, name, body);
        },
        boost::asio::use_future);
    return answer.get();
}

}  // namespace corvane::musesim
