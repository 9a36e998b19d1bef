#include "engine/cdp.hpp"

#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/http_client.hpp"
#include "util/json_text.hpp"
#include "util/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvane::engine::cdp {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::tcp_stream, false>;

// Page reads come in slices of several megabytes; this leaves ample room above them.
constexpr std::size_t kMessageLimit = std::size_t{256} << 20;
// A safety bound of ours, not one of the waits that tests scale down.
constexpr std::chrono::seconds kHandshakeLimit{10};
// How long one message may take to go out after its connection is open.
constexpr std::chrono::seconds kSendLimit{2};
constexpr double kPingInterval = 20;
constexpr double kPongLimit = 60;
// Page values can nest deeply; the parser's default depth of 32 would end the session.
constexpr std::size_t kJsonDepthLimit = 10000;

// One caller waiting for one outcome: a command's reply or the end of a write.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, Clock::time_point::max()) {}

    asio::steady_timer timer;
    bool completed = false;  // an outcome is in
    bool abandoned = false;  // its caller stopped waiting: time limit or cancellation
    json::object result;
    std::exception_ptr error;

    bool finished() const { return completed || abandoned; }
    void succeed(json::object value) {
        if (finished()) return;
        result = std::move(value);
        completed = true;
        timer.cancel();
    }
    void fail(std::exception_ptr failure) {
        if (finished()) return;
        error = std::move(failure);
        completed = true;
        timer.cancel();
    }
};

