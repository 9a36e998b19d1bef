#pragma once

// The check in front of every route: only the program's own page, on the program's own
// address, may drive the local API. Any web page the user visits could otherwise reach it.

#include "api/http/request.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvane::api {

// The names the program's own address goes by.
inline const std::vector<std::string> OWN_HOST_NAMES = {"127.0.0.1", "localhost"};

// The refusal for a request that fails the check, or nullopt to let it through. It looks at
// the header alone, so it runs before any of the body is read:
//   - there is one Host line, and it is one of `host_names` with :PORT (by default 127.0.0.1
//     or localhost; no other name can rebind to us);
//   - anything but GET and HEAD must not come from a foreign Origin ("null" and more than one
//     Origin line count as foreign) nor be marked Sec-Fetch-Site: cross-site;
//   - a body that the header announces must be declared JSON, so a browser cannot send it
//     cross-site without asking.
std::optional<Response> guard(const Request& request, int port,
                              const std::vector<std::string>& host_names = OWN_HOST_NAMES);

// The headers every answer carries, and the page's content policy on HTML answers.
void add_safety_headers(Response& response);

}  // namespace corvane::api
