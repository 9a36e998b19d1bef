#pragma once

#include "support/blocking_server.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

// A stand-in for a browser's DevTools endpoint on 127.0.0.1, on threads of its own. HTTP:
// "/json" lists the targets, "/json/version" names the browser-wide target, PUT
// "/json/new?..." adds a blank page; any other path is a WebSocket whose commands go to the
// test's script. Every request and command is recorded.
class FakeDevTools : public BlockingServer {
public:
    // One WebSocket connection, as the script sees it (on that connection's thread).
    class Peer {
    public:
        virtual ~Peer() = default;
        virtual void send_text(const std::string& text) = 0;
        void reply(std::int64_t id, boost::json::object result);
        void fail(std::int64_t id, boost::json::object error);
        void event(const std::string& method, boost::json::object params);
        // Closes the WebSocket from the server's side.
        virtual void close() = 0;
        // Stops reading (so pings go unanswered) until the server shuts down.
        virtual void stall() = 0;
    };
    using Script = std::function<void(Peer& peer, const boost::json::object& command)>;

    // Answers every command with an empty result.
    static void reply_empty(Peer& peer, const boost::json::object& command);

    explicit FakeDevTools(Script script = reply_empty);
    ~FakeDevTools() override;
    std::string ws_url(const std::string& path = "/devtools/page/P1") const;

    void set_targets(boost::json::array targets);
    // A page target with this id and address whose WebSocket is served here.
    boost::json::object page(const std::string& id, const std::string& url) const;

    // Everything received so far, in order of arrival.
    std::vector<std::string> http_requests() const;  // "GET /json", ...
    std::vector<std::string> raw_commands() const;   // the frames' text
    std::vector<boost::json::object> commands() const;
    std::vector<std::string> methods() const;

private:
    void serve(boost::asio::ip::tcp::socket& socket) override;

    Script script_;
    boost::json::array targets_;
    std::vector<std::string> http_requests_;
    std::vector<std::string> raw_commands_;
};

}  // namespace corvane::test