// Waits for the outcome, at most `limit` when one is given.
asio::awaitable<void> await_outcome(Waiter& waiter, std::optional<Clock::duration> limit) {
    boost::system::error_code ec;
    if (!waiter.completed) {
        if (limit) waiter.timer.expires_after(*limit);
        co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (waiter.completed) {
        if (waiter.error) std::rethrow_exception(waiter.error);
        co_return;
    }
    // No outcome: the timer either ran out or was cancelled together with its caller.
    waiter.abandoned = true;
    if (!ec) throw util::TimeoutError();
    throw boost::system::system_error(ec);
}

struct Outgoing {
    enum class Kind { text, ping };
    Kind kind;
    std::string text;
    std::shared_ptr<Waiter> done;
};

std::string error_text(const json::value& error) {
    if (const auto* record = error.if_object()) {
        if (const auto* message = record->if_contains("message")) {
            if (const auto* text = message->if_string()) return std::string(*text);
            return util::json_text(*message, util::kJsonUnicode);
        }
    }
    return util::json_text(error, util::kJsonUnicode);
}

const json::string* non_empty_string(const json::object& record, std::string_view key) {
    const auto* value = record.if_contains(key);
    const auto* text = value ? value->if_string() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

// The message of a script exception: its description, else its text, else a fixed one.
std::string exception_message(const json::value& details) {
    const auto* record = details.if_object();
    if (!record) return "Lỗi JS";
    if (const auto* exception = record->if_contains("exception")) {
        if (const auto* inner = exception->if_object()) {
            if (const auto* description = non_empty_string(*inner, "description")) {
                return std::string(*description);
            }
        }
    }
    if (const auto* text = non_empty_string(*record, "text")) return std::string(*text);
    return "Lỗi JS";
}

std::string first_line(std::string text) {
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

std::optional<std::int64_t> command_id(const json::value& id) {
    if (id.is_int64()) return id.get_int64();
    if (id.is_uint64() && id.get_uint64() <= INT64_MAX)
        return static_cast<std::int64_t>(id.get_uint64());
    return std::nullopt;
}

// A WebSocket connection to a DevTools address ("ws://host:port/path"), its opening
// handshake done within `limit`; later handshakes (the closing one) get the same limit. Sends
// text frames.
asio::awaitable<std::unique_ptr<Socket>> open_socket(const std::string& ws_url,
                                                     Clock::duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    const auto url = boost::urls::parse_uri(ws_url).value();
    if (url.scheme() != "ws") {
        throw boost::system::system_error(asio::error::operation_not_supported, "DevTools address");
    }
    const std::string host = url.host();
    const std::string port = url.has_port() ? std::string(url.port()) : "80";
    std::string target(url.encoded_path());
    if (target.empty()) target = "/";
    if (url.has_query()) target += "?" + std::string(url.encoded_query());

    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    auto ws = std::make_unique<Socket>(executor);
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_after(limit);
    co_await tcp_layer.async_connect(endpoints, asio::use_awaitable);
    tcp_layer.expires_never();
    // Commands are small and each waits for its reply: never hold one back to batch it.
    tcp_layer.socket().set_option(tcp::no_delay(true));
    // The opening and closing handshakes are limited; an idle connection is watched by the
    // session's own keepalive instead.
    ws->set_option(websocket::stream_base::timeout{limit, websocket::stream_base::none(), false});
    ws->text(true);
    // No Origin header: the browser's origin check is what keeps web pages off this port.
    co_await ws->async_handshake(host + ":" + port, target, asio::use_awaitable);
    co_return ws;
}

}  // namespace

struct CDPSession::Impl {
    struct Handler {
        PlainHandler plain;
        std::shared_ptr<const TaskHandler> task;
    };

    std::unique_ptr<Socket> ws;
    std::int64_t next_id = 1;
    std::unordered_map<std::int64_t, std::shared_ptr<Waiter>> pending;
    std::unordered_map<std::string, std::vector<Handler>> handlers;
    bool reader_started = false;
    util::AsyncEvent reader_done;

    // Beast allows one write at a time: every frame goes through this queue.
    std::deque<Outgoing> outbox;
    bool writing = false;

    std::optional<asio::steady_timer> keepalive_timer;
    std::optional<Clock::time_point> pong_deadline;

    void drop_connection() {
        if (ws) beast::get_lowest_layer(*ws).close();
    }

    // Queues one frame; the caller waits on the returned waiter for its write to end.
    std::shared_ptr<Waiter> enqueue(const std::shared_ptr<CDPSession>& session, Outgoing::Kind kind,
                                    std::string text = {}) {
        auto done = std::make_shared<Waiter>(ws->get_executor());
        outbox.push_back({kind, std::move(text), done});
        if (!std::exchange(writing, true)) {
            asio::co_spawn(ws->get_executor(), drain_outbox(session), asio::detached);
        }
        return done;
    }
};

std::string endpoint_request(int port, std::string method, std::string_view target,
                             double timeout) {
    util::http::Request request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(target);
    util::http::Options options;
    options.timeout = timeout;
    options.deadline = timeout;
    return util::http::fetch(request, options);
}

json::value list_targets(int port, double timeout) {
    return json::parse(endpoint_request(port, "GET", "/json", timeout));
}

json::value version_record(int port, double timeout) {
    return json::parse(endpoint_request(port, "GET", "/json/version", timeout));
}

CDPSession::CDPSession(std::string ws_url)
    : ws_url(std::move(ws_url)), impl_(std::make_unique<Impl>()) {}

CDPSession::~CDPSession() = default;

bool CDPSession::alive() const {
    return impl_->ws && impl_->reader_started && !impl_->reader_done.is_set();
}

std::size_t CDPSession::pending_count() const {
    return impl_->pending.size();
}

void CDPSession::add_handler(std::string method, PlainHandler plain, TaskHandler task) {
    auto shared_task = task ? std::make_shared<const TaskHandler>(std::move(task)) : nullptr;
    impl_->handlers[std::move(method)].push_back({std::move(plain), std::move(shared_task)});
}

asio::awaitable<std::shared_ptr<CDPSession>> CDPSession::connect() {
    auto self = shared_from_this();
    const auto executor = co_await asio::this_coro::executor;
    auto ws = co_await open_socket(ws_url, kHandshakeLimit);
    ws->auto_fragment(false);
    ws->read_message_max(kMessageLimit);
    ws->control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) impl->pong_deadline.reset();
    });

    impl_->ws = std::move(ws);
    impl_->reader_started = true;
    impl_->keepalive_timer.emplace(executor);
    asio::co_spawn(executor, read_loop(self), asio::detached);
    asio::co_spawn(executor, keep_alive(self), asio::detached);
    co_return self;
}

