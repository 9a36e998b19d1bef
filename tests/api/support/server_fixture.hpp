#pragma once

#include "api/http/app.hpp"
#include "api/http/runtime.hpp"
#include "api/http/server.hpp"
#include "api/http/server_thread.hpp"
#include "support/http_client.hpp"
#include "support/store_fixture.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace corvane::test {

// A real server on a free loopback port, serving one app on a thread of its own.
class ServedApp {
public:
    ServedApp() : runtime_(std::make_unique<api::Runtime>()) {}
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;
    // A server still running is stopped first (a failure to stop within 30 s fails the test).
    ~ServedApp();

    // Serves `app`; requests are taken from then on.
    void serve(api::App app, api::ServerSettings settings = {});
    // Asks the server to stop; false when it has not stopped within `limit`.
    bool stop(std::chrono::milliseconds limit);
    const api::ServerThread& thread() const { return *thread_; }
    HttpClient client() const { return HttpClient(server_->port()); }
    api::Runtime& runtime() { return *runtime_; }

private:
    api::App app_;
    std::unique_ptr<api::Runtime> runtime_;
    std::unique_ptr<api::Server> server_;
    std::unique_ptr<api::ServerThread> thread_;
};

// A temporary install with its database, and a real server on a free loopback port.
class ServerTest : public StoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Serves `app` on a thread of its own; requests are taken from then on.
    void serve(api::App app, api::ServerSettings settings = {}) {
        served_->serve(std::move(app), std::move(settings));
    }
    // Asks the server to stop; false when it has not stopped within `limit`.
    bool stop_server(std::chrono::milliseconds limit) { return served_->stop(limit); }
    const api::ServerThread& server_thread() const { return served_->thread(); }
    HttpClient client() const { return served_->client(); }
    api::Runtime& runtime() { return served_->runtime(); }

private:
    std::optional<ServedApp> served_;
};

}  // namespace corvane::test
