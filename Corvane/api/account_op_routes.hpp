#pragma once

#include "api/http/router.hpp"
#include "api/proxy_check.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

// The work on accounts' browsers: POST /api/accounts/{aid}/login, /check, /quota, /refresh,
// /test-proxy (asking `geo` through the account's proxy) and /browser, POST
// /api/accounts/bulk and /api/accounts/stop. The operations run in the background on the
// runner; only the proxy test and the window's showing end within the request.
void add_account_op_routes(Router& router, worker::Runner& runner, GeoService geo);

}  // namespace corvane::api