void send_once(const std::string& ws_url, const std::string& text, double handshake_timeout) {
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(handshake_timeout));
    asio::io_context own;
    std::exception_ptr failure;
    const auto send = [&]() -> asio::awaitable<void> {
        const auto ws = co_await open_socket(ws_url, limit);
        co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
        // Dropped without the closing handshake: nothing more is wanted from the peer.
        beast::get_lowest_layer(*ws).close();
    };
    asio::co_spawn(own, send(), [&](std::exception_ptr error) { failure = error; });
    // A bound on the whole call: the write of one small frame has no limit of its own.
    own.run_for(limit + kSendLimit);
    if (!own.stopped()) {
        throw boost::system::system_error(asio::error::timed_out, "DevTools message");
    }
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> CDPSession::read_loop(std::shared_ptr<CDPSession> self) {
    auto& ws = *self->impl_->ws;
    json::parse_options options;
    options.max_depth = kJsonDepthLimit;
    try {
        beast::flat_buffer buffer;
        for (;;) {
            co_await ws.async_read(buffer, asio::use_awaitable);
            const auto data = buffer.cdata();
            json::value message = json::parse(
                std::string_view(static_cast<const char*>(data.data()), data.size()), {}, options);
            buffer.consume(buffer.size());
            self->dispatch(message.as_object());
        }
    } catch (...) {
        // A closed connection, a failed keepalive or a message that is not a JSON record: the
        // session ends quietly and its waiting commands learn of it below.
    }
    self->end_reading();
}

void CDPSession::dispatch(json::object& message) {
    if (const auto* id = message.if_contains("id")) {
        settle_reply(*id, message);
    } else {
        deliver_event(message);
    }
}

void CDPSession::settle_reply(const json::value& id, json::object& message) {
    const auto key = command_id(id);
    if (!key) return;
    const auto entry = impl_->pending.find(*key);
    if (entry == impl_->pending.end()) return;
    const auto waiter = std::move(entry->second);
    impl_->pending.erase(entry);
    if (waiter->finished()) return;
    if (const auto* error = message.if_contains("error")) {
        waiter->fail(std::make_exception_ptr(CDPError(error_text(*error))));
        return;
    }
    auto* result = message.if_contains("result");
    waiter->succeed(result && result->is_object() ? std::move(result->get_object())
                                                  : json::object());
}

void CDPSession::deliver_event(json::object& message) {
    const auto* method = message.if_contains("method");
    if (!method || !method->is_string()) return;
    const auto found = impl_->handlers.find(std::string(method->get_string()));
    if (found == impl_->handlers.end()) return;
    auto* params_value = message.if_contains("params");
    const json::object params = params_value && params_value->is_object()
                                    ? std::move(params_value->get_object())
                                    : json::object();
    // A copy: a handler may add handlers while this runs.
    const auto handlers = found->second;
    const auto executor = impl_->ws->get_executor();
    for (const auto& handler : handlers) {
        try {
            if (handler.plain) {
                handler.plain(params);
            } else {
                asio::co_spawn(executor, run_handler(shared_from_this(), handler.task, params),
                               [](std::exception_ptr) {});
            }
        } catch (...) {
            // A failing handler stops neither the others nor the reader.
        }
    }
}

asio::awaitable<void> CDPSession::run_handler(std::shared_ptr<CDPSession>,
                                              std::shared_ptr<const TaskHandler> handler,
                                              json::object params) {
    co_await (*handler)(std::move(params));
}

void CDPSession::end_reading() {
    auto waiting = std::move(impl_->pending);
    impl_->pending.clear();
    impl_->reader_done.set();
    if (impl_->keepalive_timer) impl_->keepalive_timer->cancel();
    for (auto& [id, waiter] : waiting)
        waiter->fail(std::make_exception_ptr(CDPError(std::string(CONNECTION_LOST))));
}

