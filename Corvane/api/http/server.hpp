#pragma once

#include "api/http/app.hpp"
#include "api/http/guard.hpp"
#include "api/http/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace corvane::api {

// The largest body of a route that names no limit of its own: every JSON route.
inline constexpr std::size_t JSON_BODY_LIMIT = std::size_t{4} << 20;
// The reference upload's, which carries a whole image or video.
inline constexpr std::size_t UPLOAD_BODY_LIMIT = std::size_t{64} << 20;
// How long a request's header, and then its body, may take to arrive. A body that misses it
// is answered 408 before its connection closes.
inline constexpr std::chrono::milliseconds HEADER_TIMEOUT = std::chrono::seconds(30);
// How many requests with a large body (longer than any JSON route takes) are read and handled
// at once; one more is answered 503. An upload holds its body several times over while it is
// read and decoded, so this is what bounds the memory of uploads.
inline constexpr std::size_t LARGE_BODIES_AT_ONCE = 4;
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT = std::chrono::seconds(60);
// How long a refused request's remaining bytes are read and dropped after the answer, so
// that closing with them unread does not reset the connection before the client reads it.
inline constexpr std::chrono::milliseconds LINGER_TIMEOUT = std::chrono::seconds(5);
// The pause before taking connections again once the process has run out of descriptors.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

struct ServerSettings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    // The largest request body of a route that names no limit of its own; a larger one is
    // answered 413.
    std::size_t body_limit = JSON_BODY_LIMIT;
    // The host names (with the port) that requests may be addressed to.
    std::vector<std::string> host_names = OWN_HOST_NAMES;
    std::size_t large_bodies_at_once = LARGE_BODIES_AT_ONCE;
    std::chrono::milliseconds header_timeout = HEADER_TIMEOUT;
    std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
    std::chrono::milliseconds linger_timeout = LINGER_TIMEOUT;
};

// The HTTP/1.1 server of an App on the runtime's loop. The header of every request passes the
// guard and finds its route before any of the body is read; a request refused then is
// answered at once and its connection closed. Then the route's handler runs: plain handlers
// on the workers, outside handlers on the threads for outside work, loop and inline handlers on
// the loop. Errors the handlers let out are answered by
// _err; an error that ends a connection goes to the diagnostic log. The server keeps serving.
class Server {
public:
    // Binds the port at once; throws when it cannot (the port is taken, for one).
    Server(Runtime& runtime, const App& app, ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs the loop in the calling thread: the start-up hook first (requests wait meanwhile),
    // then serving until request_exit(). Then no new connection is taken, the requests in
    // progress finish, idle connections close, the shut-down hook runs and run() returns.
    // An error of either hook is thrown from here once the loop has stopped.
    void run();

    // Safe from any thread, also before run().
    void request_exit();

    int port() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::api
