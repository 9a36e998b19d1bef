/*
 * Turns route patterns into lists of typed segments when they are registered, then tests a
 * request's decoded path against them one route at a time. A group only collects routes under its
 * prefix; including it in a router compiles them. Matching hands out pointers into the router's
 * own route list, so register every route before the first match: a later addition may move the
 * list.
 */
#include "api/http/router.hpp"

#include "util/join.hpp"

#include <span>
#include <stdexcept>

namespace corvane::api {

void RouteGroup::add(std::string method, std::string_view pattern, Handler handler,
                     std::optional<std::size_t> body_limit) {
    // The pattern is not checked here, so a malformed one throws only when the group is included.
    routes_.push_back(
        {std::move(method), prefix_ + std::string(pattern), std::move(handler), body_limit});
}

void Router::add(std::string method, std::string_view pattern, Handler handler,
                 std::optional<std::size_t> body_limit) {
    // Compiled before the list is touched, so a pattern that throws leaves the routes unchanged.
    auto segments = compile(pattern);
    routes_.push_back({{std::move(method), std::string(pattern), std::move(handler), body_limit},
                       std::move(segments)});
}

void Router::include(const RouteGroup& group) {
    for (const auto& route : group.routes())
        add(route.method, route.pattern, route.handler, route.body_limit);
}

std::vector<Router::Segment> Router::compile(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
    }
    std::vector<Segment> segments;
    std::string_view rest = pattern.substr(1);
    // "/" alone is the path without segments.
    if (rest.empty()) return segments;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!segments.empty() && segments.back().kind == Segment::rest) {
            throw std::invalid_argument("nothing may follow a rest-of-path parameter: " +
                                        std::string(pattern));
        }
        if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
            std::string name(part.substr(1, part.size() - 2));
            if (name.ends_with(":path")) {
                // Drops the five characters of ":path": "{file:path}" gives the name "file".
                name.resize(name.size() - 5);
                segments.push_back({Segment::rest, name});
            } else {
                segments.push_back({Segment::param, name});
            }
        } else {
            segments.push_back({Segment::literal, std::string(part)});
        }
        if (slash == std::string_view::npos) break;
        // A trailing slash leaves an empty last part, so "/a/" compiles to "a" and "" and does not
        // fit the path "/a".
        rest = rest.substr(slash + 1);
    }
    return segments;
}

bool Router::fits(const std::vector<Segment>& pattern, const std::vector<std::string>& path,
                  std::map<std::string, std::string>& params) {
    // An earlier route that failed halfway may have left values here.
    params.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const Segment& segment = pattern[i];
        // Tested before the length check, so this parameter also fits when no segments are left.
        if (segment.kind == Segment::rest) {
            params[segment.text] = util::join(std::span(path).subspan(i), "/");
            return true;
        }
        if (i >= path.size()) return false;
        if (segment.kind == Segment::literal && segment.text != path[i]) return false;
        if (segment.kind == Segment::param) {
            if (path[i].empty()) return false;
            params[segment.text] = path[i];
        }
    }
    return pattern.size() == path.size();
}

Router::Match Router::match(Request& request) const {
    const bool head = request.method == "HEAD";
    bool path_known = false;
    std::map<std::string, std::string> params;
    for (const auto& compiled : routes_) {
        if (!fits(compiled.segments, request.segments, params)) continue;
        const auto& method = compiled.route.method;
        if (method == request.method || (head && method == "GET")) {
            request.params = std::move(params);
            return {&compiled.route.handler, 200, compiled.route.body_limit};
        }
        // Keep looking, since a later route may take the same path with this method; if none does,
        // the answer is 405 instead of 404.
        path_known = true;
    }
    return {nullptr, path_known ? 405 : 404};
}

}  // namespace corvane::api
