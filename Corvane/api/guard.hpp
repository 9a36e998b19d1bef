#pragma once

// The check in front of every route: only the program's own page, on the program's own
// address, may drive the local API. Any web page the user visits could otherwise reach it.

#include "api/http.hpp"

#include <optional>

namespace corvane::api {

// The refusal for a request that fails the check, or nullopt to let it through:
//   - the Host must be 127.0.0.1:PORT or localhost:PORT (no other name can rebind to us);
//   - anything but GET and HEAD must not come from a foreign Origin ("null" counts as
//     foreign) nor be marked Sec-Fetch-Site: cross-site;
//   - a body must be declared JSON, so a browser cannot send it cross-site without asking.
std::optional<Response> guard(const Request& request, int port);

// The headers every answer carries, and the page's content policy on HTML answers.
void add_safety_headers(Response& response);

}  // namespace corvane::api