asio::awaitable<void> CDPSession::keep_alive(std::shared_ptr<CDPSession> self) {
    auto& impl = *self->impl_;
    auto next_ping = Clock::now() + util::clock::scaled(kPingInterval);
    while (self->alive()) {
        auto wake = next_ping;
        if (impl.pong_deadline) wake = std::min(wake, *impl.pong_deadline);
        impl.keepalive_timer->expires_at(wake);
        boost::system::error_code ec;
        co_await impl.keepalive_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !self->alive()) break;
        const auto now = Clock::now();
        if (impl.pong_deadline && now >= *impl.pong_deadline) {
            impl.drop_connection();
            break;
        }
        if (now < next_ping) continue;
        next_ping = now + util::clock::scaled(kPingInterval);
        if (impl.pong_deadline) continue;
        impl.pong_deadline = now + util::clock::scaled(kPongLimit);
        // Its outcome does not matter: a ping that cannot go out leaves the deadline to act.
        impl.enqueue(self, Outgoing::Kind::ping);
    }
}

asio::awaitable<void> CDPSession::drain_outbox(std::shared_ptr<CDPSession> self) {
    auto& impl = *self->impl_;
    while (!impl.outbox.empty()) {
        Outgoing frame = std::move(impl.outbox.front());
        impl.outbox.pop_front();
        boost::system::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        switch (frame.kind) {
            case Outgoing::Kind::text:
                co_await impl.ws->async_write(asio::buffer(frame.text), token);
                break;
            case Outgoing::Kind::ping:
                co_await impl.ws->async_ping({}, token);
                break;
        }
        if (ec) {
            frame.done->fail(std::make_exception_ptr(boost::system::system_error(ec)));
        } else {
            frame.done->succeed({});
        }
    }
    impl.writing = false;
}

asio::awaitable<void> CDPSession::write_text(std::string text) {
    const auto done = impl_->enqueue(shared_from_this(), Outgoing::Kind::text, std::move(text));
    co_await await_outcome(*done, std::nullopt);
}

asio::awaitable<json::object> CDPSession::send(std::string method, json::object params,
                                               double timeout) {
    if (!alive()) throw CDPError(std::string(NOT_CONNECTED));
    const std::int64_t id = impl_->next_id++;
    // Entered before the write, so the reply always finds its waiter.
    auto waiter = std::make_shared<Waiter>(impl_->ws->get_executor());
    impl_->pending.emplace(id, waiter);

    json::object command;
    command["id"] = id;
    command["method"] = std::move(method);
    command["params"] = std::move(params);
    co_await write_text(util::json_text(command, util::kJsonAscii));
    co_await await_outcome(*waiter, util::clock::scaled(timeout));
    co_return std::move(waiter->result);
}

asio::awaitable<json::value> CDPSession::evaluate(std::string expression, double timeout) {
    json::object params;
    params["expression"] = std::move(expression);
    params["awaitPromise"] = true;
    params["returnByValue"] = true;
    params["timeout"] = static_cast<std::int64_t>(std::trunc(timeout * 1000));
    json::object reply = co_await send("Runtime.evaluate", std::move(params), timeout + 5);
    if (const auto* details = reply.if_contains("exceptionDetails")) {
        throw CDPError(first_line(exception_message(*details)));
    }
    auto* result = reply.if_contains("result");
    auto* value =
        result && result->is_object() ? result->get_object().if_contains("value") : nullptr;
    co_return value ? std::move(*value) : json::value(nullptr);
}

asio::awaitable<void> CDPSession::close() {
    if (!impl_->ws) co_return;
    // The connection is dropped without the closing handshake: with Beast 1.81 a read can
    // hang for good when the browser still sends events after our close frame (which it
    // does while requests are being paused). Dropping ends every pending operation at once.
    impl_->drop_connection();
    co_await impl_->reader_done.wait();
}

}  // namespace corvane::engine::cdp
