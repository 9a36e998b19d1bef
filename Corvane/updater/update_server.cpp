/*
 * Fills in the request and the limits of an HTTP call; nothing is sent here.
 */
#include "updater/update_server.hpp"

namespace corvane::updater {

util::http::Request update_request(std::string url) {
    util::http::Request request;
    request.url = std::move(url);
    request.headers = {{"Cache-Control", "no-cache"}};
    return request;
}

util::http::Options update_options(double timeout, double deadline, std::uint64_t max_body) {
    util::http::Options options;
    options.timeout = timeout;
    options.deadline = deadline;
    // The one limit fixed here; callers choose the two times and the body size.
    options.max_redirects = 5;
    options.max_body = max_body;
    return options;
}

}  // namespace corvane::updater
