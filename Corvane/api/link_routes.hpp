#pragma once

#include "api/http/router.hpp"
#include "worker/task_service.hpp"

namespace corvane::api {

// Pasted links of Muse conversations: POST /api/links/check, then POST /api/continue-link.
// `runner` finds the accounts that hold them; the continuation tasks go through `service`.
void add_link_routes(Router& router, worker::TaskService& service, worker::Runner& runner);

}  // namespace corvane::api
