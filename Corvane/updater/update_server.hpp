#pragma once

#include "util/http_client.hpp"

#include <cstdint>
#include <string>

namespace corvane::updater {

// A GET as every updater request makes it: the program's user agent and
// "Cache-Control: no-cache", so caches on the way never answer an old manifest.
util::http::Request update_request(std::string url);

// `timeout` seconds for the connection and each read, `deadline` seconds for the whole
// request, redirects followed (at most 5, never from https to http), and the body capped at
// `max_body` bytes.
util::http::Options update_options(double timeout, double deadline, std::uint64_t max_body);

}  // namespace corvane::updater
