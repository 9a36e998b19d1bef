// Test-only server: blocking Beast on one thread per connection keeps it short.
#include "support/loopback_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace corvane::test {

// The whole reply lasts about the body size times the gap: 90 blanks and a 10-byte tail at 50 ms
// take some 5 seconds.
Reply trickling_reply(std::size_t blanks, std::string_view tail, std::chrono::milliseconds gap) {
    Reply reply;
    reply.body.assign(blanks, ' ');
    reply.body.append(tail);
    reply.trickle = gap;
    return reply;
}
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

bool same_name(std::string_view a, std::string_view b) {
    // The size check must come first, because this form of std::equal reads as many characters
    // from b as a has. The casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A safety net: a connection whose peer went silent ends instead of holding the test.
void limit_blocking(tcp::socket& socket) {
    timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// The first match wins when a header is repeated, and an empty value looks the same as an absent
// header.
std::string Received::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return "";
}

// The mutex guards the handler, the recorded requests, the open gates and the stopping flag. One
// condition variable serves all of them, so changes use notify_all and each waiter rechecks its
// own condition. Member order matters: the acceptor needs io, and the port is read from the bound
// acceptor.
struct LoopbackServer::Impl {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The socket listens from here on, so a client can
    // connect before the accept thread runs.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::optional<ssl::context> tls;
    unsigned short port = acceptor.local_endpoint().port();

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    std::vector<Received> received;
    std::set<std::string> open_gates;
    bool stopping = false;

    std::vector<std::thread> connections;
    std::thread acceptor_thread;

    void accept_loop(LoopbackServer& server) {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            // Locked only after accept returns; holding the mutex while accept blocks would stall
            // the handlers and the destructor.
            std::lock_guard lock(mutex);
            // Tested before the error, so the destructor's own connection ends the loop and no
            // thread is added after that.
            if (stopping) return;
            if (ec) continue;
            connections.emplace_back(
                [this, &server, s = std::move(socket)]() mutable { serve(server, std::move(s)); });
        }
    }

    void serve(LoopbackServer& server, tcp::socket socket) {
        limit_blocking(socket);
        boost::system::error_code ec;
        if (!tls) {
            converse(server, socket);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        converse(server, stream);
        // Only the TCP side is shut down and no TLS closing message is sent, so a client
        // recognises the end of the body by its length or last chunk.
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }

    template <class Stream>
    void converse(LoopbackServer& server, Stream& stream) {
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        boost::system::error_code ec;
        bhttp::read(stream, buffer, request, ec);
        // A request that could not be read in full is neither recorded nor answered.
        if (ec) return;
        Received got{std::string(request.method_string()),
                     std::string(request.target()),
                     {},
                     request.body()};
        for (const auto& field : request) {
            got.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        Handler current;
        {
            std::lock_guard lock(mutex);
            received.push_back(got);
            // The handler is copied so that it can run without the lock. It may call wait_gate,
            // which takes the same mutex and would deadlock otherwise.
            current = handler;
        }
        // Sent before the handler runs, so a test can see that a request has arrived while its
        // answer is still held at a gate.
        changed.notify_all();
        const Reply reply = current ? current(got) : Reply{404};
        send(server, stream, reply);
    }

    template <class Stream>
    void send(LoopbackServer& server, Stream& stream, const Reply& reply) {
        // The head is sent with an empty body type and the body bytes are written separately,
        // which lets them be split, paused or trickled.
        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(reply.status), 11};
        for (const auto& [name, value] : reply.headers)
            head.set(name, value);
        head.keep_alive(false);
        if (reply.chunked) {
            head.chunked(true);
        } else {
            // The full length is announced even if the body then pauses, so the client knows that
            // more is to come.
            head.content_length(reply.body.size());
        }
        boost::system::error_code ec;
        bhttp::response_serializer<bhttp::empty_body> serializer{head};
        bhttp::write_header(stream, serializer, ec);
        if (ec) return;
        if (reply.chunked) {
            // A body of 150000 bytes goes out as chunks of 65536, 65536 and 18928. An empty body
            // sends just the final chunk, which ends the transfer.
            for (std::size_t at = 0; at < reply.body.size(); at += 65536) {
                const auto piece = std::string_view(reply.body).substr(at, 65536);
                asio::write(stream, bhttp::make_chunk(asio::buffer(piece)), ec);
                if (ec) return;
            }
            asio::write(stream, bhttp::make_chunk_last(), ec);
            return;
        }
        const std::string_view body = reply.body;
        // Trickling takes precedence over a pause, and a chunked reply has returned before either
        // is looked at.
        if (reply.trickle.count() > 0) {
            trickle(stream, body, reply.trickle);
            return;
        }
        // The default pause_at is npos, which this limits to the whole body, so there is no wait.
        // With 10 of 100 bytes, 10 go out, the gate is awaited and the other 90 follow.
        const std::size_t first = std::min(reply.pause_at, body.size());
        asio::write(stream, asio::buffer(body.substr(0, first)), ec);
        if (ec || first == body.size()) return;
        server.wait_gate(reply.pause_gate);
        asio::write(stream, asio::buffer(body.substr(first)), ec);
    }

    template <class Stream>
    void trickle(Stream& stream, std::string_view body, std::chrono::milliseconds gap) {
        for (const char byte : body) {
            boost::system::error_code ec;
            asio::write(stream, asio::buffer(&byte, 1), ec);
            std::unique_lock lock(mutex);
            // The wait doubles as the gap. Other notifications do not shorten it because the
            // condition tests only stopping, so the destructor can end a long trickle early.
            if (ec || changed.wait_for(lock, gap, [this] { return stopping; })) return;
        }
    }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
    impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(*this); });
}

LoopbackServer::LoopbackServer(const TestCertificate& certificate)
    : impl_(std::make_unique<Impl>()) {
    // The TLS context must be complete before the accept thread starts, since connection threads
    // read it without the lock.
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certificate.certificate.string());
    impl_->tls->use_private_key_file(certificate.key.string(), ssl::context::pem);
    impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(*this); });
}

// The order matters: the flag and the notification release handlers at gates and trickling
// replies, then the accept thread is joined, and only then the connections. Once the accept thread
// has ended, nothing adds to that list, so it can be walked without the lock, which the remaining
// threads may still need.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    // A connection of our own ends the blocking accept.
    boost::system::error_code ignored;
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ignored);
    impl_->acceptor_thread.join();
    for (auto& connection : impl_->connections)
        connection.join();
}

// Affects requests recorded from now on; one already being answered keeps the handler it copied.
void LoopbackServer::handle(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::string LoopbackServer::url(std::string_view path) const {
    return std::string(impl_->tls ? "https" : "http") +
           "://localhost:" + std::to_string(impl_->port) + std::string(path);
}

// Returns a copy, so the caller can read it while connection threads go on recording.
std::vector<Received> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests since the server started, not just those arriving during the call.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
}

void LoopbackServer::wait_gate(const std::string& name) {
    std::unique_lock lock(impl_->mutex);
    // A gate stays open once opened, so opening it before anyone waits is not lost.
    impl_->changed.wait(lock, [&] { return impl_->stopping || impl_->open_gates.contains(name); });
}

void LoopbackServer::open_gate(const std::string& name) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->open_gates.insert(name);
    }
    impl_->changed.notify_all();
}

}  // namespace corvane::test
