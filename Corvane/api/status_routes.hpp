#pragma once

#include "api/router.hpp"
#include "api/run_state.hpp"

namespace corvane::api {

// The runner's status, the activity log and the projects, in registration order: GET
// /api/status, GET and DELETE /api/logs, GET and POST /api/projects, PATCH and DELETE
// /api/projects/{pid}, POST /api/projects/{pid}/reseq.
void add_status_routes(Router& router, const RunState& runner);

}  // namespace corvane::api
