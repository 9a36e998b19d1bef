#pragma once

#include "api/http/router.hpp"
#include "api/proxy_check.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace corvane::api {

// The proxy store: GET and POST /api/proxies, DELETE /api/proxies/{pid}, POST
// /api/proxies/delete-dead, /api/proxies/assign and /api/proxies/check. The tests of the last
// one ask `geo` through each proxy; their results are stored on `workers`.
void add_proxy_routes(Router& router, GeoService geo, boost::asio::any_io_executor workers);

}  // namespace corvane::api
