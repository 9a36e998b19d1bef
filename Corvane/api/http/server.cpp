// The one translation unit with Beast's server templates: the wire side of the local API.
#include "api/http/server.hpp"

#include "api/http/compression.hpp"
#include "api/http/file_body.hpp"
#include "api/http/guard.hpp"
#include "api/http/replies.hpp"
#include "util/async.hpp"
#include "util/diagnostic_log.hpp"
#include "util/files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/core/demangle.hpp>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <typeinfo>
#include <utility>
#include <variant>

namespace corvane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Asio opens its sockets without close-on-exec; children that the window engine starts would
// keep the port (and open connections) after the program ends, and a new start would take
// the port for a running instance.
void close_on_exec(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

constexpr std::size_t kReadChunk = std::size_t{16} << 10;

using Parser = http::request_parser<http::string_body>;

// The refusal of a body over the limit, which uploads of large files meet.
std::string too_large(std::size_t limit) {
    const bool whole_mib = limit >= (1 << 20) && limit % (1 << 20) == 0;
    return "Dữ liệu gửi lên quá lớn: tối đa " +
           (whole_mib ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " byte");
}

struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool idle = true;  // waiting for the next request, or reading it
};

// The request line and header fields; the body comes later, once the route is known.
Request header_of(const http::request<http::string_body>& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

template <class Body>
void copy_headers(const Response& response, http::response<Body>& message) {
    for (const auto& [name, value] : response.headers)
        message.insert(name, value);
}

// The answer to a request refused before its handler, as a handler's refusal would be.
Response refusal_reply(const HttpError& refusal) {
    return _err("", "", std::make_exception_ptr(refusal));
}

Response status_reply(int status) {
    return refusal_reply(HttpError(status));
}

Response too_large_reply(std::size_t limit) {
    return refusal_reply(HttpError(413, too_large(limit)));
}

// Every place for a large body is taken.
Response busy_reply() {
    return refusal_reply(HttpError(
        503, "Đang nhận quá nhiều file lớn cùng lúc — đợi các file đang gửi xong rồi thử lại"));
}

Response late_body_reply() {
    return refusal_reply(HttpError(408, "Dữ liệu gửi lên đến quá chậm: đã hết thời gian chờ"));
}

// A request that breaks HTTP's framing or syntax; the peer going away mid-request is not one.
bool malformed(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to a body that could not be read whole, when it still gets one.
std::optional<Response> body_refusal(const boost::system::error_code& ec, std::size_t limit) {
    if (ec == http::error::body_limit) return too_large_reply(limit);
    if (ec == beast::error::timeout) return late_body_reply();
    if (malformed(ec)) return status_reply(400);
    return std::nullopt;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

// The completion of a coroutine that nobody waits for: an error that ends it goes to the
// diagnostic log instead of vanishing.
auto log_failure(const char* what) {
    return [what](const std::exception_ptr& failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            util::diag::logger("api")->error(
                "{}: {}: {}", what, boost::core::demangle(typeid(error).name()), error.what());
        } catch (...) {
            util::diag::logger("api")->error("{}: an error that is no exception", what);
        }
    };
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
    State(Runtime& runtime, const App& app, ServerSettings settings)
        : runtime(runtime), app(app), settings(std::move(settings)), acceptor(runtime.loop) {}

    Runtime& runtime;
    const App& app;
    ServerSettings settings;
    tcp::acceptor acceptor;
    int port = 0;

    std::atomic<bool> exit_requested{false};
    util::AsyncEvent exit_event;  // loop side of exit_requested
    util::AsyncEvent drained;     // set once exiting and no connection is left
    std::list<Connection*> connections;
    bool exiting = false;
    std::size_t large_bodies = 0;  // requests with a large body being read or handled

    void give_back_large_body() { --large_bodies; }
    using LargeBodyPlace = util::Held<State, &State::give_back_large_body>;

    // A connection in the list while it is served; leaving it may let the exit go on, also
    // when an error ends the connection's coroutine.
    class Registration {
    public:
        Registration(State& state, Connection& connection)
            : state_(state),
              position_(state.connections.insert(state.connections.end(), &connection)) {}
        ~Registration() {
            state_.connections.erase(position_);
            if (state_.exiting && state_.connections.empty()) state_.drained.set();
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        State& state_;
        std::list<Connection*>::iterator position_;
    };

    // What the header alone decides: a refusal, or the route that takes the request.
    struct Admission {
        std::optional<Response> refusal;
        bool framing_unknown = false;  // where the request ends is unknown
        Router::Match match;
        std::size_t body_limit = 0;
        LargeBodyPlace large_body;  // held until the request has been answered

        static Admission refused(Response response, bool framing_unknown = false) {
            Admission admission;
            admission.refusal = std::move(response);
            admission.framing_unknown = framing_unknown;
            return admission;
        }
    };

    void bind() {
        const tcp::endpoint endpoint(asio::ip::make_address(settings.host),
                                     static_cast<unsigned short>(settings.port));
        acceptor.open(endpoint.protocol());
        close_on_exec(acceptor.native_handle());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    // Stops taking connections and closes the idle ones; busy ones close after their answer.
    void begin_exit() {
        if (exiting) return;
        exiting = true;
        exit_event.set();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto* connection : connections) {
            if (connection->idle) connection->stream.cancel();
        }
        if (connections.empty()) drained.set();
    }

    awaitable<void> lifetime(std::exception_ptr& failure) {
        if (app.startup) {
            failure = co_await util::caught([&]() -> awaitable<void> { co_await app.startup(); }());
        }
        if (!failure) {
            asio::co_spawn(runtime.loop, accept_loop(), log_failure("accepting connections"));
            if (!exit_requested) co_await exit_event.wait();
        }
        begin_exit();
        co_await drained.wait();
        if (!failure && app.shutdown) {
            failure =
                co_await util::caught([&]() -> awaitable<void> { co_await app.shutdown(); }());
        }
        // Background work that is still on the loop ends with it.
        runtime.loop.stop();
    }

    awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (!exiting) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (exiting) break;
            if (out_of_descriptors(ec)) {
                // The connection waits in the backlog; trying again at once would fail at
                // once, round and round.
                asio::steady_timer pause(runtime.loop, ACCEPT_PAUSE);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            if (ec) continue;
            close_on_exec(socket.native_handle());
            asio::co_spawn(runtime.loop, serve_connection(std::move(socket)),
                           log_failure("serving a connection"));
        }
    }

    awaitable<void> serve_connection(tcp::socket socket) {
        auto self = shared_from_this();
        Connection connection(std::move(socket));
        // A file answer goes out as its header and then its body: without this, the body
        // waits for the client's delayed acknowledgement of the header (about 40 ms).
        boost::system::error_code no_delay_failed;  // a plain socket option: never fails here
        connection.stream.socket().set_option(tcp::no_delay(true), no_delay_failed);
        const Registration registration(*this, connection);
        beast::flat_buffer buffer;
        bool unread = false;  // the connection ends on a refusal, bytes of the request unread
        for (bool first = true; !exiting; first = false) {
            connection.idle = true;
            if (!first && buffer.size() == 0 && !co_await next_request_begins(connection, buffer))
                break;
            Parser parser;
            // Set once the route is known; no body is read before then.
            parser.body_limit(boost::none);
            connection.stream.expires_after(settings.header_timeout);
            auto [header_ec, header_size] =
                co_await http::async_read_header(connection.stream, buffer, parser, use_tuple);
            if (header_ec) {
                if (malformed(header_ec)) {
                    Response refusal = status_reply(400);
                    co_await refuse(connection, refusal, 11);
                    unread = true;
                }
                break;
            }
            Request request = header_of(parser.get());
            const unsigned version = parser.get().version();
            Admission admission = admit(request, parser);
            if (admission.refusal) {
                // An unread body is never kept: the connection closes after the answer.
                const bool keep_alive =
                    parser.is_done() && !admission.framing_unknown && parser.keep_alive();
                if (!co_await refuse(connection, *admission.refusal, version, keep_alive,
                                     request.method == "HEAD")) {
                    unread = true;
                    break;
                }
                continue;
            }
            if (!parser.is_done()) {
                parser.body_limit(admission.body_limit);
                const auto body_ec = co_await read_body(connection, buffer, parser);
                if (body_ec) {
                    if (auto refusal = body_refusal(body_ec, admission.body_limit)) {
                        co_await refuse(connection, *refusal, version);
                        unread = true;
                    }
                    break;
                }
            }
            connection.idle = false;
            connection.stream.expires_never();
            const bool keep_alive = parser.keep_alive();
            request.body = std::move(parser.get().body());
            Response response = co_await handle(*admission.match.handler, request);
            add_safety_headers(response);
            if (response.drop_connection) break;
            const bool keep = keep_alive && !exiting;
            if (!co_await write(connection.stream, response, version, keep,
                                request.method == "HEAD") ||
                !keep) {
                break;
            }
        }
        boost::system::error_code ignored;
        connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (unread && !exiting) co_await drop_the_rest(connection);
    }

    // Reads the rest of the request within the header's time; beast::error::timeout when the
    // body missed it. Beast's own expiry would close the socket, leaving no way to answer, so
    // a timer of its own ends the read and the connection stays open for the 408.
    awaitable<boost::system::error_code> read_body(Connection& connection,
                                                   beast::flat_buffer& buffer, Parser& parser) {
        using namespace asio::experimental::awaitable_operators;
        connection.stream.expires_never();
        // Named before it is awaited. See docs/DEVELOPING.md, coroutine pitfalls.
        auto first_to_end = read_rest(connection, buffer, parser) || body_deadline(connection);
        const auto outcome = co_await std::move(first_to_end);
        if (outcome.index() == 1) co_return make_error_code(beast::error::timeout);
        co_return std::get<0>(outcome);
    }

    static awaitable<boost::system::error_code> read_rest(Connection& connection,
                                                          beast::flat_buffer& buffer,
                                                          Parser& parser) {
        auto [ec, size] = co_await http::async_read(connection.stream, buffer, parser, use_tuple);
        co_return ec;
    }

    awaitable<void> body_deadline(Connection& connection) {
        asio::steady_timer timer(runtime.loop, settings.header_timeout);
        co_await timer.async_wait(asio::use_awaitable);  // a body in time cancels this wait
        boost::system::error_code ignored;
        connection.stream.socket().cancel(ignored);
    }

    // Reads what the client still sends, a piece at a time into one small buffer, until it
    // closes or the linger time is up: the answer has gone out and is not lost to a reset.
    awaitable<void> drop_the_rest(Connection& connection) {
        connection.idle = true;
        connection.stream.expires_after(settings.linger_timeout);
        std::array<char, kReadChunk> piece{};
        for (;;) {
            auto [ec, size] =
                co_await connection.stream.async_read_some(asio::buffer(piece), use_tuple);
            if (ec) break;
        }
    }

    // Waits for the first bytes of the next request on a kept-alive connection; false when
    // none came within the idle time or the connection ended.
    awaitable<bool> next_request_begins(Connection& connection, beast::flat_buffer& buffer) {
        connection.stream.expires_after(settings.idle_timeout);
        auto [ec, size] =
            co_await connection.stream.async_read_some(buffer.prepare(kReadChunk), use_tuple);
        buffer.commit(size);
        co_return !ec;
    }

    Admission admit(Request& request, const Parser& parser) {
        // A coding other than chunked last leaves the body's end unknown: what follows must
        // not be taken for the next request.
        if (request.header("Transfer-Encoding") && !parser.chunked()) {
            return Admission::refused(status_reply(400), true);
        }
        if (auto refusal = guard(request, port, settings.host_names)) {
            return Admission::refused(std::move(*refusal));
        }
        // No route can take a path that does not even parse (a raw backslash, say).
        auto target = parse_target(request.target);
        if (!target) return Admission::refused(status_reply(404));
        request.segments = std::move(target->segments);
        request.query = std::move(target->query);
        const auto match = app.router.match(request);
        if (match.handler == nullptr) return Admission::refused(status_reply(match.status));
        const std::size_t limit = match.body_limit.value_or(settings.body_limit);
        const auto length = parser.content_length();
        if (length && *length > limit) return Admission::refused(too_large_reply(limit));
        Admission admission;
        admission.match = match;
        admission.body_limit = limit;
        // A chunked body to a route that takes more may turn out large: it counts as one.
        const bool large = length ? *length > settings.body_limit
                                  : parser.chunked() && limit > settings.body_limit;
        if (large) {
            if (large_bodies >= settings.large_bodies_at_once) {
                return Admission::refused(busy_reply());
            }
            ++large_bodies;
            admission.large_body = LargeBodyPlace(this);
        }
        return admission;
    }

    // Answers without reading (more of) the request; false when the connection cannot go on.
    awaitable<bool> refuse(Connection& connection, Response& response, unsigned version,
                           bool keep_alive = false, bool head_only = false) {
        add_safety_headers(response);
        const bool keep = keep_alive && !exiting;
        connection.stream.expires_never();
        co_return co_await write(connection.stream, response, version, keep, head_only) && keep;
    }

    awaitable<Response> handle(const Handler& handler, Request& request) {
        if (const auto* plain = std::get_if<PlainHandler>(&handler)) {
            co_return co_await run_on_pool(runtime.workers, *plain, request);
        }
        if (const auto* outside = std::get_if<OutsideHandler>(&handler)) {
            co_return co_await run_on_pool(runtime.outside, outside->run, request);
        }
        if (const auto* on_loop = std::get_if<InlineHandler>(&handler)) {
            co_return run_plain(on_loop->run, request);
        }
        Response response;
        const auto failure = co_await util::caught([&]() -> awaitable<void> {
            response = co_await std::get<LoopHandler>(handler)(request);
        }());
        if (failure) co_return _err(request.method, request.target, failure);
        co_return response;
    }

    static awaitable<Response> run_on_pool(asio::thread_pool& pool, const PlainHandler& handler,
                                           Request& request) {
        // Compressed on that thread too: it takes milliseconds for a large answer.
        const auto run = [&handler, &request] {
            Response response = run_plain(handler, request);
            compress_for(request, response);
            return response;
        };
        co_return co_await util::run_blocking(pool.get_executor(), run);
    }

    static Response run_plain(const PlainHandler& handler, Request& request) {
        try {
            return handler(request);
        } catch (...) {
            return _err(request.method, request.target, std::current_exception());
        }
    }

    // Sends one answer, taking its body (lists run to megabytes); false when the connection
    // cannot go on.
    awaitable<bool> write(beast::tcp_stream& stream, Response& response, unsigned version,
                          bool keep_alive, bool head_only) {
        if (response.file)
            co_return co_await write_file(stream, response, version, keep_alive, head_only);
        http::response<http::string_body> message{static_cast<http::status>(response.status),
                                                  version};
        copy_headers(response, message);
        message.keep_alive(keep_alive);
        if (response.status != 304 && response.status != 204) {
            message.content_length(response.body.size());
            if (!head_only) message.body() = std::move(response.body);
        }
        auto [ec, ignored_size] = co_await http::async_write(stream, message, use_tuple);
        co_return !ec;
    }

    awaitable<bool> write_file(beast::tcp_stream& stream, const Response& response,
                               unsigned version, bool keep_alive, bool head_only) {
        const FileSpan& span = *response.file;
        const util::files::Fd file = util::files::open_fd(span.path, O_RDONLY);
        if (!file.valid()) {
            Response missing = status_reply(404);
            add_safety_headers(missing);
            co_return co_await write(stream, missing, version, keep_alive, head_only);
        }
        http::response<http::empty_body> header{static_cast<http::status>(response.status),
                                                version};
        copy_headers(response, header);
        header.keep_alive(keep_alive);
        header.content_length(span.length);
        http::response_serializer<http::empty_body> serializer{header};
        auto [ec, ignored_size] = co_await http::async_write_header(stream, serializer, use_tuple);
        if (ec) co_return false;
        if (head_only) co_return true;
        co_return co_await send_file_body(stream.socket(), file, span.offset, span.length,
                                          runtime.workers.get_executor());
    }
};

Server::Server(Runtime& runtime, const App& app, ServerSettings settings)
    : state_(std::make_shared<State>(runtime, app, std::move(settings))) {
    state_->bind();
}

Server::~Server() = default;

int Server::port() const {
    return state_->port;
}

void Server::run() {
    std::exception_ptr failure;
    asio::co_spawn(state_->runtime.loop, state_->lifetime(failure), log_failure("the server"));
    state_->runtime.loop.run();
    if (failure) std::rethrow_exception(failure);
}

void Server::request_exit() {
    state_->exit_requested = true;
    asio::post(state_->runtime.loop, [state = state_] { state->begin_exit(); });
}

}  // namespace corvane::api
