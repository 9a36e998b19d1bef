#pragma once

#include "support/test_certificate.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

struct Received {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The header's value (names compared without case), "" when absent.
    std::string header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    // The body in chunked transfer coding, so no length is announced.
    bool chunked = false;
    // Sends the first `pause_at` bytes of the body, waits for the gate `pause_gate`, then
    // sends the rest.
    std::size_t pause_at = std::string::npos;
    std::string pause_gate = {};
    // When set, the body goes out a byte at a time, this long apart (until the server stops).
    std::chrono::milliseconds trickle{0};
};

// A 200 of `blanks` spaces and then `tail`, going out a byte every `gap`.
Reply trickling_reply(std::size_t blanks, std::string_view tail, std::chrono::milliseconds gap);

// An HTTP or HTTPS server on 127.0.0.1 with a port of its own: one thread per connection,
// one request per connection. Each request is recorded before it is answered.
class LoopbackServer {
public:
    using Handler = std::function<Reply(const Received&)>;

    LoopbackServer();                                             // plain HTTP
    explicit LoopbackServer(const TestCertificate& certificate);  // HTTPS
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    // Until a handler is set, every request gets 404.
    void handle(Handler handler);

    // "http://localhost:<port>" or "https://…", followed by `path`.
    std::string url(std::string_view path = "/") const;
    std::vector<Received> requests() const;
    // Waits until `count` requests have arrived; false when `limit` passed first.
    bool wait_for_requests(std::size_t count,
                           std::chrono::seconds limit = std::chrono::seconds(60)) const;

    // For handlers: blocks until the test opens the gate or the server stops.
    void wait_gate(const std::string& name);
    void open_gate(const std::string& name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::test
