// The one translation unit with Beast's server templates: the wire side of the local API.
#include "api/http/server.hpp"

#include "api/http/guard.hpp"
#include "api/http/replies.hpp"
#include "util/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <list>

namespace corvane::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kFileChunk = std::size_t{2} << 20;

// The refusal of a body over the limit, which uploads of large files meet.
std::string too_large(std::size_t limit) {
    const bool whole_mib = limit >= (1 << 20) && limit % (1 << 20) == 0;
    return "Dữ liệu gửi lên quá lớn: tối đa " +
           (whole_mib ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " byte");
}

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool idle = true;  // waiting for the next request
};

// An open file read piece by piece for one answer.
class FileReader {
public:
    explicit FileReader(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Up to `size` bytes from `offset`; fewer only at the end of the file or on an error.
    std::string read(std::uint64_t offset, std::size_t size) const {
        std::string data(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            const auto n =
                ::pread(fd_, data.data() + got, size - got, static_cast<off_t>(offset + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        return data;
    }

private:
    int fd_;
};

Request to_request(http::request<http::string_body>&& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    return request;
}

template <class Body>
void copy_headers(const Response& response, http::response<Body>& message) {
    for (const auto& [name, value] : response.headers)
        message.insert(name, value);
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

    void bind() {
        const tcp::endpoint endpoint(asio::ip::make_address(settings.host),
                                     static_cast<unsigned short>(settings.port));
        acceptor.open(endpoint.protocol());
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
            if (connection->idle) connection->socket.cancel(ignored);
        }
        if (connections.empty()) drained.set();
    }

    awaitable<void> lifetime(std::exception_ptr& failure) {
        try {
            if (app.startup) co_await app.startup();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            asio::co_spawn(runtime.loop, accept_loop(), asio::detached);
            if (!exit_requested) co_await exit_event.wait();
        }
        begin_exit();
        co_await drained.wait();
        if (!failure) {
            try {
                if (app.shutdown) co_await app.shutdown();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Background work that is still on the loop ends with it.
        runtime.loop.stop();
    }

    awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (!exiting) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (exiting) break;
                continue;
            }
            asio::co_spawn(runtime.loop, serve_connection(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> serve_connection(tcp::socket socket) {
        auto self = shared_from_this();
        Connection connection(std::move(socket));
        // A file answer goes out as its header and then its body: without this, the body
        // waits for the client's delayed acknowledgement of the header (about 40 ms).
        boost::system::error_code no_delay_failed;  // a plain socket option: never fails here
        connection.socket.set_option(tcp::no_delay(true), no_delay_failed);
        auto position = connections.insert(connections.end(), &connection);
        boost::beast::flat_buffer buffer;
        while (!exiting) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(settings.body_limit);
            connection.idle = true;
            auto [ec, ignored_size] =
                co_await http::async_read(connection.socket, buffer, parser, use_tuple);
            connection.idle = false;
            if (ec == http::error::body_limit) {
                Response refusal =
                    _err("", "",
                         std::make_exception_ptr(HttpError(413, too_large(settings.body_limit))));
                add_safety_headers(refusal);
                co_await write(connection.socket, refusal, parser.get().version(), false, false);
                break;
            }
            if (ec) break;
            auto message = parser.release();
            const unsigned version = message.version();
            const bool keep_alive = message.keep_alive();
            Request request = to_request(std::move(message));
            Response response = co_await answer(request);
            if (response.drop_connection) break;
            const bool keep = keep_alive && !exiting;
            if (!co_await write(connection.socket, response, version, keep,
                                request.method == "HEAD") ||
                !keep) {
                break;
            }
        }
        boost::system::error_code ignored;
        connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
        connections.erase(position);
        if (exiting && connections.empty()) drained.set();
    }

    awaitable<Response> answer(Request& request) {
        Response response = co_await route(request);
        add_safety_headers(response);
        co_return response;
    }

    awaitable<Response> route(Request& request) {
        if (auto refusal = guard(request, port, settings.host_names)) co_return *refusal;
        // No route can take a path that does not even parse (a raw backslash, say).
        auto target = parse_target(request.target);
        if (!target) {
            co_return _err(request.method, request.target, std::make_exception_ptr(HttpError(404)));
        }
        request.segments = std::move(target->segments);
        request.query = std::move(target->query);
        const auto match = app.router.match(request);
        if (match.handler == nullptr) {
            co_return _err(request.method, request.target,
                           std::make_exception_ptr(HttpError(match.status)));
        }
        if (const auto* plain = std::get_if<PlainHandler>(match.handler)) {
            const auto handle = [plain, &request] { return run_plain(*plain, request); };
            co_return co_await util::run_blocking(runtime.workers.get_executor(), handle);
        }
        std::exception_ptr failure;
        try {
            co_return co_await std::get<LoopHandler> (*match.handler)(request);
        } catch (...) {
            failure = std::current_exception();
        }
        co_return _err(request.method, request.target, failure);
    }

    static Response run_plain(const PlainHandler& handler, Request& request) {
        try {
            return handler(request);
        } catch (...) {
            return _err(request.method, request.target, std::current_exception());
        }
    }

    // Sends one answer; false when the connection cannot go on.
    awaitable<bool> write(tcp::socket& socket, const Response& response, unsigned version,
                          bool keep_alive, bool head_only) {
        if (response.file)
            co_return co_await write_file(socket, response, version, keep_alive, head_only);
        http::response<http::string_body> message{static_cast<http::status>(response.status),
                                                  version};
        copy_headers(response, message);
        message.keep_alive(keep_alive);
        if (response.status != 304 && response.status != 204) {
            message.content_length(response.body.size());
            if (!head_only) message.body() = response.body;
        }
        auto [ec, ignored_size] = co_await http::async_write(socket, message, use_tuple);
        co_return !ec;
    }

    awaitable<bool> write_file(tcp::socket& socket, const Response& response, unsigned version,
                               bool keep_alive, bool head_only) {
        const FileSpan& span = *response.file;
        FileReader file(span.path);
        if (!file.is_open()) {
            Response missing = _err("", "", std::make_exception_ptr(HttpError(404)));
            add_safety_headers(missing);
            co_return co_await write(socket, missing, version, keep_alive, head_only);
        }
        http::response<http::empty_body> header{static_cast<http::status>(response.status),
                                                version};
        copy_headers(response, header);
        header.keep_alive(keep_alive);
        header.content_length(span.length);
        http::response_serializer<http::empty_body> serializer{header};
        auto [ec, ignored_size] = co_await http::async_write_header(socket, serializer, use_tuple);
        if (ec) co_return false;
        if (head_only) co_return true;
        std::uint64_t sent = 0;
        while (sent < span.length) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, span.length - sent));
            // Disk reads happen on a worker, so a slow disk never holds the loop.
            const auto read = [&file, offset = span.offset + sent, want] {
                return file.read(offset, want);
            };
            const std::string chunk =
                co_await util::run_blocking(runtime.workers.get_executor(), read);
            // A file that shrank meanwhile cannot fill the promised length: drop the
            // connection rather than send a short answer.
            if (chunk.empty()) co_return false;
            auto [write_ec, written] =
                co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
            if (write_ec) co_return false;
            sent += written;
        }
        co_return true;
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
    asio::co_spawn(state_->runtime.loop, state_->lifetime(failure), asio::detached);
    state_->runtime.loop.run();
    if (failure) std::rethrow_exception(failure);
}

void Server::request_exit() {
    state_->exit_requested = true;
    asio::post(state_->runtime.loop, [state = state_] { state->begin_exit(); });
}

}  // namespace corvane::api
