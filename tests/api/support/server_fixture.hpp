#pragma once

#include "api/http/app.hpp"
#include "api/http/runtime.hpp"
#include "api/http/server.hpp"
#include "api/http/server_thread.hpp"
#include "support/http_client.hpp"
#include "support/store_fixture.hpp"

#include <memory>

namespace corvane::test {

// A temporary install with its database, and a real server on a free loopback port.
class ServerTest : public StoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Serves `app` on a thread of its own; requests are taken from then on.
    void serve(api::App app, api::ServerSettings settings = {});
    // Asks the server to stop; false when it has not stopped within `limit`.
    bool stop_server(std::chrono::milliseconds limit);
    const api::ServerThread& server_thread() const { return *thread_; }
    HttpClient client() const { return HttpClient(server_->port()); }
    api::Runtime& runtime() { return *runtime_; }

private:
    api::App app_;
    std::unique_ptr<api::Runtime> runtime_;
    std::unique_ptr<api::Server> server_;
    std::unique_ptr<api::ServerThread> thread_;
};

}  // namespace corvane::test
