#pragma once

// Routes matched in registration order. A pattern is a path of literal segments, one-segment
// parameters "{name}" and, last, a rest-of-path parameter "{name:path}" (slashes included).

#include "api/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::api {

// Runs on one of the server's worker threads and may block.
using PlainHandler = std::function<Response(Request&)>;
// Runs on the event loop and may wait there; it must never block.
using LoopHandler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Runs on the event loop and answers at once: for work shorter than the hop to a worker and
// back (a few reads of the database at most). It must never block.
struct InlineHandler {
    std::function<Response(Request&)> run;
};
// Waits on the world outside the program (an outside address, a helper program of the
// desktop) and may block for seconds: it runs on the runtime's threads for outside work, never
// on the workers that the plain handlers need.
struct OutsideHandler {
    std::function<Response(Request&)> run;
};
using Handler = std::variant<PlainHandler, LoopHandler, InlineHandler, OutsideHandler>;

struct Route {
    std::string method;   // GET routes also answer HEAD
    std::string pattern;  // "/api/projects/{pid}"
    Handler handler;
    // The largest body the route takes; none: the server's limit for every route.
    std::optional<std::size_t> body_limit = std::nullopt;
};

// Routes under a common prefix, added to a router as one block.
class RouteGroup {
public:
    explicit RouteGroup(std::string prefix) : prefix_(std::move(prefix)) {}

    void add(std::string method, std::string_view pattern, Handler handler,
             std::optional<std::size_t> body_limit = std::nullopt);
    const std::string& prefix() const { return prefix_; }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string prefix_;
    std::vector<Route> routes_;
};

class Router {
public:
    // Throws std::invalid_argument for a malformed pattern.
    void add(std::string method, std::string_view pattern, Handler handler,
             std::optional<std::size_t> body_limit = std::nullopt);
    void include(const RouteGroup& group);

    struct Match {
        const Handler* handler = nullptr;                      // null: no route takes the request
        int status = 200;                                      // 404 or 405 when no route takes it
        std::optional<std::size_t> body_limit = std::nullopt;  // the route's own
    };
    // The first route whose method and pattern fit; on success `request.params` holds the
    // path parameters.
    Match match(Request& request) const;

private:
    struct Segment {
        enum Kind { literal, param, rest } kind;
        std::string text;  // the literal, or the parameter's name
    };
    struct Compiled {
        Route route;
        std::vector<Segment> segments;
    };
    static std::vector<Segment> compile(std::string_view pattern);
    static bool fits(const std::vector<Segment>& pattern, const std::vector<std::string>& path,
                     std::map<std::string, std::string>& params);

    std::vector<Compiled> routes_;
};

}  // namespace corvane::api
