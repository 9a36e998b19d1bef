#pragma once

#include "api/http/app.hpp"
#include "api/http/guard.hpp"
#include "api/http/runtime.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace corvane::api {

struct ServerSettings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    // The largest request body taken; a larger one is answered 413.
    std::size_t body_limit = std::size_t{64} << 20;
    // The host names (with the port) that requests may be addressed to.
    std::vector<std::string> host_names = OWN_HOST_NAMES;
};

// The HTTP/1.1 server of an App on the runtime's loop. Every request passes the guard, then
// the first matching route's handler: plain handlers on the workers, loop handlers on the
// loop. Errors the handlers let out are answered by _err; the server keeps serving.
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
