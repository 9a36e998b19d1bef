/*
 * Runs a server on its own thread for a test, then takes it apart in reverse: the thread is
 * stopped and released first, then the server, then the runtime the server was built on.
 */
#include "support/server_fixture.hpp"

namespace corvane::test {

ServedApp::~ServedApp() {
    if (thread_ && !thread_->finished()) {
        EXPECT_TRUE(stop(std::chrono::seconds(30)));
    }
    thread_.reset();
    server_.reset();
    runtime_.reset();
}

void ServedApp::serve(api::App app, api::ServerSettings settings) {
    app_ = std::move(app);
    server_ = std::make_unique<api::Server>(*runtime_, app_, std::move(settings));
    thread_ = std::make_unique<api::ServerThread>(*server_);
}

bool ServedApp::stop(std::chrono::milliseconds limit) {
    return thread_->stop(limit);
}

void ServerTest::SetUp() {
    StoreTest::SetUp();
    served_.emplace();
}

void ServerTest::TearDown() {
    served_.reset();
    StoreTest::TearDown();
}

}  // namespace corvane::test
