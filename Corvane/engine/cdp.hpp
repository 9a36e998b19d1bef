#pragma once

// The DevTools protocol client: the target list of a browser's debugging port, and one
// WebSocket session per target. Everything here belongs to the event loop it was first used
// on; nothing here logs (the traffic carries secrets such as proxy passwords).

#include "util/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane::engine::cdp {

namespace asio = boost::asio;
namespace json = boost::json;

inline constexpr std::string_view NOT_CONNECTED = "Chưa kết nối Chrome";
inline constexpr std::string_view CONNECTION_LOST = "Mất kết nối với Chrome";

// An error reply, a page script exception, a connection lost while a command waited, or a
// command on a session that is not (or no longer) connected. A reply that does not come in
// time raises util::TimeoutError instead.
class CDPError : public Error {
public:
    using Error::Error;
};

// One request to a browser's own DevTools endpoint on 127.0.0.1:`port` (such as "/json");
// gives the body of a 2xx answer. Blocks the calling thread, the event loop's included, for at
// most `timeout` seconds a step; failures are util::http's errors.
std::string endpoint_request(int port, std::string method, std::string_view target, double timeout);

// The browser's target list ("/json" on its debugging port on 127.0.0.1), passed on as the
// browser gives it: a list of TargetEntry records (`id`, `type`, `url`,
// `webSocketDebuggerUrl`, ...). Blocks for at most `timeout` seconds; HTTP and JSON errors
// pass unchanged.
json::value list_targets(int port, double timeout = 3);

// The browser's version record ("/json/version"): its `webSocketDebuggerUrl` is the
// browser-wide target. Blocks and fails like list_targets.
json::value version_record(int port, double timeout = 3);

// Opens a connection to the DevTools address `ws_url`, sends `text` as one message and drops
// the connection without waiting for any reply. Blocks the calling thread (the event loop's
// too) for at most `handshake_timeout` seconds to connect and open, and a little more to send;
// throws on any failure.
void send_once(const std::string& ws_url, const std::string& text, double handshake_timeout);

// One WebSocket connection to one DevTools target. Make it with std::make_shared; it is never
// reconnected: once its connection has ended, make a new one.
class CDPSession : public std::enable_shared_from_this<CDPSession> {
public:
    using PlainHandler = std::function<void(const json::object& params)>;
    using TaskHandler = std::function<asio::awaitable<void>(json::object params)>;

    explicit CDPSession(std::string ws_url);
    CDPSession(const CDPSession&) = delete;
    CDPSession& operator=(const CDPSession&) = delete;
    ~CDPSession();

    const std::string ws_url;

    // Opens the connection and starts reading; completes with the session itself. A failure
    // (the WebSocket client's error, unchanged) leaves the session unconnected.
    asio::awaitable<std::shared_ptr<CDPSession>> connect();

    // Connected, and the connection has not ended.
    bool alive() const;

    // Adds a handler of the event `method`. A handler that returns asio::awaitable<void> is
    // started as a task of its own for each event (it may send commands); any other runs inside
    // the reader and must not wait. Errors of handlers are ignored.
    template <class Fn>
    void on(std::string method, Fn fn) {
        if constexpr (std::is_same_v<std::invoke_result_t<Fn&, json::object>,
                                     asio::awaitable<void>>) {
            add_handler(std::move(method), {}, TaskHandler(std::move(fn)));
        } else {
            add_handler(std::move(method), PlainHandler(std::move(fn)), {});
        }
    }

    // Sends one command and completes with the `result` record of its reply. `timeout` seconds
    // are counted from the end of the write.
    asio::awaitable<json::object> send(std::string method, json::object params = {},
                                       double timeout = 60);

    // Runs a script in the page, waits for a promise to settle, and gives its value as JSON
    // (null when it has none). A script exception raises CDPError with its first line.
    asio::awaitable<json::value> evaluate(std::string expression, double timeout = 120);

    // Closes the connection and waits until the reader has seen it end; errors are ignored.
    asio::awaitable<void> close();

    // Commands whose reply has not been taken yet (including timed-out ones whose late reply
    // has not come).
    std::size_t pending_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    void add_handler(std::string method, PlainHandler plain, TaskHandler task);
    asio::awaitable<void> write_text(std::string text);
    void dispatch(json::object& message);
    void settle_reply(const json::value& id, json::object& message);
    void deliver_event(json::object& message);
    void end_reading();

    static asio::awaitable<void> read_loop(std::shared_ptr<CDPSession> self);
    static asio::awaitable<void> keep_alive(std::shared_ptr<CDPSession> self);
    static asio::awaitable<void> drain_outbox(std::shared_ptr<CDPSession> self);
    static asio::awaitable<void> run_handler(std::shared_ptr<CDPSession> self,
                                             std::shared_ptr<const TaskHandler> handler,
                                             json::object params);
};

}  // namespace corvane::engine::cdp
