#pragma once

#include "api/http/router.hpp"
#include "api/proxy_check.hpp"

namespace corvane::api {

// The proxy store: GET and POST /api/proxies, DELETE /api/proxies/{pid}, POST
// /api/proxies/delete-dead, /api/proxies/assign and /api/proxies/check. The tests of the last
// one ask `geo` through each proxy.
void add_proxy_routes(Router& router, GeoService geo);

}  // namespace corvane::api
