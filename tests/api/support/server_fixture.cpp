#include "support/server_fixture.hpp"

namespace corvane::test {

void ServerTest::SetUp() {
    StoreTest::SetUp();
    runtime_ = std::make_unique<api::Runtime>();
}

void ServerTest::serve(api::App app, api::ServerSettings settings) {
    app_ = std::move(app);
    server_ = std::make_unique<api::Server>(*runtime_, app_, std::move(settings));
    thread_ = std::make_unique<api::ServerThread>(*server_);
}

bool ServerTest::stop_server(std::chrono::milliseconds limit) {
    return thread_->stop(limit);
}

void ServerTest::TearDown() {
    if (thread_ && !thread_->finished()) {
        EXPECT_TRUE(stop_server(std::chrono::seconds(30)));
    }
    thread_.reset();
    server_.reset();
    runtime_.reset();
    StoreTest::TearDown();
}

}  // namespace corvane::test
