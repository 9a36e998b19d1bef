#pragma once

#include "api/router.hpp"
#include "api/run_state.hpp"

namespace corvane::api {

// GET /api/status, GET /api/logs and GET /api/projects, in that order.
void add_status_routes(Router& router, const RunState& runner);

}  // namespace corvane::api
