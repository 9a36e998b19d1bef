#pragma once

#include "api/http/router.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

// The projects, in registration order: GET and POST /api/projects, PATCH and DELETE
// /api/projects/{pid}, POST /api/projects/{pid}/reseq. Deleting a project stops its runs on
// `runner`.
void add_project_routes(Router& router, worker::Runner& runner);

}  // namespace corvane::api
