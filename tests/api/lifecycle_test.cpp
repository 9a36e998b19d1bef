// The server's life: its hooks around serving, and a stop that lets open requests finish.
#include "api/http/replies.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

// Runs a real server on small hand-made App objects and checks the order of start-up hook,
// requests and shutdown hook, and what a stop does to connections still open. A test fills an App,
// moves it into serve(), sends requests and then stops the server or waits for its thread to end.
// Hooks and handlers record events while the test body may be reading them, so both sides take the
// same mutex and the reader gets a copy.
class ServerLife : public test::ServerTest {
protected:
    void record(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(ServerLife, HooksRunBeforeTheFirstAnswerAndAfterTheLast) {
    App app;
    app.startup = [this]() -> boost::asio::awaitable<void> {
        record("start");
        co_return;
    };
    app.shutdown = [this]() -> boost::asio::awaitable<void> {
        record("stop");
        co_return;
    };
    app.router.add("GET", "/api/x", PlainHandler([this](Request&) {
                       record("request");
                       return json_reply(ok());
                   }));
    serve(std::move(app));
    EXPECT_EQ(client().get("/api/x").status, 200);
    EXPECT_TRUE(stop_server(10s));
    EXPECT_EQ(events(), (std::vector<std::string>{"start", "request", "stop"}));
}

TEST_F(ServerLife, AFailedStartUpEndsTheServer) {
    App app;
    app.startup = []() -> boost::asio::awaitable<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
        // the exception appears when the hook is awaited.
        throw std::runtime_error("Không mở được cơ sở dữ liệu");
        co_return;
    };
    app.shutdown = [this]() -> boost::asio::awaitable<void> {
        record("stop");
        co_return;
    };
    serve(std::move(app));
    EXPECT_TRUE(server_thread().wait_for(10s));
    EXPECT_THROW(client().get("/"), std::exception);
    // The shutdown hook must not run after a start-up that failed.
    EXPECT_TRUE(events().empty());
}

TEST_F(ServerLife, StoppingLetsOpenRequestsFinishAndClosesIdleConnections) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    App app;
    app.router.add("GET", "/api/slow", PlainHandler([&entered, released](Request&) {
                       // A promise can be set only once, so this route may be requested only once
                       // per test.
                       entered.set_value();
                       released.wait();
                       return json_reply(ok());
                   }));
    serve(std::move(app));
    const auto client = this->client();

    // An idle keep-alive connection that never sends a request.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket idle(io);
    idle.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(client.port())});

    auto slow = std::async(std::launch::async, [&client] { return client.get("/api/slow"); });
    // The stop must not begin before the request is inside its handler.
    entered.get_future().wait();
    // Stopping waits for the open request, so it needs its own thread while this one releases the
    // handler.
    std::thread stopper([this] { EXPECT_TRUE(stop_server(30s)); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server_thread().finished());
    release.set_value();
    const auto reply = slow.get();
    stopper.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_TRUE(server_thread().finished());
}

}  // namespace
}  // namespace corvane::api
