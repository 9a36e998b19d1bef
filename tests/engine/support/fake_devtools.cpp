/*
 * Serves one accepted socket at a time per serve() call: it reads one HTTP request, records it,
 * then either answers from the target list and shuts the socket down, or upgrades it to a
 * WebSocket. On a WebSocket it loops: read a command, record its text, hand it with a peer to the
 * script. The peer's reply, fail and event build JSON and end in send_text(). The target list and
 * both records are shared by connection threads and the test, so they are touched under mutex_ and
 * handed out as copies.
 */
#include "support/fake_devtools.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

}  // namespace

// Holds a reference to a stream that is local to serve(), so a script must not keep the peer
// beyond its connection.
class PeerImpl : public FakeDevTools::Peer {
public:
    PeerImpl(websocket::stream<tcp::socket&>& ws, std::function<void()> stall)
        : ws_(ws), stall_(std::move(stall)) {}

    void send_text(const std::string& text) override {
        // The write below takes no error code, so a lost connection throws out of the script and
        // serve() ends that connection.
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    void close() override {
        // The client may already be gone; either way the next read in serve() fails and ends its
        // loop.
        boost::system::error_code ignored;
        ws_.close(websocket::close_code::normal, ignored);
    }
    void stall() override { stall_(); }

private:
    websocket::stream<tcp::socket&>& ws_;
    std::function<void()> stall_;
};

void FakeDevTools::Peer::reply(std::int64_t id, json::object result) {
    send_text(json::serialize(json::object{{"id", id}, {"result", std::move(result)}}));
}

void FakeDevTools::Peer::fail(std::int64_t id, json::object error) {
    send_text(json::serialize(json::object{{"id", id}, {"error", std::move(error)}}));
}

void FakeDevTools::Peer::event(const std::string& method, json::object params) {
    send_text(json::serialize(json::object{{"method", method}, {"params", std::move(params)}}));
}

void FakeDevTools::reply_empty(Peer& peer, const json::object& command) {
    // A command without a numeric "id" throws here, which serve() treats as the end of the
    // connection.
    peer.reply(command.at("id").to_number<std::int64_t>(), {});
}

FakeDevTools::FakeDevTools(Script script) : script_(std::move(script)) {
    start();
}

FakeDevTools::~FakeDevTools() {
    // Stopped here because serve() is an override that uses this class's members; by the base
    // destructor both are gone.
    stop();
}

std::string FakeDevTools::ws_url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeDevTools::set_targets(json::array targets) {
    std::lock_guard lock(mutex_);
    targets_ = std::move(targets);
}

// Takes no lock itself, so serve() can call it while holding mutex_.
json::object FakeDevTools::page(const std::string& id, const std::string& url) const {
    return {{"id", id},
            {"type", "page"},
            {"url", url},
            {"webSocketDebuggerUrl", ws_url("/devtools/page/" + id)}};
}

std::vector<std::string> FakeDevTools::http_requests() const {
    std::lock_guard lock(mutex_);
    return http_requests_;
}

std::vector<std::string> FakeDevTools::raw_commands() const {
    std::lock_guard lock(mutex_);
    return raw_commands_;
}

std::vector<json::object> FakeDevTools::commands() const {
    std::vector<json::object> out;
    // Parses a copy, after the lock is released. Text that is not a JSON object throws here, in
    // the caller.
    for (const auto& text : raw_commands())
        out.push_back(json::parse(text).as_object());
    return out;
}

std::vector<std::string> FakeDevTools::methods() const {
    std::vector<std::string> out;
    for (const auto& command : commands())
        out.emplace_back(command.at("method").as_string());
    return out;
}

void FakeDevTools::serve(tcp::socket& socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    const std::string target(request.target());
    {
        // Recorded before the answer goes out, so a client that has its answer will find its
        // request in http_requests(). Upgrade requests are recorded too.
        std::lock_guard lock(mutex_);
        http_requests_.push_back(std::string(request.method_string()) + " " + target);
    }
    if (!websocket::is_upgrade(request)) {
        http::response<http::string_body> response(http::status::ok, 11);
        {
            std::lock_guard lock(mutex_);
            if (target == "/json" || target == "/json/list") {
                response.body() = json::serialize(targets_);
            } else if (target == "/json/version") {
                response.body() = json::serialize(
                    json::object{{"webSocketDebuggerUrl", ws_url("/devtools/browser/B")}});
            } else if (target.rfind("/json/new?", 0) == 0 && request.method() == http::verb::put) {
                // The id comes from the list's length before the addition: with two targets
                // present the new one is "NEW2". Other methods than PUT fall through to 404.
                targets_.push_back(page("NEW" + std::to_string(targets_.size()), "about:blank"));
                response.body() = json::serialize(targets_.back());
            } else {
                response.result(http::status::not_found);
            }
        }
        // Sets Content-Length from the body, so it must come after the body is filled in.
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        return;
    }

    websocket::stream<tcp::socket&> ws(socket);
    // Zero lifts Beast's limit on the size of a message.
    ws.read_message_max(0);
    // The upgrade request has already been read off the socket, so the handshake is completed from
    // the parsed copy.
    ws.accept(request, ec);
    if (ec) return;
    // Beast answers pings from inside a read, so blocking this thread in the script leaves them
    // unanswered.
    PeerImpl peer(ws, [this] { wait_for_stop(); });
    for (;;) {
        // A new buffer per message, since a read appends to what the buffer holds.
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec) return;
        const std::string text = beast::buffers_to_string(message.data());
        {
            std::lock_guard lock(mutex_);
            // Recorded before the script runs, so a command that gets no reply still counts.
            raw_commands_.push_back(text);
        }
        try {
            script_(peer, json::parse(text).as_object());
        } catch (const std::exception&) {
            return;  // the connection went away under the script
        }
    }
}

}  // namespace corvane::test
