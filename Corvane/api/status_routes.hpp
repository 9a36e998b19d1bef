#pragma once

#include "api/http/router.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

// The runner's status and the activity log, in registration order: GET /api/status, GET and
// DELETE /api/logs.
void add_status_routes(Router& router, const worker::Runner& runner);

}  // namespace corvane::api
